// preflight-write-mirrorlist and write-mirrorlist as the real program: the text shown is the
// text written, the old file kept as .bak with its owner and mode, and a stale plan, a held
// lock, a full file system or bad servers leave the old file as it was.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// The result is a JSON string literal with its quotes and escapes, so that a path can stand as a
// value in the JSON settings file.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

// The comment line and the old.example host occur in no text these tests ask the program to write,
// so finding this content again shows the old bytes were kept.
const std::string k_old_list = "## Worldwide\nServer = https://old.example/$repo/os/$arch\n";
// One operand holds the servers, separated by commas; the expected file lists them in this order,
// one https and one http.
const std::string k_servers =
    "https://a.example/archlinux/$repo/os/$arch,http://b.example/$repo/os/$arch";

// GoogleTest builds a new fixture object for each test, so the tests share no directory. The list
// file itself is not created here: a test writes it first, before it builds the system whose
// settings name it.
class WriteMirrorlist : public testing::Test {
protected:
    fs::path list() const { return m_dir.path() / "mirrorlist"; }

    // Takes the path instead of calling list(), because the full file system test keeps its list
    // on a mount of its own.
    fixture::System build(const fs::path& list_path)
    {
        return fixture::SystemBuilder().setting("mirrorlist", quoted(list_path.string())).build();
    }

    fixture::TempDir m_dir{"larkspur-write-mirrorlist"};
};

// The files of a directory with their contents.
std::string snapshot(const fs::path& dir)
{
    // Names go in along with contents, so a new .bak or a leftover temporary file changes the
    // result just as an edit does. The directory order is unspecified, which is enough here
    // because two snapshots are compared only for a directory that should not have changed.
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir))
        text += entry.path().filename().string() + ":\n" + fixture::read_file(entry.path()) + "\n";
    return text;
}

TEST_F(WriteMirrorlist, WritesTheShownTextAndKeepsTheOldFile)
{
    // The owner and mode set below differ from what a newly created file of this process would
    // normally get, so finding them on both files later shows they were carried over. Giving a
    // file to another user needs privilege; without it the ASSERT ends the test here.
    fixture::write_file(list(), k_old_list);
    ASSERT_EQ(::chown(list().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(list().c_str(), 0640), 0);
    const auto system = build(list());

    const auto preview = fixture::run_backend(system, {"preflight-write-mirrorlist", k_servers});
    ASSERT_EQ(preview.exit_code, 0) << preview.err;
    const auto document = fixture::parse_object(preview.out);
    // Comparing the keys as a list checks their order as well, since a Boost.JSON object iterates
    // its members in insertion order.
    std::vector<std::string> keys;
    for (const auto& member : document)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "text", "plan"}));
    EXPECT_EQ(fixture::text_of(document.at("path")), list().string());
    const std::string text(document.at("text").as_string());
    // Only the start and the end are compared, as the part between them holds the time of the run.
    EXPECT_TRUE(text.starts_with("# Written by larkspur-backend write-mirrorlist on ")) << text;
    EXPECT_TRUE(text.ends_with(" (UTC)\n\nServer = https://a.example/archlinux/$repo/os/$arch\n"
                               "Server = http://b.example/$repo/os/$arch\n"))
        << text;
    EXPECT_EQ(fixture::read_file(list()), k_old_list) << "a preflight changes nothing";

    // The plan from the preflight goes back as the last operand, which ties this write to the text
    // that was shown.
    const auto run = fixture::run_backend(
        system, {"write-mirrorlist", k_servers, std::string(document.at("plan").as_string())});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto lines = fixture::stream_of(run.out);
    EXPECT_EQ(fixture::text_of(fixture::complete_of(lines).at("message")),
              "wrote 2 servers to " + list().string());
    EXPECT_EQ(fixture::log_messages(lines),
              (std::vector<std::string>{"kept the old mirror list as " + list().string() + ".bak",
                                        "wrote " + list().string()}));
    // The comparison is byte for byte, so the header line that ends in "(UTC)" has to be the same
    // in the preview and in the file.
    EXPECT_EQ(fixture::read_file(list()), text);
    EXPECT_EQ(fixture::read_file(list().string() + ".bak"), k_old_list);
    // The backup has to carry the old owner and mode as well as the new file.
    for (const auto& file : {list().string(), list().string() + ".bak"}) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534U) << file;
        // st_mode also holds the file type; the mask keeps the permission, setuid, setgid and
        // sticky bits, so 0100640 becomes 0640.
        EXPECT_EQ(status.st_mode & 07777, 0640U) << file;
    }
    // The lock belongs to the run and has to be gone once it ends.
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
    // No temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 2);

    // Reading the new file back through another command shows that the header is not taken for a
    // server and that both entries count as enabled.
    const auto listed = fixture::run_backend(system, {"list-mirrors"});
    EXPECT_EQ(listed.out,
              R"({"mirrors":[{"url":"https://a.example/archlinux/$repo/os/$arch","enabled":true,)"
              R"("comment":null},{"url":"http://b.example/$repo/os/$arch","enabled":true,)"
              R"("comment":null}],"enabled_count":2})"
              "\n");
}

