// The example replies of docs/protocol.md that the demo system gives are the program's real
// replies. docs/protocol.md marks them (its introduction says how): a fenced reply after
// `<!-- demo: WORD OPERAND... -->`, and the rows of a table after `<!-- demo: table -->`.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// Where docs/protocol.md says the demo system was written.
const std::string k_documented_dir = "/tmp/protodemo";

// The words of a command line as sh splits it: bare words and '...' quotes, nothing else.
std::optional<std::vector<std::string>> shell_words(std::string_view text)
{
    std::vector<std::string> words;
    // Unset means no word has begun, which is not the same as an empty one: `''` sets it to "" and
    // so yields an empty operand, while a run of spaces yields nothing.
    std::optional<std::string> word;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ') {
            if (word)
                words.push_back(*word);
            word.reset();
        } else if (c == '\'') {
            const auto end = text.find('\'', i + 1);
            // A quote left open has no reading as a command line, so the whole text is refused and
            // not just its last word.
            if (end == std::string_view::npos)
                return std::nullopt;
            // A quoted part joins whatever touches it, as in sh: in `a'b c'd` the word grows from
            // "a" to "ab c" to "ab cd".
            word = word.value_or("") + std::string(text.substr(i + 1, end - i - 1));
            // Leaves `i` on the closing quote, which the loop's increment then steps past.
            i = end;
        } else if (std::string_view("\"$`\\<>|;&()*?").find(c) != std::string_view::npos) {
            // sh would give these characters a meaning that this splitter does not reproduce. Only
            // unquoted ones get here, since a quoted part is consumed whole above: `'linux-*'`
            // passes, a bare `linux-*` does not.
            return std::nullopt;
        } else {
            word = word.value_or("") + c;
        }
    }
    if (word)
        words.push_back(*word);
    return words;
}

