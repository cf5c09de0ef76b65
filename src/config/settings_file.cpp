#include "config/settings_file.hpp"

#include "core/file_io.hpp"
#include "core/http.hpp"
#include "core/json_read.hpp"

#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace larkspur {

namespace {

namespace fs = std::filesystem;

using Members = boost::describe::describe_members<Settings, boost::describe::mod_public>;

// A writer that holds the lock longer than this is stuck; waiting for it forever would hang the
// front end instead.
constexpr auto k_lock_wait = std::chrono::seconds(10);

Error failure_in(std::string_view context, std::string message)
{
    return Error::failure(std::move(message)).with_context(context);
}

std::string reading_context(const fs::path& path)
{
    return "reading settings file '" + path.string() + "'";
}

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> read_settings_text(const fs::path& path)
{
    auto text = read_file(path, k_max_settings_bytes);
    if (!text) {
        if (text.error() == ENOENT)
            return std::nullopt;
        return std::unexpected(failure_in(reading_context(path), error_text(text.error())));
    }
    return std::move(*text);
}

struct ParsedSettings {
    Settings config;
    boost::json::object document; // everything the file holds, unknown keys included
};

// A text that holds U+0000 is cut there by every C string it becomes (a path, the program run
// for pacman-key), so the file would mean something other than it says: refused, naming the key.
Result<> check_no_nul(const boost::json::object& document)
{
    const auto holds_nul = [](const boost::json::value& value) {
        const auto* text = value.if_string();
        return text != nullptr && std::string_view(*text).find('\0') != std::string_view::npos;
    };
    for (const auto& member : document) {
        bool found = holds_nul(member.value());
        if (const auto* array = member.value().if_array())
            found = std::ranges::any_of(*array, holds_nul);
        if (found)
            return fail("key '" + std::string(member.key()) +
                        "': a NUL character (\\u0000) is not allowed");
    }
    return {};
}

Result<ParsedSettings> parse_settings(const std::string& text, const fs::path& path)
{
    boost::system::error_code ec;
    boost::json::value document = boost::json::parse(text, ec);
    if (ec)
        return std::unexpected(failure_in(reading_context(path), "invalid JSON: " + ec.message()));
    if (!document.is_object())
        return std::unexpected(failure_in(reading_context(path), "expected a JSON object"));

    ParsedSettings parsed{.document = std::move(document.as_object())};
    if (auto checked = check_no_nul(parsed.document); !checked)
        return std::unexpected(std::move(checked.error()).with_context(reading_context(path)));
    // A key the file leaves out keeps its default.
    auto outcome = json::read_described(parsed.document, parsed.config, json::MissingKeys::allowed);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()).with_context(reading_context(path)));
    return parsed;
}

Result<ParsedSettings> read_settings(const fs::path& path)
{
    auto text = read_settings_text(path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (!*text)
        return ParsedSettings{};
    return parse_settings(**text, path);
}

void append_indented(std::string& out, const boost::json::value& value, std::size_t depth)
{
    const std::string indent((depth + 1) * 4, ' ');
    const std::string closing_indent(depth * 4, ' ');
    if (const auto* object = value.if_object(); object && !object->empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& member : *object) {
            out += first ? "" : ",\n";
            first = false;
            out += indent + boost::json::serialize(boost::json::string(member.key())) + ": ";
            append_indented(out, member.value(), depth + 1);
        }
        out += "\n" + closing_indent + "}";
    } else if (const auto* array = value.if_array(); array && !array->empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : *array) {
            out += first ? "" : ",\n";
            first = false;
            out += indent;
            append_indented(out, element, depth + 1);
        }
        out += "\n" + closing_indent + "]";
    } else {
        out += boost::json::serialize(value);
    }
}

// Holds off the signals that end a process by default while the temporary file exists, so that
// an interrupted change ends after the new file is in place rather than leaving one behind.
// The signals are caught, not blocked: a mask holds for the calling thread only, and a signal
// that reaches another thread of the process (a sanitizer's, a library's) would still end it.
// A caught signal is raised again, with its earlier disposition back, when the guard goes.
volatile std::sig_atomic_t g_deferred_signal = 0;

