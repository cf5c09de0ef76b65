// archive-versions, and downgrade, undo and their preflights for versions only the Arch Linux
// Archive holds, against an Archive on 127.0.0.1 with its layout: real package files, signed by
// a key of the tests (a good, a bad or no signature beside each), index pages full of junk
// links. pacman -U URL on an identical root is the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "signing_key.hpp"
#include "stream_check.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::installed_with_reasons;
using fixture::lock_exists;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::stream_of;
using fixture::text_of;

enum class Signature { good, bad, none };

// The Archive: FIRST-LETTER/NAME/FILE below /packages/, a FILE.sig beside a signed one, and for
// each package an index page as nginx writes it, with links to other places among its own.
class Archive {
public:
    // Builds the package file of `spec` and offers it. A bad signature is the key's, of another
    // file.
    std::string add(const PackageSpec& spec, Signature signature)
    {
        const std::string filename = fixture::copy_package_file(spec, {m_files.path()});
        const fs::path file = m_files.path() / filename;
        m_server.serve(path_of(spec.name, filename), {.body = fixture::read_file(file),
                                                      .content_type = "application/octet-stream"});
        m_links[spec.name].push_back(filename);
        if (signature != Signature::none) {
            const fs::path other = m_files.path() / "other";
            fixture::write_file(other, "not the package\n");
            m_key.sign(signature == Signature::good ? file : other);
            const fs::path sig = (signature == Signature::good ? file : other).string() + ".sig";
            serve_signature(spec.name, filename, fixture::read_file(sig));
            m_links[spec.name].push_back(filename + ".sig");
        }
        m_server.serve(directory_path(spec.name),
                       {.body = index_page(spec.name), .content_type = "text/html"});
        return filename;
    }

    // The file's download stops halfway, and the connection stays open.
    void stall_halfway(const std::string& name, const std::string& filename)
    {
        const std::string body = fixture::read_file(m_files.path() / filename);
        m_server.stall_after(path_of(name, filename), body, body.size() / 2);
    }

    // Serves the good signature of a file add() signed well again.
    void restore_signature(const std::string& name, const std::string& filename)
    {
        serve_signature(name, filename, m_signatures.at(path_of(name, filename)));
    }

    void serve_signature(const std::string& name, const std::string& filename,
                         const std::string& body)
    {
        m_signatures.try_emplace(path_of(name, filename), body);
        m_server.serve(path_of(name, filename) + ".sig",
                       {.body = body, .content_type = "application/octet-stream"});
    }

    static std::string directory_path(const std::string& name)
    {
        return "/packages/" + name.substr(0, 1) + "/" + name + "/";
    }
    static std::string path_of(const std::string& name, const std::string& filename)
    {
        return directory_path(name) + filename;
    }
    std::string url_of(const std::string& name, const std::string& filename) const
    {
        return m_server.url(path_of(name, filename));
    }
    // The archive_url setting, as JSON.
    std::string setting() const { return "\"" + m_server.url("/packages/") + "\""; }

    const fixture::SigningKey& key() const { return m_key; }
    fixture::HttpServer& server() { return m_server; }

private:
    std::string index_page(const std::string& name) const
    {
        std::string html = "<html>\r\n<head><title>Index of " + directory_path(name) +
                           "</title></head>\r\n<body>\r\n<h1>Index of " + directory_path(name) +
                           "</h1><hr><pre><a href=\"../\">../</a>\r\n";
        std::vector<std::string> hrefs = m_links.at(name);
        for (const std::string& junk :
             {"../" + name + "-extra/", name + "-extra-9-1-any.pkg.tar.zst",
              "http://127.0.0.1:1/" + name + "-9-1-any.pkg.tar.zst",
              std::string("javascript:void(0)"), "/packages/" + name + "-9-1-any.pkg.tar.zst",
              name + "-9-1-aarch64.pkg.tar.zst", name + "-9%-1-any.pkg.tar.zst",
              name + "-9-1-any.pkg.tar.zst.part"})
            hrefs.push_back(junk);
        for (const auto& href : hrefs)
            html += "<a href=\"" + href + "\">" + href + "</a>  04-Jan-2027 08:00  12345\r\n";
        return html + "</pre><hr></body>\r\n</html>\r\n";
    }

