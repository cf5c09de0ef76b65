// install-file and its preflight end to end: package files by absolute path and by URL from a
// server on 127.0.0.1, signatures under LocalFileSigLevel and RemoteFileSigLevel, with pacman -U
// on an identical root as the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "signing_key.hpp"
#include "stream_check.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::installed_with_reasons;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::stream_of;
using fixture::text_of;

// An installed package, and a repository that offers the dependency of the file's package.
fixture::SystemBuilder file_system(const std::vector<std::string>& options = {})
{
    // The repository offers dep, but the root has only base installed. A file that depends on dep
    // therefore makes the transaction reach into core as well.
    fixture::SystemBuilder builder;
    builder.installed({.name = "base", .version = "1-1"})
        .repo(
            {.name = "core",
             .packages = {{.name = "dep", .version = "1-1", .contents = {{"usr/lib/dep", "d\n"}}}},
             .package_files = true});
    // Each option becomes a configuration line of its own. With the default empty list the builder
    // keeps its own signature settings.
    for (const auto& line : options)
        builder.option_line(line);
    return builder;
}

// The dependency on dep makes an install of this one file a two-package transaction. The content
// "tool\n" is read back from the root to show that the files were really unpacked.
const PackageSpec k_tool{
    .name = "tool", .version = "1-1", .depends = {"dep"}, .contents = {{"usr/bin/tool", "tool\n"}}};

// Lists one directory level by bare file name, so that directories under different roots can be
// compared for equality. A directory that does not exist throws from the iterator and fails the
// test.
std::vector<std::string> files_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no specified order, so without the sort two equal
    // directories could compare as different.
    std::ranges::sort(names);
    return names;
}

// Starts the backend through run_process instead of run_backend, so that TMPDIR can point to a
// directory the test owns and can list afterwards. The operands follow the program path unchanged,
// the command word first.
fixture::RunResult run_with_tmpdir(const fixture::System& system, const fs::path& tmpdir,
                                   const std::vector<std::string>& operands)
{
    std::vector<std::string> argv{LARKSPUR_BACKEND_PATH};
    argv.insert(argv.end(), operands.begin(), operands.end());
    return fixture::run_process(argv, {{"LARKSPUR_CONFIG", system.settings_file().string()},
                                       {"TMPDIR", tmpdir.string()},
                                       {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS
                                                        ":print_suppressions=0"}});
}

// The package file outside the roots, served over HTTP too.
class InstallFile : public testing::Test {
protected:
    void SetUp() override
    {
        // m_file is set only here, so url() is meaningful only after SetUp. The server gets the
        // bytes of this same file, which lets a test swap path and URL and expect the same
        // package.
        m_file = m_files.path() / fixture::copy_package_file(k_tool, {m_files.path()});
        m_server.serve(
            "/pkg/" + m_file.filename().string(),
            {.body = fixture::read_file(m_file), .content_type = "application/octet-stream"});
    }
    std::string url() const { return m_server.url("/pkg/" + m_file.filename().string()); }

    // GoogleTest builds a new fixture object for each test, so files added here and requests
    // counted by the server do not carry over from one test to the next.
    fixture::TempDir m_files{"larkspur-files"};
    fs::path m_file;
    fixture::HttpServer m_server;
};

TEST_F(InstallFile, InstallsWhatPacmanUpgradeInstalls)
{
    for (const bool by_url : {false, true}) {
        SCOPED_TRACE(by_url ? "a URL" : "a file");
        const std::string target = by_url ? url() : m_file.string();
        // Both roots are built anew in each pass. Otherwise the URL pass would find tool already
        // installed by the file pass and test a reinstall.
        const auto ours = file_system().build();
        const auto theirs = file_system().build();
        // pacman has to succeed before anything is compared, because two failed runs would also
        // leave identical roots. The assertion leaves the whole test, not just this pass.
        const auto pacman = fixture::run_pacman(theirs, {"-U", "--noconfirm", target});
        ASSERT_EQ(pacman.exit_code, 0) << pacman.err;

        const auto run = fixture::run_backend(ours, {"install-file", target});
        EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
        const auto lines = stream_of(run.out);
        EXPECT_EQ(text_of(complete_of(lines).at("message")), "installed 2 packages: dep tool");
        // Reasons are compared along with the packages: pacman records tool as explicitly
        // installed and dep as a dependency, and the backend has to record the same.
        EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
        EXPECT_EQ(fixture::read_file(ours.root() / "usr/bin/tool"), "tool\n");
        // A URL is downloaded into the cache, with the stream's download lines, as pacman keeps it.
        EXPECT_EQ(files_in(ours.cache_dir()), files_in(theirs.cache_dir()));
        // Only completed downloads are collected, and only tool's file name is counted, so a
        // download line for dep does not disturb the result: 1 for the URL, 0 for the path.
        const auto downloads =
            fixture::values_of(lines, "download", "event", "completed", "filename");
        EXPECT_EQ(std::ranges::count(downloads, m_file.filename().string()), by_url ? 1 : 0);
        EXPECT_FALSE(lock_exists(ours));
    }
}