extern "C" void defer_signal(int signal)
{
    g_deferred_signal = signal;
}

class TerminationSignalsDeferred {
public:
    TerminationSignalsDeferred()
    {
        struct sigaction action {};
        action.sa_handler = defer_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < k_signals.size(); ++i)
            m_installed[i] = ::sigaction(k_signals[i], nullptr, &m_previous[i]) == 0 &&
                             m_previous[i].sa_handler != SIG_IGN &&
                             ::sigaction(k_signals[i], &action, nullptr) == 0;
    }
    TerminationSignalsDeferred(const TerminationSignalsDeferred&) = delete;
    TerminationSignalsDeferred& operator=(const TerminationSignalsDeferred&) = delete;
    ~TerminationSignalsDeferred()
    {
        for (std::size_t i = 0; i < k_signals.size(); ++i)
            if (m_installed[i])
                ::sigaction(k_signals[i], &m_previous[i], nullptr);
        const int signal = g_deferred_signal;
        g_deferred_signal = 0;
        if (signal != 0)
            ::raise(signal);
    }

private:
    static constexpr std::array<int, 4> k_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::array<struct sigaction, 4> m_previous{};
    std::array<bool, 4> m_installed{};
};

// The lock is taken on the directory rather than on the file: the rename replaces the file, and
// a process waiting on the old one would then read settings that are no longer there.
Result<FileDescriptor> lock_directory(const fs::path& directory)
{
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open())
        return std::unexpected(
            errno_error("opening directory '" + directory.string() + "'", errno));
    const auto deadline = std::chrono::steady_clock::now() + k_lock_wait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(
                errno_error("locking directory '" + directory.string() + "'", errno));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("another process has held the lock on '" + directory.string() +
                        "' for more than 10 seconds");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