    fixture::TempDir m_files{"larkspur-archive"};
    fixture::HttpServer m_server;
    fixture::SigningKey m_key;
    std::map<std::string, std::vector<std::string>> m_links;
    std::map<std::string, std::string> m_signatures; // the first one served, by package path
};

std::vector<std::string> files_in(const fs::path& dir)
{
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

const PackageSpec k_old_hello{.name = "hello",
                              .version = "1.0-1",
                              .architecture = "x86_64",
                              .contents = {{"usr/bin/hello", "hello 1.0\n"}}};

// hello 2.0-1, needed by another package, and the Archive's address.
fixture::SystemBuilder downgrade_system(const Archive& archive)
{
    fixture::SystemBuilder builder;
    builder.setting("archive_url", archive.setting())
        .installed({.name = "hello",
                    .version = "2.0-1",
                    .reason = Reason::dependency,
                    .contents = {{"usr/bin/hello", "hello 2.0\n"}}})
        .installed({.name = "needs-hello", .version = "1-1", .depends = {"hello"}});
    return builder;
}

// pacman.conf with `line` for its SigLevel line (none: pacman's own default, Optional up to
// pacman 7.0, Required from 7.1 on), and the Archive's key trusted.
void with_sig_level(const fixture::System& system, const Archive& archive,
                    const std::string& line = "")
{
    std::string conf = fixture::read_file(system.pacman_conf());
    const auto found = conf.find("SigLevel = Never\n");
    ASSERT_NE(found, std::string::npos);
    conf.replace(found, std::string_view("SigLevel = Never\n").size(),
                 line.empty() ? "" : line + "\n");
    fixture::write_file(system.pacman_conf(), conf);
    archive.key().trust_in(system.gpg_dir());
}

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

TEST(ArchiveVersions, ListsExactlyThePackageFilesOfTheIndex)
{
    Archive archive;
    archive.add({.name = "hello", .version = "2.0-1"}, Signature::good);
    archive.add(k_old_hello, Signature::none);
    archive.add({.name = "hello", .version = "1:0.5-1"}, Signature::good);
    archive.add({.name = "hello", .version = "1.5-1", .architecture = "x86_64"}, Signature::bad);
    // Another package whose name starts with this one's, in a directory of its own.
    archive.add({.name = "hello-extra", .version = "3-1"}, Signature::good);
    const auto system = downgrade_system(archive).build();
    fixture::copy_package_file(k_old_hello, {system.cache_dir()});

    const auto run = fixture::run_backend(system, {"archive-versions", "hello"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto url = [&](const std::string& filename) { return archive.url_of("hello", filename); };
    EXPECT_EQ(
        run.out,
        R"({"package":"hello","versions":[)"
        R"({"version":"1:0.5-1","arch":"any","filename":"hello-1:0.5-1-any.pkg.tar.zst","url":")" +
            url("hello-1:0.5-1-any.pkg.tar.zst") +
            R"(","signed":true,"cached":false,"installed":false},)"
            R"({"version":"2.0-1","arch":"any","filename":"hello-2.0-1-any.pkg.tar.zst","url":")" +
            url("hello-2.0-1-any.pkg.tar.zst") +
            R"(","signed":true,"cached":false,"installed":true},)"
            R"({"version":"1.5-1","arch":"x86_64","filename":"hello-1.5-1-x86_64.pkg.tar.zst","url":")" +
            url("hello-1.5-1-x86_64.pkg.tar.zst") +
            R"(","signed":true,"cached":false,"installed":false},)"
            R"({"version":"1.0-1","arch":"x86_64","filename":"hello-1.0-1-x86_64.pkg.tar.zst","url":")" +
            url("hello-1.0-1-x86_64.pkg.tar.zst") +
            R"(","signed":false,"cached":true,"installed":false}]})"
            "\n");
    // Nothing but the index was asked for.
    EXPECT_EQ(archive.server().requests("/packages/h/hello/"), 1u);
    EXPECT_EQ(archive.server().requests(Archive::path_of("hello", "hello-2.0-1-any.pkg.tar.zst")),
              0u);

    // A package the Archive does not have (its directory answers 404) has no files there.
    const auto unknown = fixture::run_backend(system, {"archive-versions", "nothing"});
    EXPECT_EQ(unknown.exit_code, 0);
    EXPECT_EQ(unknown.out, R"({"package":"nothing","versions":[]})"
                           "\n");
}

