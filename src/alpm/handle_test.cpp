// The handle as transactions will find it: set up from pacman.conf as pacman sets it up, and
// released on every path.

#include "alpm/handle.hpp"

#include "alpm/compat.hpp"
#include "alpm/package_text.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace larkspur {
namespace {

// Parses the settings file the built fixture wrote. GoogleTest's fatal ASSERT macros work only in
// functions returning void, so a helper that returns a value has to use EXPECT.
Settings settings_for(const fixture::System& system)
{
    auto settings = load_settings(system.settings_file());
    EXPECT_TRUE(settings) << settings.error().message;
    return *settings;
}

TEST(OpenHandle, SetsUpTheConfigurationItIsGiven)
{
    const auto system = fixture::SystemBuilder()
                            .repo({.name = "core", .servers = {"file:///srv/$repo"}})
                            .repo({.name = "extra", .servers = {"file:///srv/$repo"}})
                            .build();
    const Settings settings = settings_for(system);
    auto config = read_system_config(settings);
    ASSERT_TRUE(config) << config.error().message;
    config->repos.pop_back();
    auto handle = open_handle(settings, *config);
    ASSERT_TRUE(handle) << handle.error().message;
    // Fatal on purpose: an empty alpm list is a null pointer, and the next line reads its data
    // field.
    ASSERT_EQ(alpm_list_count(handle->sync_dbs()), 1u);
    EXPECT_STREQ(alpm_db_get_name(static_cast<alpm_db_t*>(handle->sync_dbs()->data)), "core");
}

// Writes directives into pacman.conf, opens the handle the way a command does, and reads each
// value back through libalpm's own getters. The expectations therefore check what libalpm holds,
// not what the parser produced.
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
    auto handle = open_system_handle(settings_for(system));
    ASSERT_TRUE(handle) << handle.error().message;
    alpm_handle_t* raw = handle->get();

    // libalpm stores directories with a trailing slash, so the cache, GnuPG and hook directories
    // are compared with one added. The log file is a plain file path and is compared as it stands.
    EXPECT_EQ(strings_of(alpm_option_get_cachedirs(raw)),
              std::vector<std::string>{system.cache_dir().string() + "/"});
    EXPECT_EQ(alpm_option_get_gpgdir(raw), system.gpg_dir().string() + "/");
    EXPECT_EQ(alpm_option_get_logfile(raw), system.log_file().string());
    // libalpm puts its own hook directory first; the configured one follows.
    EXPECT_EQ(strings_of(alpm_option_get_hookdirs(raw)).back(), system.hook_dir().string() + "/");
    // The expected architecture comes from uname, so the test holds on whatever machine runs it.
    // The same value is expected again below, where $arch is expanded in core's server address.
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_EQ(strings_of(alpm_option_get_architectures(raw)),
              std::vector<std::string>{machine.machine});
    // Order matters in this comparison: the two words of the IgnorePkg line come first, split at
    // the space, then the package from the settings' ignored_packages.
    EXPECT_EQ(strings_of(alpm_option_get_ignorepkgs(raw)),
              (std::vector<std::string>{"linux", "linux-*", "firefox"}));
    EXPECT_EQ(strings_of(alpm_option_get_ignoregroups(raw)), std::vector<std::string>{"gnome"});
    EXPECT_EQ(strings_of(alpm_option_get_noupgrades(raw)), std::vector<std::string>{"etc/passwd"});
    EXPECT_EQ(strings_of(alpm_option_get_noextracts(raw)),
              std::vector<std::string>{"usr/share/doc/*"});
    EXPECT_EQ(alpm_option_get_parallel_downloads(raw), 4);
    // Required sets the check bits for both packages and databases; DatabaseOptional then adds the
    // optional bit for databases alone. Package signatures thus stay mandatory, while a database
    // without one is accepted.
    EXPECT_EQ(alpm_option_get_default_siglevel(raw),
              ALPM_SIG_PACKAGE | ALPM_SIG_DATABASE | ALPM_SIG_DATABASE_OPTIONAL);