TEST_F(WriteMirrorlist, AStalePlanOrAHeldLockChangesNothing)
{
    fixture::write_file(list(), k_old_list);
    const auto system = build(list());
    // This is a real plan from the program itself, but for another server, so the refusal below
    // comes from the mismatch and not from a malformed operand.
    const auto other =
        fixture::parse_object(fixture::run_backend(system, {"preflight-write-mirrorlist",
                                                            "https://c.example/$repo/os/$arch"})
                                  .out);
    // Taken once and compared after both refusals, so that neither of them may leave a .bak or a
    // temporary file behind.
    const auto before = snapshot(m_dir.path());

    auto run = fixture::run_backend(
        system, {"write-mirrorlist", k_servers, std::string(other.at("plan").as_string())});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(fixture::complete_of(fixture::stream_of(run.out)).at("message"),
              "the transaction changed since its preflight");
    EXPECT_EQ(snapshot(m_dir.path()), before);

    // An empty file is enough, as the lock counts by its existence. The write below passes no
    // plan, so a plan mismatch cannot be what stops it.
    fixture::write_file(system.db_path() / "db.lck", "");
    run = fixture::run_backend(system, {"write-mirrorlist", k_servers});
    EXPECT_EQ(run.exit_code, 1);
    const std::string message(
        fixture::complete_of(fixture::stream_of(run.out)).at("message").as_string());
    EXPECT_NE(message.find("lock"), std::string::npos) << message;
    EXPECT_EQ(snapshot(m_dir.path()), before);
    EXPECT_TRUE(fs::exists(system.db_path() / "db.lck")) << "another run's lock stays";
}