// Gives the temporary file `existing`'s mode and owner, or 0644 (root:root for root) when the
// settings file is new.
Result<> copy_mode_and_owner(int fd, const std::optional<struct stat>& existing)
{
    struct stat created {};
    if (::fstat(fd, &created) != 0)
        return std::unexpected(errno_error("fstat", errno));
    const uid_t uid = existing ? existing->st_uid : (::geteuid() == 0 ? 0 : created.st_uid);
    const gid_t gid = existing ? existing->st_gid : (::geteuid() == 0 ? 0 : created.st_gid);
    if ((uid != created.st_uid || gid != created.st_gid) && ::fchown(fd, uid, gid) != 0)
        return std::unexpected(errno_error("keeping the owner", errno));
    // After the owner: a change of owner clears set-user-ID and set-group-ID bits.
    const mode_t mode = existing ? existing->st_mode & 07777 : 0644;
    if (::fchmod(fd, mode) != 0)
        return std::unexpected(errno_error("setting the mode", errno));
    return {};
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, flushing the file
// before and the directory after the rename, so that a crash leaves the old file or the new one.
Result<> replace_file(const fs::path& path, int directory_fd, const std::string& text)
{
    struct stat existing_stat {};
    std::optional<struct stat> existing;
    if (::stat(path.c_str(), &existing_stat) == 0)
        existing = existing_stat;
    else if (errno != ENOENT)
        return std::unexpected(errno_error("stat", errno));

    const TerminationSignalsDeferred signals_deferred;
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.is_open())
        return std::unexpected(errno_error(
            "creating a temporary file in '" + path.parent_path().string() + "'", errno));

    auto written = [&]() -> Result<> {
        if (auto copied = copy_mode_and_owner(fd.get(), existing); !copied)
            return copied;
        if (auto all = write_all(fd.get(), text, "write"); !all)
            return all;
        if (::fsync(fd.get()) != 0)
            return std::unexpected(errno_error("fsync", errno));
        if (!fd.close())
            return std::unexpected(errno_error("close", errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return std::unexpected(errno_error("rename", errno));
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (::fsync(directory_fd) != 0)
        return std::unexpected(errno_error("fsync of the directory", errno));
    return {};
}

// The ranges the commands can work with. A value outside them fails with the words the command
// using it gave when it checked the value itself, so the reply does not depend on where the
// check is made.
Result<> check_ranges(const Settings& settings)
{
    if (auto valid = check_http_timeout(settings.http_timeout_seconds); !valid)
        return valid;
    constexpr std::int64_t k_longest_wait_seconds = std::int64_t{365} * 24 * 3600;
    const std::pair<std::string_view, std::int64_t> waits[] = {
        {"keyring_watchdog_seconds", settings.keyring_watchdog_seconds},
        {"keyring_refresh_timeout_seconds", settings.keyring_refresh_timeout_seconds},
    };
    for (const auto& [key, value] : waits)
        if (value < 1 || value > k_longest_wait_seconds)
            return fail("setting '" + std::string(key) + "' must be between 1 and " +
                        std::to_string(k_longest_wait_seconds) + " seconds, not " +
                        std::to_string(value));
    constexpr std::int64_t k_longest_behind_hours = std::int64_t{24} * 365;
    if (settings.mirror_max_behind_hours < 1 ||
        settings.mirror_max_behind_hours > k_longest_behind_hours)
        return fail("setting 'mirror_max_behind_hours' must be between 1 and " +
                    std::to_string(k_longest_behind_hours) + " hours, not " +
                    std::to_string(settings.mirror_max_behind_hours));
    if (settings.query_index != "on" && settings.query_index != "off")
        return fail("setting 'query_index' must be \"on\" or \"off\", not \"" +
                    settings.query_index + "\"");
    return {};
}

// Where the value of one top-level member lies in the file's text.
struct MemberSpan {
    std::string key;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

std::size_t skip_space(std::string_view text, std::size_t at)
{
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// The end of the string that starts at `at` (its opening quote).
std::size_t skip_string(std::string_view text, std::size_t at)
{
    for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\')
            ++at;
    return std::min(at + 1, text.size());
}

std::size_t skip_value(std::string_view text, std::size_t at)
{
    if (at < text.size() && text[at] == '"')
        return skip_string(text, at);
    if (at < text.size() && (text[at] == '{' || text[at] == '[')) {
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skip_string(text, at);
                continue;
            }
            ++at;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                break;
        }
        return at;
    }
    while (at < text.size() &&
           std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos)
        ++at;
    return at;
}

// The top-level members of `text`, a JSON object that has already been parsed, in file order,
// and where its closing brace is.
std::vector<MemberSpan> top_level_members(std::string_view text, std::size_t& closing)
{
    std::vector<MemberSpan> members;
    std::size_t at = skip_space(text, 0) + 1; // past '{'
    for (;;) {
        at = skip_space(text, at);
        if (at >= text.size() || text[at] == '}')
            break;
        const std::size_t key_end = skip_string(text, at);
        boost::system::error_code ec;
        const auto key = boost::json::parse(text.substr(at, key_end - at), ec);
        at = skip_space(text, skip_space(text, key_end) + 1); // past ':'
        MemberSpan member{.key = !ec && key.is_string() ? std::string(key.as_string()) : "",
                          .value_begin = at};
        at = skip_value(text, at);
        member.value_end = at;
        members.push_back(std::move(member));
        at = skip_space(text, at);
        if (at < text.size() && text[at] == ',')
            ++at;
    }
    closing = at;
    return members;
}

// The value's text for where it goes: on one line where the file had it on one line, else
// indented as the settings file is.
std::string value_text(const boost::json::value& value, bool one_line)
{
    if (one_line)
        return boost::json::serialize(value);
    std::string out;
    append_indented(out, value, 1);
    return out;
}

// `text` with the values of `changed` put in: a key the file has keeps its place and everything
// around it byte for byte (each occurrence, should the file name it twice); a key it lacks is
// added at the end.
std::string spliced_text(std::string text,
                         const std::vector<std::pair<std::string, boost::json::value>>& changed)
{
    std::size_t closing = 0;
    const auto members = top_level_members(text, closing);
    // From the end, so that the spans before stay where they are.
    for (auto member = members.rbegin(); member != members.rend(); ++member)
        for (const auto& [key, value] : changed)
            if (member->key == key) {
                const std::string_view old_value(text.data() + member->value_begin,
                                                 member->value_end - member->value_begin);
                text.replace(member->value_begin, old_value.size(),
                             value_text(value, old_value.find('\n') == std::string_view::npos));
            }
    std::string added;
    for (const auto& [key, value] : changed)
        if (std::ranges::none_of(members, [&](const MemberSpan& m) { return m.key == key; }))
            added += (members.empty() && added.empty() ? "\n    " : ",\n    ") +
                     boost::json::serialize(boost::json::string(key)) + ": " +
                     value_text(value, false);
    if (!added.empty()) {
        const std::size_t at = members.empty() ? closing : members.back().value_end;
        text.insert(at, added + (members.empty() ? "\n" : ""));
    }
    return text;
}

template <class T> bool equal_members(const Settings& left, const Settings& right, T member)
{
    return left.*member.pointer == right.*member.pointer;
}

} // namespace

bool Settings::add_ignored(std::string_view package)
{
    if (std::ranges::find(ignored_packages, package) != ignored_packages.end())
        return false;
    ignored_packages.emplace_back(package);
    return true;
}

bool Settings::remove_ignored(std::string_view package)
{
    const auto found = std::ranges::find(ignored_packages, package);
    if (found == ignored_packages.end())
        return false;
    ignored_packages.erase(found);
    return true;
}

std::filesystem::path settings_path()
{
    const char* path = std::getenv("LARKSPUR_CONFIG");
    if (path != nullptr && *path != '\0')
        return path;
    return k_default_settings_path;
}

Result<Settings> load_settings(const std::filesystem::path& path)
{
    auto parsed = read_settings(path);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    if (auto in_range = check_ranges(parsed->config); !in_range)
        return std::unexpected(std::move(in_range.error()));
    return std::move(parsed->config);
}

std::string indented_json(const boost::json::value& document)
{
    std::string out;
    append_indented(out, document, 0);
    out.push_back('\n');
    return out;
}

Result<Settings> update_settings(const std::filesystem::path& path,
                                 const std::function<void(Settings&)>& change)
{
    const std::string context = "writing settings file '" + path.string() + "'";
    // A settings file that is a symbolic link is replaced where the link points: the link stays.
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
        target = fs::canonical(path, ec);
        if (ec)
            return std::unexpected(
                failure_in(context, "following the symbolic link: " + ec.message()));
    }
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::create_directories(directory, ec);
    if (ec)
        return std::unexpected(failure_in(context, "creating directory '" + directory.string() +
                                                       "': " + ec.message()));

    auto lock = lock_directory(directory);
    if (!lock)
        return std::unexpected(std::move(lock.error()).with_context(context));

    auto text = read_settings_text(path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto parsed = *text ? parse_settings(**text, path) : Result<ParsedSettings>(ParsedSettings{});
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    Settings changed = parsed->config;
    change(changed);

    // Only the keys that changed are written, so that a key the file leaves out keeps following
    // the program's default; the rest of the file stays as its author wrote it.
    std::vector<std::pair<std::string, boost::json::value>> changes;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (equal_members(parsed->config, changed, member))
            return;
        changes.emplace_back(member.name, boost::json::value_from(changed.*member.pointer));
        parsed->document[member.name] = changes.back().second;
    });
    if (changes.empty())
        return changed;
    const std::string new_text =
        *text ? spliced_text(std::move(**text), changes) : indented_json(parsed->document);
    if (auto replaced = replace_file(target, lock->get(), new_text); !replaced)
        return std::unexpected(std::move(replaced.error()).with_context(context));
    return changed;
}

} // namespace larkspur
