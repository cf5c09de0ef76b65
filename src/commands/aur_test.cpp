// The AUR commands as the real program against an RPC server on 127.0.0.1 that answers as
// aurweb does: the records and their risk facts, long info lists split under the URI limit, the
// updates of foreign packages, the RPC's own errors, and snapshots unpacked exactly or refused.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;

// Serialises through Boost.JSON, so that quotes and backslashes are escaped and the surrounding
// quotes are added. The setting's value and the expected error texts below are built with it; a
// path with a quote in it would otherwise spoil the comparison.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

// Times are relative to the clock, because the risk facts depend on an entry's age: a fixed date
// would change a test's outcome as the real date moves on. A day counts as 86400 seconds, so
// days_ago(3) lies 259200 seconds back.
std::int64_t days_ago(int days)
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now - std::int64_t{days} * 24 * 3600;
}

// The defaults describe an entry without risk: it has a maintainer, was submitted 400 days ago and
// last changed 60 days ago, and isn't flagged. A test then names only the fields that should raise
// a fact. An empty base means that the package base has the package's own name.
struct AurEntry {
    std::string name;
    std::string version;
    std::optional<std::string> maintainer = "alice";
    std::int64_t first_submitted = days_ago(400);
    std::int64_t last_modified = days_ago(60);
    std::optional<std::int64_t> out_of_date = std::nullopt;
    std::string base = "";
};

// Builds one row as a search reply carries it. Maintainer and OutOfDate start as null and are
// overwritten only when the entry has a value, so both keys are present in either case, as the
// program must read null there as an orphan or an unflagged package.
boost::json::object search_result(const AurEntry& entry)
{
    const std::string base = entry.base.empty() ? entry.name : entry.base;
    // The ID depends only on the length of the name, so two entries can share one; no test may
    // tell packages apart by it.
    boost::json::object row{{"ID", 1000 + static_cast<std::int64_t>(entry.name.size())},
                            {"Name", entry.name},
                            {"PackageBaseID", 2000},
                            {"PackageBase", base},
                            {"Maintainer", nullptr},
                            {"Version", entry.version},
                            {"Description", "the " + entry.name + " tool"},
                            {"URL", "https://example.org/" + entry.name},
                            {"URLPath", "/cgit/aur.git/snapshot/" + base + ".tar.gz"},
                            {"NumVotes", 12},
                            {"Popularity", 0.25},
                            {"OutOfDate", nullptr},
                            {"FirstSubmitted", entry.first_submitted},
                            {"LastModified", entry.last_modified}};
    if (entry.maintainer)
        row["Maintainer"] = *entry.maintainer;
    if (entry.out_of_date)
        row["OutOfDate"] = *entry.out_of_date;
    return row;
}

// An info row is the search row with the details added. There is no CoMaintainers key, which lets
// the info test check that an absent list comes out as an empty array.
boost::json::object info_result(const AurEntry& entry)
{
    auto row = search_result(entry);
    row["Submitter"] = "bob";
    row["Depends"] = boost::json::array{"glibc", "zlib>=1.2"};
    row["MakeDepends"] = boost::json::array{"git"};
    row["License"] = boost::json::array{"MIT"};
    row["Keywords"] = boost::json::array{};
    return row;
}

// Wraps the rows in the RPC's envelope. The count is taken from the array itself, so the two can't
// disagree.
std::string reply(std::string_view type, const boost::json::array& results)
{
    return boost::json::serialize(boost::json::object{
        {"version", 5}, {"type", type}, {"resultcount", results.size()}, {"results", results}});
}