// A libcrypto whose configuration loads no provider with SHA-256 (only the base one): the plan
// cannot be made, which is an error, never a plan of made-up bytes, and nothing is written.
TEST_F(WriteMirrorlist, WithoutSha256ThereIsNoPlanAndNothingIsWritten)
{
    fixture::write_file(list(), k_old_list);
    const auto system = build(list());
    const fs::path openssl_conf = m_dir.path() / "openssl.cnf";
    fixture::write_file(openssl_conf, "openssl_conf = openssl_init\n"
                                      "[openssl_init]\nproviders = provider_sect\n"
                                      "[provider_sect]\nbase = base_sect\n"
                                      "[base_sect]\nactivate = 1\n");
    // Taken after openssl.cnf is written, because that file lies in the same directory and would
    // otherwise count as a change.
    const auto before = snapshot(m_dir.path());
    // Starts the program through run_process so that OPENSSL_CONF can be set for the child; the
    // settings path then has to be passed by hand as LARKSPUR_CONFIG.
    const auto run = [&](const std::vector<std::string>& operands) {
        std::vector<std::string> argv{LARKSPUR_BACKEND_PATH};
        argv.insert(argv.end(), operands.begin(), operands.end());
        return fixture::run_process(
            argv,
            {{"LARKSPUR_CONFIG", system.settings_file().string()},
             {"OPENSSL_CONF", openssl_conf.string()},
             {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
    };

    const auto preview = run({"preflight-write-mirrorlist", k_servers});
    // The preflight reports failure as a single JSON object, while write-mirrorlist reports the
    // same text in the closing message of its stream.
    EXPECT_EQ(preview.exit_code, 1);
    EXPECT_EQ(preview.out, R"({"error":"computing the plan: SHA-256 is not available"})"
                           "\n");
    // Sixty-four characters are the length of a SHA-256 digest in hex, 32 bytes at two digits
    // each. The expected message is still the missing digest, not a stale plan.
    const auto written = run({"write-mirrorlist", k_servers, std::string(64, 'a')});
    EXPECT_EQ(written.exit_code, 1);
    EXPECT_EQ(fixture::complete_of(fixture::stream_of(written.out)).at("message"),
              "computing the plan: SHA-256 is not available");
    EXPECT_EQ(snapshot(m_dir.path()), before);
}

TEST_F(WriteMirrorlist, AFullFileSystemLeavesTheOldFileWhole)
{
    const fs::path mount_point = m_dir.path() / "small";
    fs::create_directory(mount_point);
    // Mounting needs privilege, so the test skips itself where that is refused. The size of 16k is
    // room for four of the 4096-byte blocks written below.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path small_list = mount_point / "mirrorlist";
    // The old list goes in before the filling starts, so it is whole when the space runs out.
    fixture::write_file(small_list, k_old_list);
    // Fill what is left, so that neither the backup nor the new file fits.
    std::string fill(4096, 'x');
    // The bound of 64 files, 256 KiB in all, ends the loop even if the size limit does not take
    // effect.
    for (int i = 0; ::access(mount_point.c_str(), W_OK) == 0 && i < 64; ++i) {
        const auto file = mount_point / ("fill" + std::to_string(i));
        FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr)
            break;
        // A short write is one sign of a full file system, but stdio may hold the data until the
        // close. fclose is therefore checked too, and stands first in the condition so that it
        // runs in either case.
        const bool full = std::fwrite(fill.data(), 1, fill.size(), out) < fill.size();
        if (std::fclose(out) != 0 || full)
            break;
    }
    const auto system = build(small_list);
    // Each entry is at least 48 characters, so 200 of them make more than 9600 bytes, over two
    // blocks of 4096. The new text cannot slip into a small remainder.
    std::string servers;
    for (int i = 0; i < 200; ++i)
        servers += (i == 0 ? "" : ",") + std::string("https://mirror") + std::to_string(i) +
                   ".example/archlinux/$repo/os/$arch";
    const auto run = fixture::run_backend(system, {"write-mirrorlist", servers});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const std::string message(
        fixture::complete_of(fixture::stream_of(run.out)).at("message").as_string());
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_EQ(fixture::read_file(small_list), k_old_list);
    // A leftover temporary file would show up as a name that begins with a dot.
    for (const auto& entry : fs::directory_iterator(mount_point))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    // The lock has to be released on the failure path as well.
    EXPECT_FALSE(fs::exists(system.db_path() / "db.lck"));
    ::umount(mount_point.c_str());
}

TEST_F(WriteMirrorlist, ServersOutsideThePatternAreUsageErrors)
{
    fixture::write_file(list(), k_old_list);
    const auto system = build(list());
    // Each pair is an operand and a part of the expected output. The search runs over the raw
    // JSON, so the real line break in one operand appears there as a backslash and an n. An empty
    // operand means no server at all, while two commas in a row make an empty entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no server given"},
        {"ftp://a.example/$repo/os/$arch", "invalid server 'ftp://a.example/$repo/os/$arch': not "
                                           "an http or https URL"},
        {"https://a.example/$repo/os", "invalid server 'https://a.example/$repo/os': no $repo "
                                       "and $arch"},
        {"https:///$repo/os/$arch", "invalid server 'https:///$repo/os/$arch': no host"},
        {"https://a.example/$repo/os/$arch#x",
         "invalid server 'https://a.example/$repo/os/$arch#x': a '#', which the mirror list "
         "reads as a comment"},
        {"https://a.example/$repo/os/$arch\nServer = https://evil.example/$repo/os/$arch",
         "invalid server 'https://a.example/$repo/os/$arch\\nServer = "
         "https://evil.example/$repo/os/$arch': white space, a control character or a byte "
         "outside ASCII"},
        {"https://a.example/$repo/os/$arch,,https://b.example/$repo/os/$arch",
         "invalid server '': an empty entry"},
    };
    // Both commands have to refuse the same operands. Exit code 2 marks a usage error, apart from
    // the 1 of a write that was tried and failed.
    for (const auto& [servers, message] : cases)
        for (const char* word : {"preflight-write-mirrorlist", "write-mirrorlist"}) {
            const auto run = fixture::run_backend(system, {word, servers});
            EXPECT_EQ(run.exit_code, 2) << word << " " << servers;
            EXPECT_NE(run.out.find(message), std::string::npos)
                << word << " " << servers << ": " << run.out;
        }
    // Checked once after all fourteen runs, seven operands with two commands each: a single write
    // among them would show here or as a .bak.
    EXPECT_EQ(fixture::read_file(list()), k_old_list);
    EXPECT_FALSE(fs::exists(list().string() + ".bak"));
}

} // namespace
} // namespace larkspur