    // Servers of all databases go into one flat list, which stays readable because each repository
    // has a single server. On an x86_64 machine core's entry ends in core/os/x86_64, and extra's
    // $repo becomes extra.
    std::vector<std::string> names, servers;
    for (alpm_list_t* item = handle->sync_dbs(); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        names.emplace_back(alpm_db_get_name(db));
        for (const auto& server : strings_of(alpm_db_get_servers(db)))
            servers.push_back(server);
        // Neither repository is given a signature level of its own here, so each has to report the
        // handle's default.
        EXPECT_EQ(alpm_db_get_siglevel(db), alpm_option_get_default_siglevel(raw));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"core", "extra"}));
    EXPECT_EQ(servers, (std::vector<std::string>{"https://mirror.example/core/os/" +
                                                     std::string(machine.machine),
                                                 "file:///srv/extra"}));
}

namespace conf_rules = alpm_compat::conf;

// A repository section after the fixture's own, with a cache server (pacman 6.1's CacheServer).
void add_cached_repository(const fixture::System& system)
{
    // Append mode keeps the sections already written, and the leading newline sets the new section
    // apart from them. The temporary stream is closed at the end of this statement, so the text is
    // on disk before the caller opens a handle; call this after build() and before opening one.
    std::ofstream(system.pacman_conf(), std::ios::app)
        << "\n[cached]\nCacheServer = http://127.0.0.1:9/$repo/cache\n"
           "Server = http://127.0.0.1:9/$repo\n";
}

// Walks the registered databases in order and compares names by content. The result is borrowed
// from the handle and must not outlive it; null means no database has that name.
alpm_db_t* sync_db_named(const AlpmHandle& handle, std::string_view name)
{
    for (alpm_list_t* item = handle.sync_dbs(); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        if (alpm_db_get_name(db) == name)
            return db;
    }
    return nullptr;
}

