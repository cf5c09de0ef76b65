// The Archive's index pages read as the hostile HTML they may be: only links that name a file of
// exactly the package asked for count, whatever else the page holds; and the addresses built
// from the setting and the parsed names.

#include "domain/package_archive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

const std::string k_directory = "https://archive.example/packages/h/hello/";

// One line per file: "FILENAME VERSION ARCH signed|unsigned URL".
std::vector<std::string> described(const std::vector<ArchiveFile>& files)
{
    std::vector<std::string> lines;
    for (const auto& file : files)
        lines.push_back(file.filename + " " + file.version + " " + file.arch + " " +
                        (file.is_signed ? "signed " : "unsigned ") + file.url);
    return lines;
}

std::vector<std::string> listed(const std::string& html,
                                const std::vector<std::string>& architectures = {"x86_64"})
{
    return described(parse_archive_listing(html, k_directory, "hello", architectures));
}

std::string page_of(const std::vector<std::string>& hrefs)
{
    std::string html = "<html><head><title>Index of /packages/h/hello/</title></head><body>"
                       "<h1>Index of /packages/h/hello/</h1><hr><pre>\n";
    for (const auto& href : hrefs)
        html += "<a href=\"" + href + "\">" + href + "</a>   01-Jan-2024 00:00   1234\n";
    return html + "</pre><hr></body></html>\n";
}

TEST(ArchiveListing, OnlyTheFilesOfThePackageCountNewestFirst)
{
    const auto html = page_of({
        "../",
        "hello-1.0-1-x86_64.pkg.tar.zst",
        "hello-1.0-1-x86_64.pkg.tar.zst.sig",
        "hello-2.0-1-any.pkg.tar.xz",
        // The epoch as nginx links it (after "./", so that it reads as no scheme), and escaped.
        "./hello-1:3.0-1-x86_64.pkg.tar.zst",
        "./hello-1:3.0-1-x86_64.pkg.tar.zst.sig",
        "hello-1%3A2.5-1-x86_64.pkg.tar.zst",
        "hello-1%3a2.5-1-x86_64.pkg.tar.zst.sig",
        // Another package whose name begins with this one's, and one this one's ends.
        "hello-extra-9-1-x86_64.pkg.tar.zst",
        "othello-9-1-x86_64.pkg.tar.zst",
        // Another architecture, another compression, a download in progress.
        "hello-9-1-aarch64.pkg.tar.zst",
        "hello-9-1-x86_64.pkg.tar.gz",
        "hello-9-1-x86_64.pkg.tar.zst.part",
        // Links that lead elsewhere.
        "javascript:alert('hello-9-1-x86_64.pkg.tar.zst')",
        "http://evil.example/hello-9-1-x86_64.pkg.tar.zst",
        "//evil.example/hello-9-1-x86_64.pkg.tar.zst",
        "/packages/h/hello/hello-9-1-x86_64.pkg.tar.zst",
        "../hello/hello-9-1-x86_64.pkg.tar.zst",
        "sub%2Fhello-9-1-x86_64.pkg.tar.zst",
        "..%5Chello-9-1-x86_64.pkg.tar.zst",
        "hello-9-1-x86_64.pkg.tar.zst?download",
        "hello-9-1-x86_64.pkg.tar.zst#top",
        // Broken or hostile escapes, and names makepkg never writes.
        "hello-9%zz-1-x86_64.pkg.tar.zst",
        "hello-9-1-x86_64.pkg.tar.zst%",
        "hello-9%00-1-x86_64.pkg.tar.zst",
        "hello-9%0A-1-x86_64.pkg.tar.zst",
        "hello-9-1-x86_64.PKG.TAR.ZST",
        "hello-9-x86_64.pkg.tar.zst",
        "hello-1:2:3-1-x86_64.pkg.tar.zst",
        // Listed twice: once.
        "hello-1.0-1-x86_64.pkg.tar.zst",
    });
    EXPECT_EQ(listed(html), (std::vector<std::string>{
                                "hello-1:3.0-1-x86_64.pkg.tar.zst 1:3.0-1 x86_64 signed " +
                                    k_directory + "hello-1:3.0-1-x86_64.pkg.tar.zst",
                                "hello-1:2.5-1-x86_64.pkg.tar.zst 1:2.5-1 x86_64 signed " +
                                    k_directory + "hello-1:2.5-1-x86_64.pkg.tar.zst",
                                "hello-2.0-1-any.pkg.tar.xz 2.0-1 any unsigned " + k_directory +
                                    "hello-2.0-1-any.pkg.tar.xz",
                                "hello-1.0-1-x86_64.pkg.tar.zst 1.0-1 x86_64 signed " +
                                    k_directory + "hello-1.0-1-x86_64.pkg.tar.zst",
                            }));
    // The names another machine's pacman.conf gives.
    EXPECT_EQ(listed(html, {"aarch64"}), (std::vector<std::string>{
                                             "hello-9-1-aarch64.pkg.tar.zst 9-1 aarch64 unsigned " +
                                                 k_directory + "hello-9-1-aarch64.pkg.tar.zst",
                                             "hello-2.0-1-any.pkg.tar.xz 2.0-1 any unsigned " +
                                                 k_directory + "hello-2.0-1-any.pkg.tar.xz",
                                         }));
}