// The names asked for in an info request's target.
std::vector<std::string> asked_names(const std::string& target)
{
    std::vector<std::string> names;
    // This is arg[]= with the brackets percent-encoded, so a request that sent them raw would
    // yield no names here.
    const std::string key = "arg%5B%5D=";
    // Each find starts where the last name began, so the names come back in request order with
    // duplicates kept. For the last name the inner find gives npos, and substr cuts the oversized
    // count at the end of the string. The names aren't percent-decoded, so tests that compare them
    // need names without escaped characters.
    for (auto at = target.find(key); at != std::string::npos; at = target.find(key, at)) {
        at += key.size();
        names.push_back(target.substr(at, target.find('&', at) - at));
    }
    return names;
}

// Keeps a small AUR in memory and serves it over HTTP. A test adds entries, calls build() to get a
// system whose settings point at the server, runs the backend as a process, and then looks at its
// output and at the targets the server saw. Entries may still be added between runs, since the
// handler reads them anew for each request.
class Aur : public testing::Test {
protected:
    fixture::System build(fixture::SystemBuilder builder = fixture::SystemBuilder())
    {
        // The handler runs on the server's thread while the test's thread may call add(),
        // set_etag() or targets(), so it holds the lock from its first access to the shared
        // members until the reply is built.
        m_server.answer_by("/rpc", [this](const std::string& target) {
            const std::lock_guard lock(m_mutex);
            m_targets_seen.push_back(target);
            if (target.find("type=info") != std::string::npos) {
                boost::json::array results;
                // Names without an entry are simply left out of the reply, with no error. The
                // program has to find out by itself which ones are missing.
                for (const auto& name : asked_names(target))
                    if (const auto entry = m_entries.find(name); entry != m_entries.end())
                        results.push_back(info_result(entry->second));
                return fixture::HttpReply{.body = reply("multiinfo", results), .etag = m_etag};
            }
            // The query is only looked for in the target; entries aren't matched against it. A
            // search that begins with "too" gets the whole map in name order, and another one gets
            // an empty result with status 200.
            boost::json::array results;
            for (const auto& [name, entry] : m_entries)
                if (target.find("arg=" + m_query) != std::string::npos)
                    results.push_back(search_result(entry));
            return fixture::HttpReply{.body = reply("search", results), .etag = m_etag};
        });
        // The port is known only to the running server, so its address goes into the settings
        // here. A test that sets up its own builder passes it in and must not set aur_url itself.
        return builder.setting("aur_url", quoted(m_server.url(""))).build();
    }

    void add(AurEntry entry)
    {
        // The server is already running when tests add entries, even between two runs, so the map
        // must not change while a reply is being built from it. An entry with the same name
        // replaces the earlier one.
        const std::lock_guard lock(m_mutex);
        m_entries[entry.name] = std::move(entry);
    }
    void set_etag(std::string etag)
    {
        // The ETag stands for the state of the whole reply. Adding an entry leaves it alone on
        // purpose, so a test can change the data and still have the server claim that nothing
        // changed.
        const std::lock_guard lock(m_mutex);
        m_etag = std::move(etag);
    }

    // The targets the server was asked for so far (it answers on a thread of its own).
    std::vector<std::string> targets()
    {
        // Returns a copy made under the lock, so the caller can go through it while the server's
        // thread appends.
        const std::lock_guard lock(m_mutex);
        return m_targets_seen;
    }

    // What the server answers from, on its own thread: all of it under m_mutex.
    std::mutex m_mutex;
    std::map<std::string, AurEntry> m_entries;
    std::vector<std::string> m_targets_seen;
    // The search tests ask for "too"; the handler answers with rows only while this is found right
    // after arg= in the target.
    std::string m_query = "too";
    std::string m_etag = "\"v1\"";
    // Last, so that it stops first: its thread reads the members above.
    fixture::HttpServer m_server;
};