// The back end as a user other than root: with root's rights taken away when it has them.
fixture::RunResult run_backend_unprivileged(const fixture::System& system,
                                            const std::vector<std::string>& operands)
{
    if (::geteuid() != 0)
        return fixture::run_backend(system, operands);
    // The fixture's root is the caller's alone; the other user needs to read it.
    std::filesystem::permissions(
        system.root(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    // setpriv changes user and group, drops the supplementary groups and then runs the back end.
    // The double dash ends setpriv's own options, so the operands appended below reach the back
    // end untouched.
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=nobody",
                                  "--regid=nogroup",
                                  "--clear-groups",
                                  "--",
                                  fixture::backend_for_other_users().string()};
    argv.insert(argv.end(), operands.begin(), operands.end());
    return fixture::run_process(argv, {{"LARKSPUR_CONFIG", system.settings_file().string()}});
}

// What only newer libalpm has is applied where it is there, read back where libalpm has a
// getter, and a query answers with it set. Elsewhere pacman only warns about the directive.
TEST(OpenHandle, AppliesTheDownloadSandboxAndCacheServersItsLibalpmHas)
{
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string line;
        const char* user;                      // when root and the libalpm has a download user
        alpm_compat::SandboxSwitches switches; // as libalpm 16 reads them back
    };
    // DisableSandbox turns on all three switches, while each narrower directive turns on only its
    // own. A null user means that the line sets no download user.
    const Case cases[] = {
        {"DownloadUser = nobody", "nobody", {}},
        {"DisableSandbox", nullptr, {true, true, true}},
        {"DisableSandboxFilesystem", nullptr, {false, true, false}},
        {"DisableSandboxSyscalls", nullptr, {false, false, true}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        const auto system = fixture::SystemBuilder()
                                .installed({.name = "bash", .version = "5.2-1"})
                                .option_line(test.line)
                                .build();
        add_cached_repository(system);
        auto handle = open_system_handle(settings_for(system));
        ASSERT_TRUE(handle) << handle.error().message;

        const char* user = alpm_compat::download_user(handle->get());
        // The user can be read back only when four things hold: this libalpm has the option, the
        // process is root, the case sets a user, and a getter exists. If one is missing, null is
        // expected.
        if (conf_rules::k_knows_download_user && root && test.user != nullptr &&
            alpm_compat::k_can_read_download_user) {
            ASSERT_NE(user, nullptr);
            EXPECT_STREQ(user, test.user);
        } else {
            EXPECT_EQ(user, nullptr);
        }

        // Where libalpm lacks the separate filesystem and syscall switches, only the general one
        // can be set. DisableSandboxFilesystem then expects false for all three, and
        // DisableSandbox expects true for the first alone, provided it can be read back.
        alpm_compat::SandboxSwitches expected = test.switches;
        if (!conf_rules::k_knows_split_sandbox)
            expected = {conf_rules::k_knows_download_user && test.switches.disable_sandbox &&
                            alpm_compat::k_can_read_sandbox_switches,
                        false, false};
        const auto switches = alpm_compat::sandbox_switches(handle->get());
        EXPECT_EQ(switches.disable_sandbox, expected.disable_sandbox);
        EXPECT_EQ(switches.disable_sandbox_filesystem, expected.disable_sandbox_filesystem);
        EXPECT_EQ(switches.disable_sandbox_syscalls, expected.disable_sandbox_syscalls);

        alpm_db_t* cached = sync_db_named(*handle, "cached");
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(strings_of(alpm_compat::cache_servers(cached)),
                  conf_rules::k_knows_cache_server
                      ? std::vector<std::string>{"http://127.0.0.1:9/cached/cache"}
                      : std::vector<std::string>{});
        // Both lists are compared in full, so a cache server that slipped in among the ordinary
        // servers would fail here, also on a libalpm that has no cache servers.
        EXPECT_EQ(strings_of(alpm_db_get_servers(cached)),
                  std::vector<std::string>{"http://127.0.0.1:9/cached"});

        const auto run = fixture::run_backend(system, {"list-installed"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(fixture::field_of_each(fixture::parse_object(run.out), "packages", "name"),
                  std::vector<std::string>{"bash"});
    }
}

// pacman 7.1 refuses a download user that does not exist: "problem setting DownloadUser
// 'larkspur-no-such-user' (user does not exist)". So does the back end where libalpm has a
// download user, in words that name the key, the user and the cause; a process that is not
// root never switches to the user, and is not stopped by it.
TEST(OpenHandle, DownloadUserThatIsNoUserIsRefusedNamingTheKeyTheUserAndTheCause)
{
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "bash", .version = "5.2-1"})
                            .option_line("DownloadUser = larkspur-no-such-user")
                            .build();
    // One condition decides both the in-process result and the back end's, so the two are held to
    // the same rule and the same message.
    const bool refused = conf_rules::k_knows_download_user && ::geteuid() == 0;
    const std::string message = "configuring libalpm: setting DownloadUser "
                                "'larkspur-no-such-user': the user does not exist";

    auto handle = open_system_handle(settings_for(system));
    if (refused) {
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().message, message);
    } else {
        EXPECT_TRUE(handle) << handle.error().message;
    }

    const auto pacman = fixture::run_pacman(system, {"-Q"});
    // The real pacman is checked only where its behaviour is settled: refusal as root with libalpm
    // 16 or later, success where the option is unknown. Other combinations, such as a run without
    // root on a libalpm that knows the option, assert nothing.
    if (conf_rules::k_libalpm >= 16 && ::geteuid() == 0) {
        EXPECT_NE(pacman.exit_code, 0);
        EXPECT_NE(pacman.err.find("problem setting DownloadUser 'larkspur-no-such-user' (user "
                                  "does not exist)"),
                  std::string::npos)
            << pacman.err;
    } else if (!conf_rules::k_knows_download_user) {
        EXPECT_EQ(pacman.exit_code, 0) << pacman.err;
    }

    const auto run = fixture::run_backend(system, {"list-installed"});
    if (refused) {
        EXPECT_EQ(run.exit_code, 1);
        // Even when it fails, the back end prints a JSON object on standard output, and its error
        // field carries exactly the text open_system_handle gave above.
        EXPECT_EQ(std::string(fixture::parse_object(run.out).at("error").as_string()), message);
    } else {
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(system.db_path() / "db.lck"));

    const auto unprivileged = run_backend_unprivileged(system, {"list-installed"});
    EXPECT_EQ(unprivileged.exit_code, 0) << unprivileged.err;
    EXPECT_EQ(fixture::field_of_each(fixture::parse_object(unprivileged.out), "packages", "name"),
              std::vector<std::string>{"bash"});
}

