/*
 * Talks to the AUR's RPC and unpacks its package snapshots. Searches and info queries build a URL,
 * fetch it through an on-disk copy that is revalidated with the server, and turn the JSON reply
 * into packages, with a warning for each row that cannot be read. Snapshots are fetched without a
 * copy and unpacked in two passes over the same bytes: the first checks each entry and the totals,
 * the second writes below an open directory descriptor. Both passes take their target paths from
 * the same function, so the rules for names and file types hold in each.
 */
#include "domain/aur.hpp"

#include "core/file_io.hpp"
#include "core/http.hpp"
#include "records/cached_document.hpp"
#include "records/index.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspur {

namespace {

namespace fs = std::filesystem;

// Both the check of a field and the text that lists the fields read this table, so a new field is
// added here alone.
constexpr std::string_view k_search_fields[] = {
    "name-desc",  "name",         "maintainer", "depends",      "makedepends",
    "optdepends", "checkdepends", "provides",   "conflicts",    "replaces",
    "groups",     "submitter",    "keywords",   "comaintainers"};

// A reply or a snapshot larger than this is no answer of the AUR's.
constexpr std::size_t k_max_aur_reply_bytes = std::size_t{16} << 20;
// The message in entry_place spells this limit out as 16 MiB, so the two change together.
constexpr std::int64_t k_max_snapshot_file_bytes = std::int64_t{16} << 20;
// What a snapshot may unpack to in all: build files, not sources.
constexpr std::int64_t k_max_snapshot_total_bytes = std::int64_t{64} << 20;
// Folders and empty files add nothing to the byte total, so their number needs a bound of its own.
constexpr std::size_t k_max_snapshot_entries = 10000;

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes. "c++" gives
// "c%2B%2B": 0x2B splits into 2 and 11, and k_hex[11] is 'B'. The cast to unsigned matters because
// a negative char would index outside k_hex.
std::string percent_encoded(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += k_hex[byte >> 4];
            out += k_hex[byte & 15];
        }
    }
    return out;
}

// Trailing slashes go first, so that a base written with or without them gives the same URL. The
// query is already begun, so callers add their parameters with '&'.
std::string rpc_base(std::string_view base)
{
    std::string url(base);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + "/rpc?v=5";
}

// One member of a result, read into the field it belongs to. A missing member is an error only
// for the fields the RPC always gives.
struct ResultReader {
    const boost::json::object& row;
    // Holds the first fault only. Reading goes on after it, and an empty string at the end means
    // that the row was good.
    std::string fault;

    // A JSON null counts as missing: both give a null pointer, and both are a fault only when the
    // member is required.
    const boost::json::value* member(std::string_view key, bool required)
    {
        const auto* value = row.if_contains(key);
        if ((value == nullptr || value->is_null()) && required && fault.empty())
            fault = "no " + std::string(key);
        return value == nullptr || value->is_null() ? nullptr : value;
    }
    void wrong(std::string_view key)
    {
        if (fault.empty())
            fault = std::string(key) + " of the wrong type";
    }
    void read(std::string_view key, std::string& out)
    {
        if (const auto* value = member(key, true))
            value->is_string() ? void(out = value->as_string()) : wrong(key);
    }
    void read(std::string_view key, std::optional<std::string>& out)
    {
        if (const auto* value = member(key, false))
            value->is_string() ? void(out = std::string(value->as_string())) : wrong(key);
    }
    // Takes integers only: a number written as 1.0 is parsed as a double and counts as the wrong
    // type.
    void read(std::string_view key, std::int64_t& out)
    {
        if (const auto* value = member(key, true))
            value->is_int64() ? void(out = value->as_int64()) : wrong(key);
    }
    void read(std::string_view key, std::optional<std::int64_t>& out)
    {
        if (const auto* value = member(key, false))
            value->is_int64() ? void(out = value->as_int64()) : wrong(key);
    }
    // Unlike the integer fields, this accepts every JSON number, so a value written as 0 is
    // converted too.
    void read(std::string_view key, double& out)
    {
        if (const auto* value = member(key, true))
            value->is_number() ? void(out = value->to_number<double>()) : wrong(key);
    }
    // A missing list leaves `out` as it was. Items before one of the wrong type stay in `out`,
    // which does no harm because package_of drops the whole row on a fault.
    void read(std::string_view key, std::vector<std::string>& out)
    {
        const auto* value = member(key, false);
        if (value == nullptr)
            return;
        if (!value->is_array())
            return wrong(key);
        for (const auto& item : value->as_array()) {
            if (!item.is_string())
                return wrong(key);
            out.emplace_back(item.as_string());
        }
    }
};