TEST_F(Aur, SearchGivesEveryFieldAndTheRiskFacts)
{
    // Three entries cover the facts between them: toolbox-git keeps the harmless ages and is
    // installed, toolkit has no maintainer, is 3 days old, changed yesterday and is flagged, and
    // tool-bin changed 2 days ago and has a counterpart in a repository.
    add({.name = "toolbox-git", .version = "1.2-1"});
    add({.name = "toolkit",
         .version = "0.9-1",
         .maintainer = std::nullopt,
         .first_submitted = days_ago(3),
         .last_modified = days_ago(1),
         .out_of_date = 1700000000});
    add({.name = "tool-bin", .version = "2.0-1", .last_modified = days_ago(2)});
    const auto system = build(
        fixture::SystemBuilder()
            .installed({.name = "toolbox-git", .version = "1.1-1"})
            .repo({.name = "extra",
                   .packages = {{.name = "tool", .version = "2.0-1", .provides = {"tool-bin"}}}}));
    const auto run = fixture::run_backend(system, {"aur-search", "too"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // With no field given, the search goes by name and description.
    EXPECT_EQ(targets().back(), "/rpc?v=5&type=search&by=name-desc&arg=too");
    const auto document = fixture::parse_object(run.out);
    // Keyed by name, so these checks don't depend on the order of the results. The serialised text
    // is compared, which pins the order of the facts as well as their values.
    std::map<std::string, std::string> risks;
    for (const auto& result : document.at("results").as_array())
        risks[std::string(result.at("name").as_string())] =
            boost::json::serialize(result.at("risk"));
    EXPECT_EQ(risks.at("toolbox-git"),
              R"({"orphan":false,"out_of_date":false,"new_package":false,)"
              R"("recently_adopted_or_changed":false,"shadows_repo_package":false,)"
              R"("installed_version":"1.1-1"})");
    EXPECT_EQ(risks.at("toolkit"),
              R"({"orphan":true,"out_of_date":true,"new_package":true,)"
              R"("recently_adopted_or_changed":true,"shadows_repo_package":false,)"
              R"("installed_version":null})");
    // No repository package is called tool-bin; extra's "tool" merely provides it. The fact must
    // therefore look at provides, not only at names.
    EXPECT_EQ(risks.at("tool-bin"),
              R"({"orphan":false,"out_of_date":false,"new_package":false,)"
              R"("recently_adopted_or_changed":true,"shadows_repo_package":true,)"
              R"("installed_version":null})");
    // Any row will do here, since the handler gives each of them the same keys. The comparison is
    // ordered, so a field that moves fails the test just as a missing one does.
    const auto& first = document.at("results").as_array().at(0).as_object();
    std::vector<std::string> keys;
    for (const auto& member : first)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "package_base_id", "package_base",
                                              "maintainer", "version", "description", "url",
                                              "url_path", "num_votes", "popularity", "out_of_date",
                                              "first_submitted", "last_modified", "risk"}));
    EXPECT_EQ(document.at("warnings").as_array().size(), 0U);
}

// The 400 names take 11090 bytes and their arg%5B%5D= keys another 4000, so at least four requests
// are needed to stay within the 4432 bytes allowed below. Only the names with an even number
// exist, which gives 200 packages and 200 missing ones.
TEST_F(Aur, InfoOfALongListIsSplitUnderTheUriLimit)
{
    std::vector<std::string> names;
    std::string operand;
    for (int i = 0; i < 400; ++i) {
        names.push_back("package-with-a-long-name-" + std::to_string(i));
        operand += (i == 0 ? "" : ",") + names.back();
        if (i % 2 == 0)
            add({.name = names.back(), .version = "1-1"});
    }
    const auto system = build();
    const auto run = fixture::run_backend(system, {"aur-info", operand});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto seen = targets();
    EXPECT_GT(seen.size(), 1U);
    std::vector<std::string> asked;
    for (const auto& target : seen) {
        // The limit applies to the whole address, so the server's base is added to the target. The
        // 32 bytes on top are leeway for the test.
        EXPECT_LE(target.size() + m_server.url("").size(), 4400U + 32U) << target.size();
        for (auto& name : asked_names(target))
            asked.push_back(std::move(name));
    }
    // The names of the requests, joined in the order they arrived, must equal the operand's list.
    // That catches a name lost or sent twice at a split, and requests sent out of order.
    EXPECT_EQ(asked, names);
    const auto document = fixture::parse_object(run.out);
    EXPECT_EQ(document.at("packages").as_array().size(), 200U);
    EXPECT_EQ(document.at("missing").as_array().size(), 200U);
    // The odd names are missing, so the first one is number 1; the first package found is number
    // 0. Both lists keep the operand's order.
    EXPECT_EQ(std::string(document.at("missing").as_array().at(0).as_string()), names[1]);
    const auto& details = document.at("packages").as_array().at(0).as_object();
    EXPECT_EQ(std::string(details.at("name").as_string()), names[0]);
    EXPECT_EQ(boost::json::serialize(details.at("depends")), R"(["glibc","zlib>=1.2"])");
    EXPECT_EQ(details.at("submitter"), "bob");
    EXPECT_EQ(boost::json::serialize(details.at("co_maintainers")), "[]");
}