TEST_F(InstallFile, APreflightOfAURLKeepsNothingAndItsPlanIsWhatRuns)
{
    // One system serves the whole test, because each stage builds on the one before: the preflight
    // must leave it untouched, its plan then installs, and the installed state makes that plan
    // stale.
    const auto system = file_system().build();
    const fixture::TempDir tmpdir("larkspur-tmp");
    const auto cache_before = files_in(system.cache_dir());
    const auto before = fixture::db_snapshot(system);
    const auto preflight =
        run_with_tmpdir(system, tmpdir.path(), {"preflight-install-file", url()});
    ASSERT_EQ(preflight.exit_code, 0) << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_TRUE(document.at("error").is_null()) << preflight.out;
    EXPECT_EQ(fixture::field_of_each(document, "packages", "name"),
              (std::vector<std::string>{"dep", "tool"}));
    EXPECT_EQ(m_server.requests("/pkg/" + m_file.filename().string()), 1u);
    // Downloaded into a private directory, which is gone.
    EXPECT_EQ(files_in(tmpdir.path()), std::vector<std::string>{});
    EXPECT_EQ(files_in(system.cache_dir()), cache_before);
    EXPECT_EQ(fixture::db_snapshot(system), before);
    EXPECT_FALSE(lock_exists(system));

    // The same package twice is refused, as pacman -U refuses it.
    const auto twice =
        fixture::run_backend(system, {"preflight-install-file", url() + "," + m_file.string()});
    // The two targets are spelled differently, one a URL and one a path, so the duplicate shows
    // only in the package name once both are loaded. That is a failed run with exit code 1, not a
    // usage error with 2.
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_EQ(twice.out, "{\"error\":\"duplicate target: tool\"}\n");
    EXPECT_EQ(files_in(system.cache_dir()), cache_before);

    // The plan holds: what runs is what was shown.
    const auto plan = text_of(document.at("plan"));
    // The plan text from the preflight is the third operand. The package has to be fetched again,
    // since the preflight left nothing in the cache or in its temporary directory.
    const auto run = fixture::run_backend(system, {"install-file", url(), plan});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(fixture::pacman_out(system, {"-Q", "tool"}), "tool 1-1\n");

    // Installed now, the file is a reinstall: the old plan confirms nothing and changes nothing.
    const auto again = fixture::db_snapshot(system);
    // The path holds the same bytes as the URL the plan was made from, so what differs is the
    // state of the system: dep and tool are both installed now.
    const auto stale = fixture::run_backend(system, {"install-file", m_file.string(), plan});
    EXPECT_EQ(stale.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(stale.out)).at("message")),
              "the transaction changed since its preflight");
    EXPECT_EQ(fixture::db_snapshot(system), again);
    EXPECT_FALSE(lock_exists(system));
}