// Gives the package only if no member was at fault; otherwise `fault` says what was wrong first,
// in the order of the reads below. On success `fault` is left untouched.
std::optional<AurPackageDetails> package_of(const boost::json::object& row, std::string& fault)
{
    AurPackageDetails package;
    ResultReader reader{row, {}};
    reader.read("ID", package.id);
    reader.read("Name", package.name);
    reader.read("PackageBaseID", package.package_base_id);
    reader.read("PackageBase", package.package_base);
    reader.read("Maintainer", package.maintainer);
    reader.read("Version", package.version);
    reader.read("Description", package.description);
    reader.read("URL", package.url);
    reader.read("URLPath", package.url_path);
    reader.read("NumVotes", package.num_votes);
    reader.read("Popularity", package.popularity);
    reader.read("OutOfDate", package.out_of_date);
    reader.read("FirstSubmitted", package.first_submitted);
    reader.read("LastModified", package.last_modified);
    reader.read("Submitter", package.submitter);
    reader.read("Depends", package.depends);
    reader.read("MakeDepends", package.make_depends);
    reader.read("CheckDepends", package.check_depends);
    reader.read("OptDepends", package.opt_depends);
    reader.read("Conflicts", package.conflicts);
    reader.read("Provides", package.provides);
    reader.read("Replaces", package.replaces);
    reader.read("Groups", package.groups);
    reader.read("License", package.license);
    reader.read("Keywords", package.keywords);
    reader.read("CoMaintainers", package.co_maintainers);
    if (!reader.fault.empty()) {
        fault = std::move(reader.fault);
        return std::nullopt;
    }
    return package;
}

// A failed request to the AUR: its rate limit by name, the rest with the address in front.
Error aur_failure(const Settings& settings, Error error)
{
    // Compares the whole message, so this case depends on the exact wording of the HTTP code's
    // error.
    if (error.message == "HTTP status 429")
        return Error::failure("the AUR's rate limit was reached");
    return std::move(error).with_context("asking the AUR at '" + settings.aur_url + "'");
}

// A reply of the AUR, through the copy of the query index's directory: a copy's validators go
// out with the request, and a 304 answers from the copy, so that asking again costs no reply.
Result<std::string> aur_get(const Settings& settings, const std::string& url)
{
    // Without a directory the file name stays empty, and no copy is looked for.
    const auto directory = trusted_query_index_directory().path;
    const auto file =
        directory.empty() ? std::filesystem::path() : cached_document_file(directory, url, ".aur");
    std::optional<CachedDocument> cached;
    // A copy that cannot be read is no error: the request then goes out without validators and
    // brings a full reply.
    if (!file.empty())
        if (auto copy = read_cached_document(file, url, k_max_aur_reply_bytes))
            cached = std::move(*copy);
    auto reply = http_get_conditional({.url = url,
                                       .timeout_seconds = settings.http_timeout_seconds,
                                       .max_body_bytes = k_max_aur_reply_bytes},
                                      cached ? cached->validators : HttpValidators{});
    if (!reply)
        return std::unexpected(aur_failure(settings, std::move(reply.error())));
    // A 304 answers a conditional request, and validators are sent only when there is a copy, so
    // `cached` holds a value here.
    if (reply->not_modified)
        return std::string(cached->body);
    // A reply with neither an ETag nor a Last-Modified could not be revalidated later, so it is
    // not worth storing.
    if (!reply->validators.etag.empty() || !reply->validators.last_modified.empty())
        write_cached_document(
            file, url,
            {.validators = reply->validators, .fetched = now_timestamp(), .body = reply->body});
    return std::move(reply->body);
}

// Frees the reader on each early return of the functions that hold one.
struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

// libarchive reads from `bytes` in place, so they must stay alive and unchanged as long as the
// reader is used. Gzip and tar are the only filter and format enabled, so other compressions and
// archive formats are not recognised.
Result<ArchiveReader> open_snapshot(std::string_view bytes)
{
    ArchiveReader reader(archive_read_new());
    if (!reader)
        return fail("libarchive could not start");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail("not a tar.gz snapshot: " + std::string(archive_error_string(reader.get())));
    return reader;
}