// gcc is in both repositories, so registration order decides: testing comes first and wins. bash
// is only in core, which shows that the search goes on past the first database.
TEST(FindPackageRepo, FirstRegisteredDatabaseWinsAndUnknownNamesHaveNone)
{
    const auto system =
        fixture::SystemBuilder()
            .repo({.name = "testing", .packages = {{.name = "gcc", .version = "14-1"}}})
            .repo({.name = "core",
                   .packages = {{.name = "gcc", .version = "13-1"},
                                {.name = "bash", .version = "5-1"}}})
            .build();
    auto handle = open_system_handle(settings_for(system));
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_EQ(find_package_repo(*handle, "gcc"), "testing");
    EXPECT_EQ(find_package_repo(*handle, "bash"), "core");
    EXPECT_EQ(find_package_repo(*handle, "nothing"), std::nullopt);
    EXPECT_EQ(find_package_repo(*handle, ""), std::nullopt);

    const RepoIndex index = start_repo_index(*handle).wait();
    EXPECT_EQ(index.names, (std::vector<std::string>{"testing", "core"}));
    // Three packages are spread over the two databases, but gcc shares one key, which leaves two
    // entries.
    ASSERT_EQ(index.map->size(), 2u);
    // One shared name string per repository, not one per package.
    EXPECT_EQ(index.map->at("gcc").get(), index.map->find(std::string_view("gcc"))->second.get());
}

// Runs for both release modes because at_exit may leave a handle to the end of the process only
// when it has no transaction; with one live, the lock must still go.
TEST(AlpmHandle, ReleasingAHandleWithATransactionRemovesTheLock)
{
    const auto system = fixture::SystemBuilder().installed({.name = "a", .version = "1-1"}).build();
    const auto lock = system.db_path() / "db.lck";
    for (const Release release : {Release::at_once, Release::at_exit}) {
        {
            auto handle = open_system_handle(settings_for(system), release);
            ASSERT_TRUE(handle) << handle.error().message;
            // Starting a transaction, even with no flags, takes the database lock, which is the
            // file db.lck.
            ASSERT_EQ(alpm_trans_init(handle->get(), 0), 0)
                << alpm_strerror(alpm_errno(handle->get()));
            ASSERT_TRUE(std::filesystem::exists(lock));
            // Locals are destroyed in reverse order: moved goes first and releases the
            // transaction, then the emptied handle's destructor runs. Both have finished when the
            // scope closes, before the lock is looked for.
            AlpmHandle moved = std::move(*handle); // the moved-from owner must release nothing
        }
        EXPECT_FALSE(std::filesystem::exists(lock));
        // And the database can be locked again at once.
        auto again = open_system_handle(settings_for(system));
        ASSERT_TRUE(again);
        EXPECT_EQ(alpm_trans_init(again->get(), 0), 0);
        // Both rounds share one system, so the lock has to be given up before the next round
        // starts its own transaction.
        alpm_trans_release(again->get());
    }
}

} // namespace
} // namespace larkspur