TEST_F(InstallFile, SignaturesAreCheckedAsPacmanChecksThem)
{
    const fixture::SigningKey key;
    const fixture::TempDir signed_dir("larkspur-signed");
    // The signed copy keeps the file name but lives in another directory, because signing puts a
    // .sig file beside the package. m_file has to stay without one for the unsigned cases.
    const fs::path signed_file = signed_dir.path() / m_file.filename();
    fs::copy_file(m_file, signed_file);
    key.sign(signed_file);
    m_server.serve(
        "/signed/" + m_file.filename().string(),
        {.body = fixture::read_file(signed_file), .content_type = "application/octet-stream"});
    // The signature is served at the package's URL plus .sig, where pacman looks for it. Nothing
    // is served at that name under /pkg/, which makes url() the unsigned target.
    m_server.serve("/signed/" + m_file.filename().string() + ".sig",
                   {.body = fixture::read_file(signed_file.string() + ".sig"),
                    .content_type = "application/octet-stream"});
    const std::string signed_url = m_server.url("/signed/" + m_file.filename().string());

    // Each row is run by pacman and by the backend on equal roots. The last field is an absolute
    // expectation on top of that comparison, so that both being wrong in the same way does not
    // pass for the rows where it is checked.
    const struct {
        std::string option;
        bool by_url;
        bool is_signed;
        bool installs; // where the outcome is the same for every libalpm
    } cases[] = {
        {"LocalFileSigLevel = Required", false, true, true},
        {"LocalFileSigLevel = Required", false, false, false},
        {"LocalFileSigLevel = Optional", false, true, true},
        {"LocalFileSigLevel = Optional", false, false, true},
        {"LocalFileSigLevel = Never", false, false, true},
        {"RemoteFileSigLevel = Required", true, true, true},
        {"RemoteFileSigLevel = Required", true, false, false},
        {"RemoteFileSigLevel = Optional", true, true, true},
        {"RemoteFileSigLevel = Optional", true, false, true},
        {"RemoteFileSigLevel = Never", true, false, true},
    };
    for (const auto& c : cases) {
        // Picks one of four targets. For example, by_url true with is_signed false gives the /pkg/
        // URL, and by_url false with is_signed true gives the copy that has a .sig beside it.
        const std::string target = c.by_url ? (c.is_signed ? signed_url : url())
                                            : (c.is_signed ? signed_file : m_file).string();
        SCOPED_TRACE(c.option + " " + target);
        const auto ours = file_system({c.option}).build();
        const auto theirs = file_system({c.option}).build();
        // Both roots have to trust the key. Without that a signed file would be refused under
        // Required for its unknown signer, and the signed rows would no longer test a good
        // signature.
        key.trust_in(ours.gpg_dir());
        key.trust_in(theirs.gpg_dir());
        const auto before = fixture::db_snapshot(ours);
        const auto pacman = fixture::run_pacman(theirs, {"-U", "--noconfirm", target});
        const auto run = fixture::run_backend(ours, {"install-file", target});
        // Only success or failure is compared, not the exit code itself.
        EXPECT_EQ(run.exit_code == 0, pacman.exit_code == 0) << run.out << pacman.err;
        EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
        EXPECT_FALSE(lock_exists(ours));
        // Where the outcome does not depend on whether the libalpm release fetches a URL's
        // signature (libalpm 13 fetches none).
        if (!c.by_url || c.option.ends_with("Never")) {
            // This covers the file rows and the Never row for URLs. The four URL rows under
            // Required and Optional rest on the comparison with pacman alone.
            EXPECT_EQ(run.exit_code == 0, c.installs) << run.out;
        }
        // From here on the case is a refusal, which must leave the database as it was and report
        // pacman's reason.
        if (run.exit_code == 0)
            continue;
        EXPECT_EQ(fixture::db_snapshot(ours), before);
        const std::string message = text_of(complete_of(stream_of(run.out)).at("message"));
        if (message.starts_with("downloading the package files: ")) {
            // The signature is not there to download: neither downloads the package.
            EXPECT_NE(pacman.err.find("failed to retrieve some files"), std::string::npos)
                << pacman.err;
            continue;
        }
        // pacman: "error: '<file>': <libalpm's error>", the same words for the file it loaded.
        const auto quoted = pacman.err.rfind("': ");
        ASSERT_NE(quoted, std::string::npos) << pacman.err;
        const std::string error =
            pacman.err.substr(quoted + 3, pacman.err.find('\n', quoted) - quoted - 3);
        // Only the start and the end are fixed. The file name between them is left open, since a
        // downloaded package may be loaded from a different place in each root.
        EXPECT_TRUE(message.starts_with("loading '") && message.ends_with("': " + error))
            << message << " | " << pacman.err;
    }
}