// Where an entry goes below `dir`, or why it may not: "" for the folder itself.
Result<std::string> entry_place(archive_entry* entry, std::string_view package_base)
{
    // An entry without a name is treated as an empty path, which has no first part and is refused
    // after the loop.
    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw != nullptr ? raw : "";
    if (path.starts_with('/'))
        return fail("an absolute path in the snapshot: " + path);
    std::string place;
    bool first = true;
    // Walks the parts between slashes, skipping empty ones and ".". The first real part must be
    // the package base and is dropped. For the base "foo", "./foo/sub/a.txt" gives "sub/a.txt" and
    // "foo/" gives "". With `<=` the loop also visits the empty part after a trailing slash, and
    // `start` then passes the size and ends it.
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part = std::string_view(path).substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        // Refused rather than resolved, even where the path would end up inside the folder again.
        if (part == "..")
            return fail("a path that leaves the directory in the snapshot: " + path);
        if (first) {
            if (part != package_base)
                return fail("a path outside the folder " + std::string(package_base) +
                            "/ in the snapshot: " + path);
            first = false;
            continue;
        }
        place += (place.empty() ? "" : "/") + std::string(part);
    }
    // No real part was found, as in "." or an empty path.
    if (first)
        return fail("a path outside the folder " + std::string(package_base) +
                    "/ in the snapshot: " + path);
    // The name is settled, now the type: only regular files and folders pass. A link could lead a
    // later entry, written through it, out of the target directory.
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK)
        return fail("a link in the snapshot: " + path);
    if (type != AE_IFREG && type != AE_IFDIR)
        return fail("a device or another special file in the snapshot: " + path);
    // The trailing slash is how write_entry and unpack_aur_snapshot tell a folder from a file.
    if (type == AE_IFDIR && !place.empty())
        return place + "/";
    // A regular file named just like the package base would leave no name to write it under.
    if (type == AE_IFREG && place.empty())
        return fail("a file in the place of the folder in the snapshot: " + path);
    if (type == AE_IFREG && archive_entry_size(entry) > k_max_snapshot_file_bytes)
        return fail("a file over 16 MiB in the snapshot: " + path);
    return place;
}

// Makes the folders of `place` below `dir_fd` that are not there yet.
Result<> make_parents(int dir_fd, const std::string& place)
{
    // Each slash ends one parent: "a/b/c.txt" makes "a", then "a/b", and leaves "c.txt" to the
    // caller. Parents come before children because mkdirat makes one level at a time. A folder
    // that exists already is fine, since several entries share their parents.
    for (auto slash = place.find('/'); slash != std::string::npos;
         slash = place.find('/', slash + 1)) {
        const std::string parent = place.substr(0, slash);
        if (::mkdirat(dir_fd, parent.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(errno_error("making '" + parent + "'", errno));
    }
    return {};
}

// Writes the data of the entry the reader stands on, so it must be called before the next header
// is read. `place` comes from entry_place and is relative to `dir_fd`.
Result<> write_entry(archive* reader, archive_entry* entry, int dir_fd, const std::string& place)
{
    // A folder ("sub/") is made as the parent of its own trailing slash.
    if (place.ends_with('/'))
        return make_parents(dir_fd, place);
    // An archive may list a file without listing its folder first.
    if (auto made = make_parents(dir_fd, place); !made)
        return made;
    // Of the archive's mode only the question whether anyone may execute the file is kept: 0700
    // becomes 0755 and 0640 becomes 0644. Set-user-ID and similar bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    // O_EXCL makes a path that is already there an error, so a file listed twice in the archive
    // fails instead of overwriting the first.
    const FileDescriptor fd(::openat(dir_fd, place.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_open())
        return std::unexpected(errno_error("creating '" + place + "'", errno));
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
        if (got < 0)
            return fail("reading '" + place +
                        "' from the snapshot: " + std::string(archive_error_string(reader)));
        // Zero marks the end of this entry's data, not of the archive.
        if (got == 0)
            break;
        if (auto written =
                write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(got)),
                          "writing '" + place + "'");
            !written)
            return written;
    }
    // The umask may have taken bits the archive's file should keep.
    if (::fchmod(fd.get(), mode) != 0)
        return std::unexpected(errno_error("setting the mode of '" + place + "'", errno));
    return {};
}