TEST(ArchiveVersions, AnArchiveThatCannotBeReadIsAnError)
{
    Archive archive;
    archive.server().serve("/packages/b/broken/", {.status = 500, .body = "oops"});
    archive.server().oversized("/packages/h/huge/", (std::size_t{8} << 20) + 1,
                               fixture::BodyLength::chunked);
    const std::string broken = archive.server().url("/packages/b/broken/");
    const std::string huge = archive.server().url("/packages/h/huge/");
    const struct {
        std::string setting;
        std::string name;
        std::string error;
    } cases[] = {
        {archive.setting(), "broken",
         "reading the Archive's listing '" + broken + "': HTTP status 500"},
        {archive.setting(), "huge",
         "reading the Archive's listing '" + huge + "': the response is larger than 8 MiB"},
        {"\"file:///etc/\"", "passwd",
         "the Archive's address (archive_url) must be an http:// or https:// URL without a query "
         "or fragment, not 'file:///etc/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto system = fixture::SystemBuilder().setting("archive_url", c.setting).build();
        const auto run = fixture::run_backend(system, {"archive-versions", c.name});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, R"({"error":")" + c.error + "\"}\n");
    }
    // A name is checked before anything is asked.
    const auto system = fixture::SystemBuilder().setting("archive_url", archive.setting()).build();
    const auto bad = fixture::run_backend(system, {"archive-versions", "../hello"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, R"({"error":"invalid package name '../hello': a name is made of letters, )"
                       R"(digits and @ . _ + -"})"
                       "\n");
}

// A version only the Archive holds installs as pacman -U of its URL installs it, its signature
// checked as RemoteFileSigLevel says: a signature that does not verify is refused under pacman's
// default SigLevel.
TEST(ArchiveDowngrade, InstallsWhatPacmanUpgradeOfTheUrlInstalls)
{
    Archive archive;
    archive.add(k_old_hello, Signature::good);
    archive.add({.name = "hello", .version = "1.1-1"}, Signature::bad);
    archive.add({.name = "hello", .version = "1.2-1"}, Signature::none);
    archive.add({.name = "hello", .version = "1:0.5-1"}, Signature::good);
    const struct {
        std::string version;
        std::string filename;
        bool default_sig_level;
        std::optional<bool> installs; // where every libalpm gives the same
    } cases[] = {
        {"1.0-1", "hello-1.0-1-x86_64.pkg.tar.zst", true, true},
        {"1.1-1", "hello-1.1-1-any.pkg.tar.zst", true, false},
        {"1.2-1", "hello-1.2-1-any.pkg.tar.zst", true, std::nullopt},
        {"1:0.5-1", "hello-1:0.5-1-any.pkg.tar.zst", true, true},
        {"1.1-1", "hello-1.1-1-any.pkg.tar.zst", false, true},
        {"1.2-1", "hello-1.2-1-any.pkg.tar.zst", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + (c.default_sig_level ? ", default SigLevel" : ", SigLevel Never"));
        const auto builder = downgrade_system(archive);
        const auto ours = builder.build();
        const auto theirs = builder.build();
        if (c.default_sig_level) {
            with_sig_level(ours, archive);
            with_sig_level(theirs, archive);
        }
        const auto before = db_snapshot(ours);
        const auto pacman =
            fixture::run_pacman(theirs, {"-U", "--noconfirm", archive.url_of("hello", c.filename)});
        const auto run = fixture::run_backend(ours, {"downgrade", "hello", c.version});
        EXPECT_EQ(run.exit_code == 0, pacman.exit_code == 0) << run.out << pacman.err;
        if (c.installs) {
            EXPECT_EQ(run.exit_code == 0, *c.installs) << run.out;
        }
        EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
        EXPECT_FALSE(lock_exists(ours));
        if (run.exit_code == 0) {
            // Downloaded into the cache as pacman keeps it, the signature beside it.
            EXPECT_EQ(files_in(ours.cache_dir()), files_in(theirs.cache_dir()));
            const auto lines = stream_of(run.out);
            EXPECT_EQ(text_of(complete_of(lines).at("message")), "installed 1 package: hello");
            EXPECT_EQ(std::ranges::count(
                          fixture::values_of(lines, "download", "event", "completed", "filename"),
                          c.filename),
                      1);
            continue;
        }
        EXPECT_EQ(db_snapshot(ours), before);
        // Unlike pacman, which keeps what it refused, nothing unverified stays in the cache.
        EXPECT_EQ(files_in(ours.cache_dir()), std::vector<std::string>{});
        const std::string message = text_of(complete_of(stream_of(run.out)).at("message"));
        if (message.starts_with("downloading the package files: ")) {
            // A signature libalpm asks for is not there: neither downloads the package.
            EXPECT_NE(pacman.err.find("failed to retrieve some files"), std::string::npos)
                << pacman.err;
            continue;
        }
        // pacman: "error: '<file>': <libalpm's error>", the same words for the file it loaded.
        const auto quoted = pacman.err.rfind("': ");
        ASSERT_NE(quoted, std::string::npos) << pacman.err;
        const std::string error =
            pacman.err.substr(quoted + 3, pacman.err.find('\n', quoted) - quoted - 3);
        EXPECT_EQ(message, "loading '" + (ours.cache_dir() / c.filename).string() + "': " + error);
    }
}

