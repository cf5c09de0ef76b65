// The reusable courses on a real handle, and the recording question handler of a preflight.

#include "alpm/courses.hpp"

#include "alpm/packages_fixture_test.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

namespace larkspur {
namespace {

// The questions are built by hand, so the handler is tested without a transaction. The JSON shows
// what it recorded, and the answer fields of the questions show what it would have told libalpm.
TEST_F(Packages, TheRecordingHandlerRecordsAndAnswersTheSame)
{
    // Both list questions borrow these nodes. They are freed before the record is serialised, so
    // the record must hold what it needs itself; alpm_list_free leaves the packages alone.
    alpm_list_t* two = nullptr;
    two = alpm_list_add(two, m_other);
    two = alpm_list_add(two, m_new);
    std::unique_ptr<alpm_depend_t, decltype(&alpm_dep_free)> depend(
        alpm_dep_from_string("virtual>=1.2"), &alpm_dep_free);

    PreflightResponse record;
    // The answer field starts at 7 in all four questions. No expected answer below is 7, so a
    // question the handler leaves unanswered fails the test.
    alpm_question_t replace{.replace = {ALPM_QUESTION_REPLACE_PKG, 7, m_old, m_new, nullptr}};
    alpm_question_t provider{
        .select_provider = {ALPM_QUESTION_SELECT_PROVIDER, 7, two, depend.get()}};
    alpm_question_t remove_pkgs{.remove_pkgs = {ALPM_QUESTION_REMOVE_PKGS, 7, two}};
    alpm_question_t ignored{.install_ignorepkg = {ALPM_QUESTION_INSTALL_IGNOREPKG, 7, m_new}};
    for (auto* question : {&replace, &provider, &remove_pkgs, &ignored})
        record_question(record, *question);
    alpm_list_free(two);

    // The skipped packages come from the remove_pkgs question, in list order. The
    // install_ignorepkg question adds no entry of its own and shows only in its answer.
    EXPECT_EQ(json::to_json(record),
              R"({"conflicts":[],"replacements":[{"old_package":"oldpkg","new_package":"newpkg"}],)"
              R"("providers":[{"dependency":"virtual>=1.2","providers":["other","newpkg"]}],)"
              R"("keys":[],"skipped":["other","newpkg"],"total_download_size":0,"packages":[],)"
              R"("error":null,"unresolved":[],"plan":null})");
    EXPECT_EQ(replace.replace.replace, 1);
    EXPECT_EQ(provider.select_provider.use_index, 0);
    EXPECT_EQ(remove_pkgs.remove_pkgs.skip, 1);
    EXPECT_EQ(ignored.install_ignorepkg.install, 0);
}

// The reusable courses on a real handle, for what no command of their own shows yet: libalpm's
// details named in the error, and a preflight that lists removals. Standard output, where the
// callbacks write their lines, goes to /dev/null meanwhile.
class Courses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // app needs lib, so removing lib fails at prepare while removing app succeeds. The two
        // tests below use one case each.
        m_system = std::make_unique<fixture::System>(
            fixture::SystemBuilder()
                .installed({.name = "app", .version = "1-1", .depends = {"lib>=1"}})
                .installed({.name = "lib", .version = "1-1"})
                .build());
        m_settings.pacman_conf = m_system->pacman_conf().string();
        // Text still buffered by stdio would otherwise be written after the switch and end up in
        // /dev/null.
        std::fflush(stdout);
        m_stdout = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    // GoogleTest calls this after a failed ASSERT too, so the next test starts with the real
    // standard output.
    void TearDown() override
    {
        ::dup2(m_stdout, STDOUT_FILENO);
        ::close(m_stdout);
    }

    // The lambda keeps its own copy of the name because it runs later, inside the course, when the
    // parameter is gone.
    static AddTargets removal_of(std::string name)
    {
        return [name](alpm_handle_t* handle) -> Result<> {
            alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(handle), name.c_str());
            if (package == nullptr || alpm_remove_pkg(handle, package) != 0)
                return std::unexpected(alpm_failure(handle, "removing " + name));
            return {};
        };
    }

    std::unique_ptr<fixture::System> m_system;
    Settings m_settings;
    // Duplicate of the real standard output from SetUp to TearDown.
    int m_stdout = -1;
};

TEST_F(Courses, AFailedPrepareNamesLibalpmsDetailsOnlyWhenAsked)
{
    const std::pair<Details, std::string> cases[] = {
        {Details::omitted, "preparing the transaction: could not satisfy dependencies"},
        {Details::named, "preparing the transaction: could not satisfy dependencies (removing "
                         "lib breaks dependency 'lib>=1' required by app)"},
    };
    for (const auto& [details, message] : cases) {
        auto handle = open_system_handle(m_settings);
        ASSERT_TRUE(handle) << handle.error().message;
        const auto summary =
            run_transaction(*handle, {.add_targets = removal_of("lib"), .details = details});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message, message);
        // The handle is still open here, so the lock file must have gone with the failed course
        // and not with the handle's destructor.
        EXPECT_FALSE(std::filesystem::exists(m_system->db_path() / "db.lck"));
    }
}

TEST_F(Courses, APreflightOfARemovalListsWhatWouldGoAndTheHandleGoesOn)
{
    auto handle = open_system_handle(m_settings);
    ASSERT_TRUE(handle) << handle.error().message;
    const auto record = preflight(*handle, {.add_targets = removal_of("app")});
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(json::to_json(record->packages),
              R"([{"name":"app","old_version":"1-1","new_version":null}])");
    EXPECT_EQ(record->total_download_size, 0);
    // The same handle runs the real thing right after.
    const auto summary = run_transaction(*handle, {.add_targets = removal_of("app")});
    ASSERT_TRUE(summary) << summary.error().message;
    // The plan's flags are 0, so the removal does not go on to lib, although app was the package
    // that needed it: the count is 1.
    EXPECT_EQ(summary->removed, 1u);
    EXPECT_EQ(alpm_db_get_pkg(handle->local_db(), "app"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_system->db_path() / "db.lck"));
}

} // namespace
} // namespace larkspur