TEST_F(InstallFile, TargetsThatAreNoPackageFilesAreUsageErrors)
{
    const auto system = file_system().build();
    const fs::path fifo = m_files.path() / "fifo.pkg.tar.zst";
    // Opening a FIFO for reading blocks until a writer appears, so a backend that opened this
    // target before checking its type would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (m_files.path() / "missing.pkg.tar.zst").string();
    // Messages are matched whole. The first row holds only a separator and blanks, which leaves no
    // operand at all. The row with two targets starts with a valid file, and the error still has
    // to name the missing one.
    const struct {
        std::string targets;
        std::string error;
    } cases[] = {
        {" , ", "missing operand: package files"},
        {"tool-1-1-any.pkg.tar.zst",
         "invalid package file 'tool-1-1-any.pkg.tar.zst': not an absolute path or an http:// or "
         "https:// URL"},
        {"ftp://127.0.0.1/tool.pkg.tar.zst",
         "invalid package file 'ftp://127.0.0.1/tool.pkg.tar.zst': only http:// and https:// URLs "
         "are taken"},
        {"file://" + m_file.string(), "invalid package file 'file://" + m_file.string() +
                                          "': only http:// and https:// URLs are taken"},
        {"http:///tool.pkg.tar.zst",
         "invalid package file 'http:///tool.pkg.tar.zst': a URL without a host"},
        {m_file.string() + "," + missing,
         "invalid package file '" + missing + "': No such file or directory"},
        {m_files.path().string(),
         "invalid package file '" + m_files.path().string() + "': Is a directory"},
        {fifo.string(), "invalid package file '" + fifo.string() + "': not a regular file"},
        {"/dev/null", "invalid package file '/dev/null': not a regular file"},
    };
    const auto before = fixture::db_snapshot(system);
    for (const char* word : {"install-file", "preflight-install-file"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(word) + " " + c.targets);
            const auto run = fixture::run_backend(system, {word, c.targets});
            // Usage errors exit with 2 and print a single JSON object. That holds for install-file
            // too, whose later failures exit with 1 and arrive in the stream's complete line.
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.out, "{\"error\":\"" + c.error + "\"}\n");
        }
    // The file is valid and only the plan operand is malformed. That is a usage error, unlike a
    // well-formed plan that has gone stale, which exits with 1.
    const auto bad_plan = fixture::run_backend(system, {"install-file", m_file.string(), "x"});
    EXPECT_EQ(bad_plan.exit_code, 2);
    // One snapshot covers all nineteen runs, nine targets with two commands and the malformed
    // plan, since none of them may change anything.
    EXPECT_EQ(fixture::db_snapshot(system), before);
    EXPECT_FALSE(lock_exists(system));
    EXPECT_EQ(m_server.requests("/pkg/" + m_file.filename().string()), 0u);
}

TEST_F(InstallFile, AFileThatIsNoPackageFailsAsWithPacman)
{
    const auto system = file_system().build();
    const fs::path text = m_files.path() / "notes.pkg.tar.zst";
    // The name and file type pass the checks on operands, so the failure comes only when the
    // content is loaded. This is why the exit code is 1 and not 2.
    fixture::write_file(text, "not a package\n");
    const auto before = fixture::db_snapshot(system);
    const auto pacman = fixture::run_pacman(system, {"-U", "--noconfirm", text.string()});
    EXPECT_EQ(pacman.exit_code, 1);
    // The good package comes first, so the run also shows that one unreadable file stops the whole
    // transaction and that tool is not installed on its own.
    const auto run =
        fixture::run_backend(system, {"install-file", m_file.string() + "," + text.string()});
    EXPECT_EQ(run.exit_code, 1);
    const std::string message = text_of(complete_of(stream_of(run.out)).at("message"));
    const auto quoted = pacman.err.find("'" + text.string() + "': ");
    ASSERT_NE(quoted, std::string::npos) << pacman.err;
    // Skips the path and the four characters around it: the opening quote, the closing quote, the
    // colon and the space. With "error: '/a': bad", quoted is 7 and the path has 2 characters, so
    // the text starts at 13.
    const auto start = quoted + text.string().size() + 4;
    EXPECT_EQ(message, "loading '" + text.string() +
                           "': " + pacman.err.substr(start, pacman.err.find('\n', start) - start));
    EXPECT_EQ(fixture::db_snapshot(system), before);
    EXPECT_FALSE(lock_exists(system));
    const auto preflight = fixture::run_backend(system, {"preflight-install-file", text.string()});
    EXPECT_EQ(preflight.exit_code, 1);
    // The preflight has to fail with the same words as install-file. The message is serialized as
    // JSON so that characters which need escaping still match the output exactly.
    EXPECT_EQ(preflight.out,
              "{\"error\":" + boost::json::serialize(boost::json::string(message)) + "}\n");
}

} // namespace
} // namespace larkspur
