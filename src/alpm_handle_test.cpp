// The handle as transactions will find it: set up from pacman.conf as pacman sets it up, and
// released on every path.

#include "alpm_handle.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace larkspur {
namespace {

// Copies the strings and leaves the list alone, since the lists passed in belong to the handle. A
// null list, which is how libalpm represents an empty one, gives an empty vector.
std::vector<std::string> strings_of(alpm_list_t* list)
{
    std::vector<std::string> out;
    for (alpm_list_t* item = list; item != nullptr; item = item->next)
        out.emplace_back(static_cast<const char*>(item->data));
    return out;
}

AppConfig settings_for(const fixture::System& system)
{
    auto settings = load_settings(system.settings_file());
    EXPECT_TRUE(settings) << settings.error().message;
    return *settings;
}

// Writes the options into a configuration, opens a handle from it and reads each value back
// through libalpm's own getters, so what is compared is what a transaction would use.
TEST(OpenHandle, AppliesTheConfigurationAsPacmanDoes)
{
    const auto system =
        fixture::SystemBuilder()
            .option_line("IgnorePkg = linux linux-*")
            .option_line("IgnoreGroup = gnome")
            .option_line("NoUpgrade = etc/passwd")
            .option_line("NoExtract = usr/share/doc/*")
            .option_line("ParallelDownloads = 4")
            .option_line("DisableDownloadTimeout")
            .setting("ignored_packages", R"(["firefox"])")
            .sig_level("Required DatabaseOptional")
            .repo({.name = "core", .servers = {"https://mirror.example/$repo/os/$arch"}})
            .repo({.name = "extra", .servers = {"file:///srv/$repo"}})
            .build();
    auto handle = open_handle(settings_for(system));
    ASSERT_TRUE(handle) << handle.error().message;
    alpm_handle_t* raw = handle->get();

    // libalpm stores directories with a trailing slash, so one is added to each expected
    // directory; the log file is a plain path and gets none.
    EXPECT_EQ(strings_of(alpm_option_get_cachedirs(raw)),
              std::vector<std::string>{system.cache_dir().string() + "/"});
    EXPECT_EQ(alpm_option_get_gpgdir(raw), system.gpg_dir().string() + "/");
    EXPECT_EQ(alpm_option_get_logfile(raw), system.log_file().string());
    // libalpm puts its own hook directory first; the configured one follows.
    EXPECT_EQ(strings_of(alpm_option_get_hookdirs(raw)).back(), system.hook_dir().string() + "/");
    // The expected architecture is asked of the running machine, which keeps the test from being
    // tied to one platform.
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_EQ(strings_of(alpm_option_get_architectures(raw)),
              std::vector<std::string>{machine.machine});
    // The order counts: the entries of pacman.conf come first, then the one from the application's
    // own ignored_packages setting.
    EXPECT_EQ(strings_of(alpm_option_get_ignorepkgs(raw)),
              (std::vector<std::string>{"linux", "linux-*", "firefox"}));
    EXPECT_EQ(strings_of(alpm_option_get_ignoregroups(raw)), std::vector<std::string>{"gnome"});
    EXPECT_EQ(strings_of(alpm_option_get_noupgrades(raw)), std::vector<std::string>{"etc/passwd"});
    EXPECT_EQ(strings_of(alpm_option_get_noextracts(raw)),
              std::vector<std::string>{"usr/share/doc/*"});
    EXPECT_EQ(alpm_option_get_parallel_downloads(raw), 4);
    // Required demands signatures for packages and databases; DatabaseOptional then relaxes
    // databases alone. The exact comparison would also catch a stray optional bit for packages.
    EXPECT_EQ(alpm_option_get_default_siglevel(raw),
              ALPM_SIG_PACKAGE | ALPM_SIG_DATABASE | ALPM_SIG_DATABASE_OPTIONAL);

    // Collected in registration order, so the comparisons below check the order of the
    // repositories as well as the replacement of $repo and $arch in their servers.
    std::vector<std::string> names, servers;
    for (alpm_list_t* item = handle->sync_dbs(); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        names.emplace_back(alpm_db_get_name(db));
        for (const auto& server : strings_of(alpm_db_get_servers(db)))
            servers.push_back(server);
        // Neither repository sets a signature level of its own, so both must take over the global
        // one.
        EXPECT_EQ(alpm_db_get_siglevel(db), alpm_option_get_default_siglevel(raw));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"core", "extra"}));
    EXPECT_EQ(servers, (std::vector<std::string>{"https://mirror.example/core/os/" +
                                                     std::string(machine.machine),
                                                 "file:///srv/extra"}));
}

// gcc is in both repositories and testing is registered first, so testing answers for it; bash is
// found only by going on to core.
TEST(FindPackageRepo, FirstRegisteredDatabaseWinsAndUnknownNamesHaveNone)
{
    const auto system =
        fixture::SystemBuilder()
            .repo({.name = "testing", .packages = {{.name = "gcc", .version = "14-1"}}})
            .repo({.name = "core",
                   .packages = {{.name = "gcc", .version = "13-1"},
                                {.name = "bash", .version = "5-1"}}})
            .build();
    auto handle = open_handle(settings_for(system));
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_EQ(find_package_repo(*handle, "gcc"), "testing");
    EXPECT_EQ(find_package_repo(*handle, "bash"), "core");
    // A name that is in no database, the empty one included, is an ordinary answer without a
    // value, not an error.
    EXPECT_EQ(find_package_repo(*handle, "nothing"), std::nullopt);
    EXPECT_EQ(find_package_repo(*handle, ""), std::nullopt);

    // The index must agree with the single lookups. Three package entries were set up but only two
    // distinct names, so the map holds two.
    const RepoIndex index = start_repo_index(*handle).wait();
    EXPECT_EQ(index.names, (std::vector<std::string>{"testing", "core"}));
    ASSERT_EQ(index.map->size(), 2u);
    // One shared name string per repository, not one per package.
    EXPECT_EQ(index.map->at("gcc").get(), index.map->find(std::string_view("gcc"))->second.get());
}

TEST(AlpmHandle, ReleasingAHandleWithATransactionRemovesTheLock)
{
    const auto system = fixture::SystemBuilder().installed({.name = "a", .version = "1-1"}).build();
    const auto lock = system.db_path() / "db.lck";
    // Both ways of releasing have to remove the lock. The inner block ends the owners' lives
    // before the file is looked for again.
    for (const Release release : {Release::at_once, Release::at_exit}) {
        {
            auto handle = open_handle(settings_for(system), release);
            ASSERT_TRUE(handle) << handle.error().message;
            ASSERT_EQ(alpm_trans_init(handle->get(), 0), 0)
                << alpm_strerror(alpm_errno(handle->get()));
            // Without this check the later one would also pass if no lock had ever been taken.
            ASSERT_TRUE(std::filesystem::exists(lock));
            // Being declared last, moved is destroyed first and releases the handle; the emptied
            // owner follows it and would release a second time if the move had left its pointer
            // behind.
            AlpmHandle moved = std::move(*handle); // the moved-from owner must release nothing
        }
        EXPECT_FALSE(std::filesystem::exists(lock));
        // And the database can be locked again at once.
        auto again = open_handle(settings_for(system));
        ASSERT_TRUE(again);
        EXPECT_EQ(alpm_trans_init(again->get(), 0), 0);
        // Released by hand so that the next round of the loop starts with an unlocked database.
        alpm_trans_release(again->get());
    }
}

} // namespace
} // namespace larkspur