// One documented call and the reply it must give. `argv` leaves out the program's name. A fenced
// block never sets `exit_code`, so its command has to exit with 0; a table row takes the code from
// its third cell.
struct Example {
    std::size_t line; // of the marker, counted from 1
    std::vector<std::string> argv;
    std::string kind; // "json" or "text"
    std::string reply;
    int exit_code = 0;
    bool message_only = false; // the table gives the error message, not the whole line
};

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return "";
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Every line, empty ones included, without its line feed.
std::vector<std::string> all_lines(const std::string& text)
{
    // Empty lines are kept so that an index plus one is the line's number in the document.
    // "a\n\nb" gives "a", "" and "b"; a final line feed adds no further line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty, as an empty string is found at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The cells of a table row, "| a | b |"; a `|` inside a code span belongs to its cell.
std::vector<std::string> cells_of(std::string_view row)
{
    std::vector<std::string> cells;
    std::string cell;
    bool in_code = false;
    // Starts after the row's leading `|`. A cell is stored when the `|` that ends it is met, so
    // text after the last one is dropped.
    for (std::size_t i = 1; i < row.size(); ++i) {
        const char c = row[i];
        // The backtick also stays in the cell's text, where code_span() looks for it.
        if (c == '`')
            in_code = !in_code;
        if (c == '|' && !in_code) {
            cells.push_back(trimmed(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return cells;
}

// The text of a cell that is one code span, `like this`.
std::optional<std::string> code_span(const std::string& cell)
{
    // The second backtick must be the last character: a cell such as `a` or `b`, two spans with
    // text between them, is refused although it begins and ends with one.
    if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`' ||
        cell.find('`', 1) != cell.size() - 1)
        return std::nullopt;
    return cell.substr(1, cell.size() - 2);
}

// Turns the marked parts of the document into examples. A bad marker is reported as a test failure
// with its line number and the scan goes on, so the remaining examples are still collected.
class Document {
public:
    explicit Document(const std::string& text) : m_lines(all_lines(text)) {}

    std::vector<Example> examples()
    {
        std::vector<Example> found;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            const std::string& line = m_lines[i];
            if (!line.starts_with("<!-- demo:"))
                continue;
            if (!line.ends_with(" -->")) {
                ADD_FAILURE() << "line " << i + 1 << ": a marker ends with ' -->'";
                continue;
            }
            // 10 and 4 are the lengths of `<!-- demo:` and ` -->`. For `<!-- demo: help -->`, 19
            // characters, this takes the 5 characters " help"; shell_words() ignores the leading
            // space.
            const std::string command = line.substr(10, line.size() - 10 - 4);
            if (trimmed(command) == "table")
                table_examples(i, found);
            else
                block_example(i, command, found);
        }
        return found;
    }

private:
    void block_example(std::size_t marker, const std::string& command, std::vector<Example>& found)
    {
        const auto words = shell_words(command);
        const std::size_t fence = marker + 1;
        // The bound is tested before the line is read: a marker may be the document's last line.
        if (!words || fence >= m_lines.size() ||
            (m_lines[fence] != "```json" && m_lines[fence] != "```text")) {
            ADD_FAILURE() << "line " << marker + 1
                          << ": a marker names a command (plain words and '...') and is followed "
                             "by a ```json or ```text block";
            return;
        }
        Example example{.line = marker + 1, .argv = *words, .kind = m_lines[fence].substr(3)};
        std::size_t end = fence + 1;
        // Each line gets its line feed back, because a text reply is compared with the output
        // character by character.
        for (; end < m_lines.size() && m_lines[end] != "```"; ++end)
            example.reply += m_lines[end] + "\n";
        found.push_back(std::move(example));
    }

    // Rows | `larkspur-backend WORD...` | `REPLY` | EXIT |; rows with another invocation (an
    // environment, a redirection, a note) are not the demo system's plain reply and are passed.
    void table_examples(std::size_t marker, std::vector<Example>& found)
    {
        std::size_t rows = 0;
        // The table must start on the line right after the marker and ends at the first line
        // without a leading `|`. Heading and separator rows drop out below, their first cells not
        // being code spans that name the program.
        for (std::size_t i = marker + 1; i < m_lines.size() && m_lines[i].starts_with("|"); ++i) {
            const auto cells = cells_of(m_lines[i]);
            if (cells.size() != 3)
                continue;
            const auto invocation = code_span(cells[0]);
            const auto reply = code_span(cells[1]);
            if (!invocation || !reply || !invocation->starts_with("larkspur-backend"))
                continue;
            auto words = shell_words(*invocation);
            if (!words)
                continue;
            words->erase(words->begin());
            // The third cell must begin with a number, or std::stoi throws. A reply that does not
            // open with `{` is taken as the bare error message.
            found.push_back({.line = i + 1,
                             .argv = *words,
                             .kind = "json",
                             .reply = *reply,
                             .exit_code = std::stoi(cells[2]),
                             .message_only = !reply->starts_with("{")});
            ++rows;
        }
        // Without this, a table whose rows were all passed over would go unchecked unnoticed.
        if (rows == 0)
            ADD_FAILURE() << "line " << marker + 1 << ": a table marker before no demo row";
    }

    std::vector<std::string> m_lines;
};

// The message of an error document or of a failed complete line.
std::string message_of(const std::string& reply)
{
    // Only the last line is parsed, so a command may print other lines before its final one.
    const auto lines = fixture::lines_of(reply);
    if (lines.empty())
        return "";
    const auto object = fixture::parse_object(lines.back());
    if (const auto* error = object.if_contains("error"))
        return std::string(error->as_string());
    if (const auto* message = object.if_contains("message"); message && message->is_string())
        return std::string(message->as_string());
    return "";
}

std::string compact(const std::string& json)
{
    // Parsing and writing again removes differences in white space only: the order of an object's
    // members is kept and must match the document's.
    return boost::json::serialize(boost::json::parse(json));
}

std::string described(const Example& example)
{
    std::string text =
        "docs/protocol.md line " + std::to_string(example.line) + ": larkspur-backend";
    for (const auto& word : example.argv)
        text += " '" + word + "'";
    return text;
}

TEST(ProtocolExamples, DemoRepliesAreTheProgramsReplies)
{
    Document document(fixture::read_file(fs::path(LARKSPUR_SOURCE_DIR) / "docs/protocol.md"));
    const auto examples = document.examples();
    // Otherwise a document in which no marker is recognised would pass without running anything.
    ASSERT_FALSE(examples.empty());
    for (const auto& example : examples) {
        SCOPED_TRACE(described(example));
        // Each its own system: a changing command changes only its own.
        const fixture::TempDir work("larkspur-doc");
        const fs::path dir = work.path() / "protodemo";
        const auto made =
            fixture::run_process({LARKSPUR_BUILD_DIR "/larkspur-demo-system", dir.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::vector<std::string> argv{LARKSPUR_BACKEND_PATH};
        argv.insert(argv.end(), example.argv.begin(), example.argv.end());
        const auto run = fixture::run_process(
            argv,
            {{"LARKSPUR_CONFIG", (dir / "etc/larkspur-backend/settings.json").string()},
             {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
        // The temporary directory differs from run to run, so its path in the output is turned
        // into the documented one before any comparison.
        const std::string out = replace_all(run.out, dir.string(), k_documented_dir);
        EXPECT_EQ(run.exit_code, example.exit_code) << run.err;
        // Must come first: table rows have the kind "json" too, and a bare message would not parse
        // as JSON.
        if (example.message_only)
            EXPECT_EQ(message_of(out), example.reply);
        else if (example.kind == "text")
            EXPECT_EQ(out, example.reply);
        else if (fixture::lines_of(out).size() != 1)
            ADD_FAILURE() << "not one document:\n" << out;
        else
            EXPECT_EQ(compact(out), compact(example.reply));
    }
}

TEST(ProtocolExamples, CommandLinesSplitAsShDoes)
{
    // The `''` has to survive as an empty fourth word, or "dependency" would move into its place.
    EXPECT_EQ(shell_words("list-installed 0 2 '' dependency"),
              (std::vector<std::string>{"list-installed", "0", "2", "", "dependency"}));
    EXPECT_EQ(shell_words("add-ignored 'linux-*' a'b c'd"),
              (std::vector<std::string>{"add-ignored", "linux-*", "ab cd"}));
    EXPECT_EQ(shell_words("search \"$(printf a)\""), std::nullopt);
    EXPECT_EQ(shell_words("list-installed > /dev/full"), std::nullopt);
}

} // namespace
} // namespace larkspur