// Empties the directory but keeps the directory itself. Errors are ignored, because it runs after
// a failure that is reported in their place.
void remove_contents(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        fs::remove_all(entry.path(), ec);
}

} // namespace

// The match is exact, so case counts.
bool is_aur_search_field(std::string_view field)
{
    return std::ranges::find(k_search_fields, field) != std::end(k_search_fields);
}

std::string aur_search_fields_text()
{
    std::string text;
    for (const auto field : k_search_fields)
        text += (text.empty() ? "" : ", ") + std::string(field);
    return text;
}

// `expected` is the reply type that belongs to the request. A reply that is malformed as a whole
// is an error, while a bad row only adds a warning, so one odd package does not cost the others.
Result<AurResults> read_aur_reply(std::string_view body, std::string_view expected)
{
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(body, ec);
    const auto* reply = ec ? nullptr : parsed.if_object();
    if (reply == nullptr)
        return fail("the AUR's reply is no JSON object");
    const auto* type = reply->if_contains("type");
    // Checked before the expected type, so that the server's own message reaches the caller
    // instead of a complaint about the type.
    if (type != nullptr && type->is_string() && type->as_string() == "error") {
        const auto* error = reply->if_contains("error");
        return fail(error != nullptr && error->is_string() ? std::string(error->as_string())
                                                           : std::string("the AUR gave an error"));
    }
    if (type == nullptr || !type->is_string() || type->as_string() != expected)
        return fail("the AUR's reply is not of the type " + std::string(expected));
    const auto* results = reply->if_contains("results");
    if (results == nullptr || !results->is_array())
        return fail("the AUR's reply has no results list");
    AurResults out;
    for (const auto& value : results->as_array()) {
        // Stands for rows that are no objects; package_of replaces it with the fault of the row it
        // read.
        std::string fault = "not an object";
        const auto* row = value.if_object();
        auto package = row != nullptr ? package_of(*row, fault) : std::nullopt;
        if (package) {
            out.packages.push_back(std::move(*package));
            continue;
        }
        // The row failed, yet its name may still be readable and helps to find it.
        const auto* name = row != nullptr ? row->if_contains("Name") : nullptr;
        out.warnings.push_back("skipped an AUR result" +
                               (name != nullptr && name->is_string()
                                    ? " (" + std::string(name->as_string()) + ")"
                                    : std::string()) +
                               ": " + fault);
    }
    return out;
}

std::string aur_search_url(std::string_view base, std::string_view by, std::string_view arg)
{
    return rpc_base(base) + "&type=search&by=" + percent_encoded(by) +
           "&arg=" + percent_encoded(arg);
}

// Packs the names, in order, into as few URLs as that order allows. With a start of 40 bytes,
// parts of 20 and a limit of 90, two names fit (80) and the third would make 100, so it opens the
// next URL. Lengths are those after percent-encoding. No names give no URLs.
std::vector<std::string> aur_info_urls(std::string_view base, const std::vector<std::string>& names,
                                       std::size_t max_uri_bytes)
{
    const std::string start = rpc_base(base) + "&type=info";
    std::vector<std::string> urls;
    std::string url;
    for (const auto& name : names) {
        const std::string part = "&arg%5B%5D=" + percent_encoded(name);
        // The test for an empty URL means that a single name too long for the limit still gets a
        // URL of its own.
        if (!url.empty() && url.size() + part.size() > max_uri_bytes) {
            urls.push_back(std::move(url));
            // A moved-from string has no specified content, and the next test relies on it being
            // empty.
            url.clear();
        }
        if (url.empty())
            url = start;
        url += part;
    }
    if (!url.empty())
        urls.push_back(std::move(url));
    return urls;
}

Result<AurResults> search_aur(const Settings& settings, std::string_view by, std::string_view arg)
{
    auto body = aur_get(settings, aur_search_url(settings.aur_url, by, arg));
    if (!body)
        return std::unexpected(std::move(body.error()));
    return read_aur_reply(*body, "search");
}