// Each installed package stands for one outcome: yay has a plainly newer version, paru-bin a newer
// one only through its epoch, same is equal and so appears in neither list, own-build isn't in the
// AUR, and bash is in a repository and so isn't foreign.
TEST_F(Aur, UpdatesOfForeignPackages)
{
    add({.name = "yay", .version = "12.3.5-1", .out_of_date = 1700000000});
    add({.name = "paru-bin", .version = "1:1.0-1"});
    add({.name = "same", .version = "1.0-1"});
    const auto system = build(
        fixture::SystemBuilder()
            .installed({.name = "yay", .version = "12.3.1-1"})
            .installed({.name = "paru-bin", .version = "2.0-1"}) // the epoch makes AUR's newer
            .installed({.name = "same", .version = "1.0-1"})
            .installed({.name = "own-build", .version = "1-1"})
            .installed({.name = "bash", .version = "5.2-1"})
            .repo({.name = "core", .packages = {{.name = "bash", .version = "5.2-1"}}}));
    const auto run = fixture::run_backend(system, {"aur-updates"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The full text is compared, so this also fixes the order by name, which differs from the
    // order of installation above, and the null for a package that isn't flagged.
    EXPECT_EQ(run.out, R"({"updates":[{"name":"paru-bin","current_version":"2.0-1",)"
                       R"("new_version":"1:1.0-1","out_of_date":null},)"
                       R"({"name":"yay","current_version":"12.3.1-1","new_version":"12.3.5-1",)"
                       R"("out_of_date":1700000000}],"not_in_aur":["own-build"]})"
                       "\n");
    // One request, for the foreign packages only.
    const auto seen = targets();
    // Four names fit in one request. The check on the names also shows that bash was never asked
    // about.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(asked_names(seen[0]),
              (std::vector<std::string>{"own-build", "paru-bin", "same", "yay"}));
}

// Three runs against one system, so that the copy of the reply from one process is there for the
// next. The order matters: the second run needs the copy of the first, and the third must send an
// outdated ETag.
TEST_F(Aur, ARepeatedQueryCostsA304)
{
    add({.name = "toolbox-git", .version = "1.2-1"});
    const auto system = build();
    const auto first = fixture::run_backend(system, {"aur-search", "too"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string target = "/rpc?v=5&type=search&by=name-desc&arg=too";
    // There is no copy yet, so the first request must be unconditional.
    EXPECT_EQ(m_server.last_request_header(target, "If-None-Match"), "");
    // The second run sends the copy's ETag and answers from the copy on 304, whatever the
    // server would now say in full.
    add({.name = "toolkit", .version = "0.9-1"});
    const auto second = fixture::run_backend(system, {"aur-search", "too"});
    EXPECT_EQ(m_server.last_request_header(target, "If-None-Match"), "\"v1\"");
    // toolkit was added before this run, so equal output shows that the answer came from the copy
    // and not from a fresh reply.
    EXPECT_EQ(second.out, first.out);
    // A new version of the reply replaces the copy.
    set_etag("\"v2\"");
    const auto third = fixture::run_backend(system, {"aur-search", "too"});
    // The ETag sent no longer matches, so the server replies in full, and toolkit shows up at
    // last.
    EXPECT_NE(third.out.find("toolkit"), std::string::npos) << third.out;
}

TEST_F(Aur, TheRpcsErrorsAndTheRateLimit)
{
    const auto system = build();
    // A reply for this exact target has to win over the /rpc handler from build(), which would
    // give an empty result for "xy". The error arrives with status 200, so the program must notice
    // it in the body.
    m_server.serve("/rpc?v=5&type=search&by=name-desc&arg=xy",
                   {.body = R"({"version":5,"type":"error","resultcount":0,"results":[],)"
                            R"("error":"Too many package results."})"});
    auto run = fixture::run_backend(system, {"aur-search", "xy"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{\"error\":\"Too many package results.\"}\n");
    // The body is empty, so the message can only come from the status.
    m_server.serve("/rpc?v=5&type=search&by=name-desc&arg=zz", {.status = 429, .body = ""});
    run = fixture::run_backend(system, {"aur-search", "zz"});
    EXPECT_EQ(run.out, "{\"error\":\"the AUR's rate limit was reached\"}\n");

    // Each of these is a usage error, exit code 2, unlike the failures above, which end with 1: a
    // missing operand, a query of one character, an unknown search field, a name with a space, and
    // a directory that is missing or relative.
    const std::vector<std::vector<std::string>> usage = {{"aur-search"},
                                                         {"aur-search", "x"},
                                                         {"aur-search", "xy", "votes"},
                                                         {"aur-info"},
                                                         {"aur-info", "a b"},
                                                         {"aur-fetch", "yay"},
                                                         {"aur-fetch", "yay", "relative/dir"}};
    for (const auto& operands : usage)
        EXPECT_EQ(fixture::run_backend(system, operands).exit_code, 2) << operands.back();
    // A maintainer search may be empty: it lists the orphans.
    EXPECT_EQ(fixture::run_backend(system, {"aur-search", "", "maintainer"}).exit_code, 0);
}

// A snapshot as cgit serves it: a tar.gz whose entries lie in the folder PKGBASE/.
struct TarEntry {
    std::string path;
    std::string body;
    // The defaults make a plain file with mode 644. The link target is set only for symbolic
    // links; for other types it stays empty.
    mode_t type = AE_IFREG;
    mode_t mode = 0644;
    std::string link = "";
};

// Builds the archive in memory with libarchive. Paths go in unchanged, which lets a test make
// entries such as yay/../evil that ordinary tools would refuse or rewrite.
std::string tar_gz(const std::vector<TarEntry>& entries)
{
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // libarchive hands over the compressed bytes in pieces through this callback. Returning the
    // full size tells it that the piece was taken whole; a smaller number would make it send the
    // rest again.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, item.mode);
        if (!item.link.empty())
            archive_entry_set_symlink(entry, item.link.c_str());
        // The size belongs in the header, so it must be set before the header is written;
        // libarchive takes no more data for an entry than its header announces.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.body.size()));
        archive_write_header(writer, entry);
        if (!item.body.empty())
            archive_write_data(writer, item.body.data(), item.body.size());
        archive_entry_free(entry);
    }
    // Closing flushes what the gzip filter still holds into the string, so it must come before the
    // string is returned.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// Everything below `dir`: "path mode content" a line.
std::string tree_of(const fs::path& dir)
{
    // A directory iterator gives no fixed order; the set sorts the lines so that the text can be
    // compared.
    std::set<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        char mode[8];
        // Four octal digits at most, since the mask keeps the permission bits and the set-ID and
        // sticky bits. A surviving set-user-ID bit would show as 4755 instead of 755.
        std::snprintf(mode, sizeof mode, "%o", status.st_mode & 07777);
        // A file's content follows its mode as it is, and a line end is added after it, so a file
        // that ends in a line break leaves a blank line in the text.
        lines.insert(entry.path().lexically_relative(dir).string() + " " + mode +
                     (entry.is_regular_file() ? " " + fixture::read_file(entry.path()) : ""));
    }
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// aur-fetch refuses root, while these tests need root to switch users and to hand over
// directories. The tests therefore run as root and start the backend as uid 65534.
class AurFetch : public Aur {
protected:
    // Runs aur-fetch as a plain user, who must reach the settings file and the directory.
    fixture::RunResult fetch_as_user(const fixture::System& system, const fs::path& dir)
    {
        // The settings file and the fixture's directories above it, up to (not including) the
        // temporary directory they live in, which stays as it is.
        const fs::path temporary = fs::temp_directory_path();
        // Walks from the settings file up through its parents, giving directories 755 and the file
        // 644, so that the other user can pass through and read it. The mismatch test holds only
        // while the path still lies below the temporary directory, so the loop can't change modes
        // outside it.
        for (fs::path at = system.settings_file();
             at.has_relative_path() && at != at.root_path() && at != temporary &&
             std::mismatch(temporary.begin(), temporary.end(), at.begin(), at.end()).first ==
                 temporary.end();
             at = at.parent_path())
            ::chmod(at.c_str(), fs::is_directory(at) ? 0755 : 0644);
        // The group and the supplementary groups are dropped along with the user; otherwise the
        // process would keep root's groups and could reach more than a plain user can.
        return fixture::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--", fixture::backend_for_other_users().string(), "aur-fetch",
                                     "yay", dir.string()},
                                    {{"LARKSPUR_CONFIG", system.settings_file().string()}});
    }

    // Returns a path in the home directory without creating it, so a test decides whether
    // aur-fetch finds it absent or already there. Calling it twice with one name gives the same
    // path.
    fs::path user_dir(const std::string& name)
    {
        // The plain user's own home, where it may make the directory.
        ::chmod(m_home.path().c_str(), 0755);
        // Without ownership of the parent, uid 65534 couldn't create the directory. A failure is
        // recorded but doesn't end the test here, because the function has to return a path.
        if (::chown(m_home.path().c_str(), 65534, 65534) != 0)
            ADD_FAILURE() << "cannot hand " << m_home.path() << " to the plain user";
        return m_home.path() / name;
    }

    fixture::TempDir m_home{"larkspur-aur-home"};
};

TEST_F(AurFetch, UnpacksTheSnapshotExactlyAsThePlainUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    add({.name = "yay", .version = "12.3.5-1"});
    const auto system = build();
    // The snapshot's address comes from the URLPath of the entry, so it must match what
    // search_result() builds for the base yay.
    m_server.serve("/cgit/aur.git/snapshot/yay.tar.gz",
                   {.body = tar_gz({{"yay/", "", AE_IFDIR, 0755},
                                    {"yay/PKGBUILD", "pkgname=yay\npkgver=12.3.5\n"},
                                    {"yay/.SRCINFO", "pkgbase = yay\n"},
                                    {"yay/patches/", "", AE_IFDIR, 0755},
                                    {"yay/patches/fix.sh", "#!/bin/sh\n", AE_IFREG, 04777}}),
                    .content_type = "application/x-gzip"});
    const fs::path dir = user_dir("yay");
    const auto run = fetch_as_user(system, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    // The folder yay/ is stripped, directories aren't listed, and the files keep the archive's
    // order: PKGBUILD comes before .SRCINFO here, while the sorted tree below has them the other
    // way round.
    EXPECT_EQ(run.out, R"({"package_base":"yay","dir":")" + dir.string() +
                           R"(","files":["PKGBUILD",".SRCINFO","patches/fix.sh"]})"
                           "\n");
    // No set-user-ID bit survives, the executable bit does.
    EXPECT_EQ(tree_of(dir), ".SRCINFO 644 pkgbase = yay\n\n"
                            "PKGBUILD 644 pkgname=yay\npkgver=12.3.5\n\n"
                            "patches 755\n"
                            "patches/fix.sh 755 #!/bin/sh\n\n");
    // The files must belong to the user who asked for them, as must be the case when the process
    // itself wrote them.
    struct stat status {};
    ASSERT_EQ(::stat((dir / "PKGBUILD").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534U);
}

TEST_F(AurFetch, RefusesBadArchivesBadDirectoriesAndRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    add({.name = "yay", .version = "12.3.5-1"});
    const auto system = build();
    // Each archive has one fault and is paired with the message it must cause. Two of them begin
    // with a good PKGBUILD, so a program that unpacked while checking would leave that file behind
    // and fail the test.
    const std::vector<std::pair<std::vector<TarEntry>, std::string>> archives = {
        {{{"yay/PKGBUILD", "x"}, {"yay/../evil", "x"}},
         "a path that leaves the directory in the snapshot: yay/../evil"},
        {{{"/etc/evil", "x"}}, "an absolute path in the snapshot: /etc/evil"},
        {{{"yay/PKGBUILD", "x"}, {"yay/link", "", AE_IFLNK, 0777, "/etc/shadow"}},
         "a link in the snapshot: yay/link"},
        {{{"yay/fifo", "", AE_IFIFO}},
         "a device or another special file in the snapshot: yay/fifo"},
        {{{"other/PKGBUILD", "x"}},
         "a path outside the folder yay/ in the snapshot: other/PKGBUILD"},
        {{{"yay/big", std::string((std::size_t{16} << 20) + 1, 'b')}},
         "a file over 16 MiB in the snapshot: yay/big"},
    };
    for (std::size_t i = 0; i < archives.size(); ++i) {
        // The address stays the same in each round and only the body changes, so the previous
        // archive is replaced.
        m_server.serve("/cgit/aur.git/snapshot/yay.tar.gz", {.body = tar_gz(archives[i].first)});
        // A new directory for each case, so something left by one case can't be mistaken for the
        // work of the next.
        const fs::path dir = user_dir("bad" + std::to_string(i));
        const auto run = fetch_as_user(system, dir);
        EXPECT_EQ(run.exit_code, 1) << archives[i].second;
        EXPECT_EQ(run.out, "{\"error\":" + quoted(archives[i].second) + "}\n");
        EXPECT_FALSE(fs::exists(dir)) << "nothing written for " << archives[i].second;
    }

    // The directory is given to the plain user, so that the check of the owner passes and the file
    // inside is what causes the refusal.
    const fs::path full = user_dir("full");
    fs::create_directory(full);
    fixture::write_file(full / "mine", "x");
    ::chown(full.c_str(), 65534, 65534);
    EXPECT_EQ(fetch_as_user(system, full).out,
              "{\"error\":" + quoted("'" + full.string() + "' is not empty") + "}\n");
    // Root owns this one, but anyone may write to it. The refusal must therefore come from the
    // owner and not from a failed write.
    const fs::path foreign = user_dir("roots");
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0777);
    EXPECT_EQ(
        fetch_as_user(system, foreign).out,
        "{\"error\":" +
            quoted("'" + foreign.string() + "' is not owned by the user running (uid 65534)") +
            "}\n");
    // Started directly, without setpriv, so the backend has the test's own root identity. It must
    // refuse before it creates the directory.
    const auto as_root = fixture::run_backend(system, {"aur-fetch", "yay", user_dir("r").string()});
    EXPECT_EQ(as_root.exit_code, 1);
    EXPECT_NE(as_root.out.find("aur-fetch does not run as root"), std::string::npos);
    EXPECT_FALSE(fs::exists(user_dir("r")));
}

} // namespace
} // namespace larkspur