TEST(ArchiveListing, OneVersionInSeveralFilesPutsThePreferredFirst)
{
    const auto html = page_of({"hello-1-1-any.pkg.tar.zst", "hello-1-1-x86_64.pkg.tar.xz",
                               "hello-1-1-x86_64.pkg.tar.zst", "hello-1-1-any.pkg.tar.xz",
                               "hello-1-1-i686.pkg.tar.zst", "hello-1.0-1-any.pkg.tar.zst"});
    // pacman.conf's architectures in its order, then any; .zst before .xz. 1.0 is newer than 1
    // by libalpm's order.
    EXPECT_EQ(
        listed(html, {"i686", "x86_64"}),
        (std::vector<std::string>{
            "hello-1.0-1-any.pkg.tar.zst 1.0-1 any unsigned " + k_directory +
                "hello-1.0-1-any.pkg.tar.zst",
            "hello-1-1-i686.pkg.tar.zst 1-1 i686 unsigned " + k_directory +
                "hello-1-1-i686.pkg.tar.zst",
            "hello-1-1-x86_64.pkg.tar.zst 1-1 x86_64 unsigned " + k_directory +
                "hello-1-1-x86_64.pkg.tar.zst",
            "hello-1-1-x86_64.pkg.tar.xz 1-1 x86_64 unsigned " + k_directory +
                "hello-1-1-x86_64.pkg.tar.xz",
            "hello-1-1-any.pkg.tar.zst 1-1 any unsigned " + k_directory +
                "hello-1-1-any.pkg.tar.zst",
            "hello-1-1-any.pkg.tar.xz 1-1 any unsigned " + k_directory + "hello-1-1-any.pkg.tar.xz",
        }));
}

// What is no link of the page is no file of it, however it looks; broken HTML is read as a
// browser reads it.
TEST(ArchiveListing, OnlyLinksOfThePageCount)
{
    const std::string html =
        "<!DOCTYPE html><meta charset=\"UTF-16\"><body>"
        "hello-9-1-any.pkg.tar.zst"
        "<!-- <a href=\"hello-8-1-any.pkg.tar.zst\">old</a> -->"
        "<script>document.write('<a href=\"hello-7-1-any.pkg.tar.zst\">x</a>')</script>"
        "<img src=\"hello-6-1-any.pkg.tar.zst\">"
        "<link href=\"hello-5-1-any.pkg.tar.zst\">"
        "<a name=\"hello-4-1-any.pkg.tar.zst\">anchor</a>"
        "<A HREF='hello-3-1-any.pkg.tar.zst'>upper case</A>"
        "<a href=hello-2-1-any.pkg.tar.zst>unquoted"
        "<a href=\"hello-&#49;-1-any.pkg.tar.zst\">an entity</a>"
        "<a href=\"hello-0.5-1-any.pkg.tar.zst\"><b>never closed"
        "<table><tr><td><a href=\"hello-0.4-1-any.pkg.tar.zst\"></table>"
        "\xff\xfe garbage \x01\x02<a href=\"hello-0.3-1-any.pkg.tar.zst\">after it</a>";
    const auto files = parse_archive_listing(html, k_directory, "hello", {"x86_64"});
    std::vector<std::string> versions;
    for (const auto& file : files)
        versions.push_back(file.version);
    EXPECT_EQ(versions, (std::vector<std::string>{"3-1", "2-1", "1-1", "0.5-1", "0.4-1", "0.3-1"}));

    EXPECT_TRUE(parse_archive_listing("", k_directory, "hello", {"x86_64"}).empty());
    EXPECT_TRUE(parse_archive_listing("<a href=", k_directory, "hello", {"x86_64"}).empty());
    EXPECT_TRUE(
        parse_archive_listing(std::string(1 << 20, '<'), k_directory, "hello", {"x86_64"}).empty());
}

TEST(ArchiveListing, AddressesComeFromTheSettingAndTheParsedName)
{
    const struct {
        std::string setting;
        std::string name;
        std::string directory; // empty: refused
    } cases[] = {
        {"https://archive.archlinux.org/packages/", "linux",
         "https://archive.archlinux.org/packages/l/linux/"},
        {"http://127.0.0.1:8080/packages", "g++", "http://127.0.0.1:8080/packages/g/g++/"},
        {"https://archive.example/", "0ad", "https://archive.example/0/0ad/"},
        {"https://archive.example/a b/", "linux", ""},
        {"file:///srv/archive/", "linux", ""},
        {"ftp://archive.example/", "linux", ""},
        {"https:///packages/", "linux", ""},
        {"https://archive.example/?mirror=1", "linux", ""},
        {"https://archive.example/#top", "linux", ""},
        {"archive.example/packages/", "linux", ""},
        {"", "linux", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto directory = archive_directory_url(c.setting, c.name);
        if (c.directory.empty()) {
            ASSERT_FALSE(directory);
            EXPECT_EQ(directory.error().message,
                      "the Archive's address (archive_url) must be an http:// or https:// URL "
                      "without a query or fragment, not '" +
                          c.setting + "'");
        } else {
            ASSERT_TRUE(directory) << directory.error().message;
            EXPECT_EQ(*directory, c.directory);
        }
    }
    // What a path segment cannot hold is escaped; the epoch's colon and '+' can.
    EXPECT_EQ(archive_file_url("https://a.example/p/", "g++-1:2.0-1-x86_64.pkg.tar.zst"),
              "https://a.example/p/g++-1:2.0-1-x86_64.pkg.tar.zst");
    EXPECT_EQ(archive_file_url("https://a.example/p/", "x-1%2 #?<>\"\\^`{|}[]-1-any"),
              "https://a.example/p/x-1%252%20%23%3F%3C%3E%22%5C%5E%60%7B%7C%7D%5B%5D-1-any");
    // A name listed with such characters gets its escaped address.
    const auto files = parse_archive_listing(page_of({"hello-1%25%5B2%5D-1-any.pkg.tar.zst"}),
                                             k_directory, "hello", {"x86_64"});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().version, "1%[2]-1");
    EXPECT_EQ(files.front().url, k_directory + "hello-1%25%5B2%5D-1-any.pkg.tar.zst");
}

} // namespace
} // namespace larkspur