// Asks once for each URL and joins the replies in that order. The first request or reply that
// fails ends the call, and what was gathered before it is dropped. An empty list of names asks
// nothing and gives an empty result.
Result<AurResults> aur_info(const Settings& settings, const std::vector<std::string>& names)
{
    AurResults all;
    for (const auto& url : aur_info_urls(settings.aur_url, names)) {
        auto body = aur_get(settings, url);
        if (!body)
            return std::unexpected(std::move(body.error()));
        // The RPC labels the reply to an info request "multiinfo", not "info".
        auto part = read_aur_reply(*body, "multiinfo");
        if (!part)
            return std::unexpected(std::move(part.error()));
        std::ranges::move(part->packages, std::back_inserter(all.packages));
        std::ranges::move(part->warnings, std::back_inserter(all.warnings));
    }
    return all;
}

Result<std::string> fetch_aur_snapshot(const Settings& settings, std::string_view url_path)
{
    // The path is put straight after the base, so without its leading slash it would run on from
    // the host name and could name another host.
    if (!url_path.starts_with('/'))
        return fail("the AUR gave no snapshot path of its own: '" + std::string(url_path) + "'");
    std::string base = settings.aur_url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // Not kept: a snapshot is fetched to be unpacked once.
    auto body = http_get({.url = base + std::string(url_path),
                          .timeout_seconds = settings.http_timeout_seconds,
                          .max_body_bytes = k_max_aur_reply_bytes});
    if (!body)
        return std::unexpected(aur_failure(settings, std::move(body.error())));
    return body;
}

// Returns the files written, relative to `dir` and in the archive's order; folders are made but
// not listed. `dir` must exist and hold nothing worth keeping, since a failure while writing
// empties it entirely.
Result<std::vector<std::string>>
unpack_aur_snapshot(std::string_view archive, std::string_view package_base, const fs::path& dir)
{
    // First every entry is checked, so that a refused archive writes nothing.
    {
        auto reader = open_snapshot(archive);
        if (!reader)
            return std::unexpected(std::move(reader.error()));
        archive_entry* entry = nullptr;
        std::size_t entries = 0;
        std::int64_t total = 0;
        int status = ARCHIVE_OK;
        while ((status = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
            // Counts before comparing: entry 10000 still passes and entry 10001 is refused.
            if (++entries > k_max_snapshot_entries)
                return fail("the snapshot has more than " + std::to_string(k_max_snapshot_entries) +
                            " entries");
            if (auto place = entry_place(entry, package_base); !place)
                return std::unexpected(std::move(place.error()));
            // Adds up the sizes the headers declare, before anything is written. Five files of 15
            // MiB each pass the limit for one file, but the fifth takes the total from 60 to 75
            // MiB and is refused.
            total += archive_entry_size(entry);
            if (total > k_max_snapshot_total_bytes)
                return fail("the snapshot unpacks to more than 64 MiB");
        }
        // The loop goes on only while the status is ARCHIVE_OK, so even a header libarchive merely
        // warns about ends it and is refused here.
        if (status != ARCHIVE_EOF)
            return fail("reading the snapshot: " +
                        std::string(archive_error_string(reader->get())));
    }
    // All writing is relative to this descriptor, so it stays with the same directory even if the
    // path is renamed meanwhile. O_NOFOLLOW refuses a `dir` that is itself a symbolic link.
    const FileDescriptor dir_fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.is_open())
        return std::unexpected(errno_error("opening '" + dir.string() + "'", errno));
    // A reader only moves forward and the first one stands at the end of the archive, so writing
    // needs a new one.
    auto reader = open_snapshot(archive);
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    std::vector<std::string> files;
    archive_entry* entry = nullptr;
    // Wrapped in a lambda so that each failure inside comes out at one place, where the
    // half-written files are removed.
    auto unpacked = [&]() -> Result<> {
        while (archive_read_next_header(reader->get(), &entry) == ARCHIVE_OK) {
            auto place = entry_place(entry, package_base);
            if (!place)
                return std::unexpected(std::move(place.error()));
            // The top folder itself: `dir` takes its place, so there is nothing to make.
            if (place->empty())
                continue;
            if (auto written = write_entry(reader->get(), entry, dir_fd.get(), *place); !written)
                return written;
            if (!place->ends_with('/'))
                files.push_back(*place);
        }
        return {};
    }();
    if (!unpacked) {
        remove_contents(dir);
        return std::unexpected(std::move(unpacked.error()));
    }
    return files;
}

} // namespace larkspur