// The preview downloads into a private directory that it removes, so that it leaves nothing
// anywhere; the change downloads again, and checks the signature again.
TEST(ArchiveDowngrade, APreviewKeepsNothingAndTheChangeChecksAgain)
{
    Archive archive;
    const std::string filename = archive.add(k_old_hello, Signature::good);
    const std::string path = Archive::path_of("hello", filename);
    const auto system = downgrade_system(archive).build();
    with_sig_level(system, archive);
    const fixture::TempDir tmpdir("larkspur-tmp");
    const auto before = db_snapshot(system);

    const auto preflight =
        run_with_tmpdir(system, tmpdir.path(), {"preflight-downgrade", "hello", "1.0-1"});
    ASSERT_EQ(preflight.exit_code, 0) << preflight.err << preflight.out;
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_TRUE(document.at("error").is_null()) << preflight.out;
    EXPECT_EQ(boost::json::serialize(document.at("packages")),
              R"([{"name":"hello","old_version":"2.0-1","new_version":"1.0-1"}])");
    EXPECT_EQ(archive.server().requests(path), 1u);
    EXPECT_EQ(archive.server().requests(path + ".sig"), 1u);
    EXPECT_EQ(files_in(tmpdir.path()), std::vector<std::string>{});
    EXPECT_EQ(files_in(system.cache_dir()), std::vector<std::string>{});
    EXPECT_EQ(db_snapshot(system), before);
    EXPECT_FALSE(lock_exists(system));
    const std::string plan = text_of(document.at("plan"));

    // The Archive's signature no longer verifies: the change refuses the file it downloads.
    archive.serve_signature("hello", filename, "not a signature");
    const auto refused = fixture::run_backend(system, {"downgrade", "hello", "1.0-1", plan});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(text_of(complete_of(stream_of(refused.out)).at("message"))
                    .starts_with("loading '" + (system.cache_dir() / filename).string() + "': "))
        << refused.out;
    EXPECT_EQ(archive.server().requests(path), 2u);
    EXPECT_EQ(db_snapshot(system), before);

    // What it refused is not kept: no later run may find it in the cache and take it as a file
    // of the cache (at LocalFileSigLevel).
    EXPECT_EQ(files_in(system.cache_dir()), std::vector<std::string>{});
    const auto again = fixture::run_backend(system, {"preflight-downgrade", "hello", "1.0-1"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(again.out.starts_with(R"({"error":"loading ')")) << again.out;

    // With its signature back, the plan holds.
    archive.restore_signature("hello", filename);
    const auto run = fixture::run_backend(system, {"downgrade", "hello", "1.0-1", plan});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(fixture::pacman_out(system, {"-Q", "hello"}), "hello 1.0-1\n");
    EXPECT_EQ(files_in(system.cache_dir()),
              (std::vector<std::string>{filename, filename + ".sig"}));
    EXPECT_FALSE(lock_exists(system));
}

// hello 1.0-1 and tool 1-1 installed, 2.0-1 and 2-1 in the repository, and the Archive.
fixture::SystemBuilder upgrade_system(const Archive& archive)
{
    fixture::SystemBuilder builder;
    builder.setting("archive_url", archive.setting())
        .installed({.name = "hello",
                    .version = "1.0-1",
                    .architecture = "x86_64",
                    .reason = Reason::dependency,
                    .contents = {{"usr/bin/hello", "hello 1.0\n"}}})
        .installed({.name = "needs-hello", .version = "1-1", .depends = {"hello"}})
        .installed({.name = "tool", .version = "1-1"})
        .repo({.name = "core",
               .packages = {{.name = "hello",
                             .version = "2.0-1",
                             .contents = {{"usr/bin/hello", "hello 2.0\n"}}},
                            {.name = "needs-hello", .version = "1-1", .depends = {"hello"}},
                            {.name = "tool", .version = "2-1"}},
               .package_files = true});
    return builder;
}

std::string newest_group_id(const fixture::System& system)
{
    const auto run = fixture::run_backend(system, {"history-groups", "0", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    return text_of(
        fixture::parse_object(run.out).at("groups").as_array().at(0).as_object().at("id"));
}

// The old versions of an upgrade that only the Archive holds come back as pacman -U of their
// URLs brings them back; the preview of it leaves nothing.
TEST(ArchiveUndo, GivesWhatPacmanUpgradeOfTheUrlsGives)
{
    Archive archive;
    const std::string hello = archive.add(k_old_hello, Signature::good);
    const std::string tool = archive.add({.name = "tool", .version = "1-1"}, Signature::good);
    const auto builder = upgrade_system(archive);
    const auto ours = builder.build();
    const auto theirs = builder.build();
    const std::string before = installed_with_reasons(ours);
    for (const auto* system : {&ours, &theirs}) {
        const auto upgrade = fixture::run_backend(*system, {"upgrade"});
        ASSERT_EQ(upgrade.exit_code, 0) << upgrade.out;
        // The repository's database is unsigned; the packages must be signed.
        with_sig_level(*system, archive, "SigLevel = PackageRequired DatabaseNever");
    }
    const std::string id = newest_group_id(ours);
    const auto cache_before = files_in(ours.cache_dir());

    const fixture::TempDir tmpdir("larkspur-tmp");
    const auto preflight = run_with_tmpdir(ours, tmpdir.path(), {"preflight-undo", id});
    ASSERT_EQ(preflight.exit_code, 0) << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    EXPECT_TRUE(document.at("error").is_null()) << preflight.out;
    EXPECT_EQ(boost::json::serialize(document.at("packages")),
              R"([{"name":"hello","old_version":"2.0-1","new_version":"1.0-1"},)"
              R"({"name":"tool","old_version":"2-1","new_version":"1-1"}])");
    EXPECT_EQ(files_in(tmpdir.path()), std::vector<std::string>{});
    EXPECT_EQ(files_in(ours.cache_dir()), cache_before);
    EXPECT_FALSE(lock_exists(ours));

    const auto run = fixture::run_backend(ours, {"undo", id, text_of(document.at("plan"))});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
              "installed 2 packages: hello tool");
    const auto pacman =
        fixture::run_pacman(theirs, {"-U", "--noconfirm", archive.url_of("hello", hello),
                                     archive.url_of("tool", tool)});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
    EXPECT_EQ(installed_with_reasons(ours), installed_with_reasons(theirs));
    EXPECT_EQ(installed_with_reasons(ours), before);
    EXPECT_EQ(files_in(ours.cache_dir()), files_in(theirs.cache_dir()));
    EXPECT_FALSE(lock_exists(ours));
}

// One version in neither place: each is named, and nothing is downloaded or changed.
TEST(ArchiveUndo, AVersionInNeitherPlaceIsNamedBeforeAnythingIsFetched)
{
    Archive archive;
    archive.add({.name = "tool", .version = "1-1"}, Signature::good);
    archive.add({.name = "hello", .version = "0.9-1"}, Signature::good);
    const auto system = upgrade_system(archive).build();
    const auto upgrade = fixture::run_backend(system, {"upgrade"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.out;
    const std::string id = newest_group_id(system);
    const auto before = db_snapshot(system);
    const auto cache_before = files_in(system.cache_dir());
    const std::string message = "no cached package hello 1.0-1 in the cache or the Archive";

    const auto preflight = fixture::run_backend(system, {"preflight-undo", id});
    EXPECT_EQ(preflight.exit_code, 0);
    EXPECT_EQ(text_of(fixture::parse_object(preflight.out).at("error")), message);
    const auto run = fixture::run_backend(system, {"undo", id});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")), message);
    EXPECT_EQ(archive.server().requests(Archive::path_of("tool", "tool-1-1-any.pkg.tar.zst")), 0u);
    EXPECT_EQ(db_snapshot(system), before);
    EXPECT_EQ(files_in(system.cache_dir()), cache_before);
    EXPECT_FALSE(lock_exists(system));
}

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        ::usleep(10000);
    }
    return done();
}

bool holds_part_file(const fs::path& dir)
{
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(dir, error))
        if (entry.path().extension() == ".part")
            return true;
    return false;
}

// Runs the back end on a thread of its own with TMPDIR `tmpdir`, and sends it `signal` once
// `ready` holds (polled for up to ten seconds); `sent` says whether it went.
fixture::RunResult run_signalled_when(const fixture::System& system, const fs::path& tmpdir,
                                      const std::vector<std::string>& operands,
                                      const std::function<bool()>& ready, int signal, bool& sent)
{
    const fs::path pid_file = system.root() / "backend.pid";
    std::vector<std::string> argv{"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", pid_file.string(),
                                  LARKSPUR_BACKEND_PATH};
    argv.insert(argv.end(), operands.begin(), operands.end());
    fixture::RunResult result;
    std::thread runner([&] {
        result = fixture::run_process(
            argv,
            {{"LARKSPUR_CONFIG", system.settings_file().string()},
             {"TMPDIR", tmpdir.string()},
             {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
    });
    sent = eventually(ready) && fs::exists(pid_file);
    if (sent)
        ::kill(std::stoi(fixture::read_file(pid_file)), signal);
    runner.join();
    return result;
}

// A download from the Archive that stalls halfway: a signal or `cancel` ends the run at once, and
// no partial file, no lock and no private directory stays.
TEST(ArchiveDowngrade, AnInterruptedDownloadLeavesNothing)
{
    Archive archive;
    const std::string filename = archive.add(k_old_hello, Signature::none);
    archive.stall_halfway("hello", filename);
    const auto system = downgrade_system(archive).option_line("DisableDownloadTimeout").build();
    const fixture::TempDir tmpdir("larkspur-tmp");
    const auto before = db_snapshot(system);
    const auto downloading = [&] { return holds_part_file(system.cache_dir()); };
    const auto check_nothing_left = [&] {
        EXPECT_FALSE(holds_part_file(system.cache_dir()));
        EXPECT_EQ(files_in(system.cache_dir()), std::vector<std::string>{});
        EXPECT_EQ(files_in(tmpdir.path()), std::vector<std::string>{});
        EXPECT_EQ(db_snapshot(system), before);
        EXPECT_FALSE(lock_exists(system));
    };

    {
        SCOPED_TRACE("SIGTERM");
        bool sent = false;
        const auto run = run_signalled_when(system, tmpdir.path(), {"downgrade", "hello", "1.0-1"},
                                            downloading, SIGTERM, sent);
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
                  "downloading the package files: interrupted by SIGTERM");
        check_nothing_left();
    }
    {
        SCOPED_TRACE("cancel");
        bool sent = false;
        const auto run = fixture::run_backend_fed(system, {"downgrade", "hello", "1.0-1"},
                                                  [&](std::string_view) {
                                                      if (sent || !eventually(downloading))
                                                          return fixture::Feed{};
                                                      sent = true;
                                                      return fixture::Feed{.text = "cancel\n"};
                                                  });
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")),
                  "downloading the package files: interrupted by SIGINT");
        check_nothing_left();
    }
    {
        // A listing that never comes: the request ends with the signal too.
        SCOPED_TRACE("the listing");
        archive.server().never_answer("/packages/s/stuck/");
        bool sent = false;
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_signalled_when(
            system, tmpdir.path(), {"downgrade", "stuck", "1-1"},
            [&] { return archive.server().requests("/packages/s/stuck/") > 0; }, SIGTERM, sent);
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(text_of(complete_of(stream_of(run.out)).at("message")), "interrupted by SIGTERM");
        // Long before the time limit of the request (20 seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        check_nothing_left();
    }
    {
        SCOPED_TRACE("the preview");
        bool sent = false;
        const auto run = run_signalled_when(
            system, tmpdir.path(), {"preflight-downgrade", "hello", "1.0-1"},
            [&] { return holds_part_file(tmpdir.path()); }, SIGTERM, sent);
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.out, "");
        check_nothing_left();
    }
}

} // namespace
} // namespace larkspur
