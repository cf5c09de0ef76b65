// The translations of libalpm's callbacks, row by row, with constructed events, progress calls
// and questions; the packages they name come from a real handle on a fixture system.

#include "alpm/callbacks.hpp"

#include "alpm/packages_fixture_test.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

// log_event takes a va_list, which a test cannot write down, so this variadic wrapper builds one
// from its arguments. The level is a plain int because the rows also pass 0 and combined bits,
// which the cast turns into the enumeration's type.
events::Log log_of(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is held in a variable so that va_end still runs in the function that called
    // va_start, as the language requires.
    events::Log line = log_event(static_cast<alpm_loglevel_t>(level), format, args);
    va_end(args);
    return line;
}

// The same wrapper for the formatter alone. It hands on the optional, so a refused format
// (nullopt) stays distinct from a message that is merely empty.
std::optional<std::string> formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    auto message = format_log_message(format, args);
    va_end(args);
    return message;
}

// Every reader of libalpm's log lines (the stream's log lines, the errors a download collects)
// formats through this: a long line comes whole, not cut at a buffer's end.
TEST(LogTranslation, MessagesOfAnyLengthComeWhole)
{
    // 23 characters of prefix and 1200 of padding: the mirror alone is longer than 1024, so a cut
    // anywhere up to there would lose the ": 404" at the end.
    const std::string mirror = "https://mirror.example/" + std::string(1200, 'm');
    const std::string error = "failed retrieving file 'core.db' from " + mirror + " : 404\n";
    // The lengths sit on both sides of 512 and 1024, where the terminating null matters: 1023
    // characters just fit 1024 bytes, 1024 do not. Length 0 must give an engaged, empty string.
    for (const std::size_t length : {0, 1, 511, 512, 1023, 1024, 1025, 5000})
        EXPECT_EQ(formatted("%s", std::string(length, 'x').c_str()), std::string(length, 'x'))
            << length;
    // The newline is still there in the expected text: format_log_message does not trim, that is
    // left to log_event.
    EXPECT_EQ(
        formatted("failed retrieving file '%s' from %s : %d\n", "core.db", mirror.c_str(), 404),
        error);
    EXPECT_EQ(formatted(nullptr), std::nullopt);
}

TEST(LogTranslation, LevelWords)
{
    // The level is matched as a whole value, not bit by bit: error and warning together are
    // neither of the two words but "info", and so are 0 and all four bits (15).
    const std::pair<int, std::string> cases[] = {
        {ALPM_LOG_ERROR, "error"},
        {ALPM_LOG_WARNING, "warning"},
        {ALPM_LOG_DEBUG, "debug"},
        {ALPM_LOG_FUNCTION, "function"},
        {0, "info"},
        {ALPM_LOG_ERROR | ALPM_LOG_WARNING, "info"},
        {ALPM_LOG_WARNING | ALPM_LOG_DEBUG, "info"},
        {15, "info"},
    };
    for (const auto& [level, word] : cases)
        EXPECT_EQ(log_of(level, "x").level, word) << level;
}

TEST(LogTranslation, FormatsAndTrimsTheMessage)
{
    EXPECT_EQ(log_of(ALPM_LOG_WARNING, "  %s: %d files\n", "core", 3).message, "core: 3 files");
    // A message of white space alone still makes a line, with an empty text.
    EXPECT_EQ(log_of(ALPM_LOG_WARNING, " \t\n ").message, "");
    // Trimming touches the two ends only; the run of blanks inside the text survives.
    EXPECT_EQ(log_of(ALPM_LOG_WARNING, "inner  \t white space\n").message, "inner  \t white space");
    // Longer than the first formatting buffer.
    const std::string long_text(2000, 'x');
    EXPECT_EQ(log_of(ALPM_LOG_DEBUG, "%s\n", long_text.c_str()).message, long_text);
    EXPECT_EQ(
        event_to_json(log_of(ALPM_LOG_ERROR, "a \"quoted\" \\ line\twith\x01 control")),
        R"({"type":"log","level":"error","message":"a \"quoted\" \\ line\twith\u0001 control"})");
}

TEST(DownloadTranslation, EveryEventType)
{
    // A total of -1 has to reach the line as it is, neither dropped nor turned into 0.
    alpm_download_event_progress_t progress{.downloaded = 512, .total = -1};
    alpm_download_event_completed_t completed{.total = 2048, .result = 1};
    // The init and retry payloads, like the result of the completed one, hold non-zero values that
    // the expected lines do not show: those fields are not streamed.
    alpm_download_event_init_t init{.optional = 1};
    alpm_download_event_retry_t retry{.resume = 1};
    const std::pair<events::Download, std::string> cases[] = {
        {download_event("core.db", ALPM_DOWNLOAD_INIT, &init),
         R"({"type":"download","filename":"core.db","event":"init"})"},
        {download_event("core.db", ALPM_DOWNLOAD_PROGRESS, &progress),
         R"({"type":"download","filename":"core.db","event":"progress","downloaded":512,"total":-1})"},
        {download_event("core.db", ALPM_DOWNLOAD_RETRY, &retry),
         R"({"type":"download","filename":"core.db","event":"retry"})"},
        {download_event("core.db", ALPM_DOWNLOAD_COMPLETED, &completed),
         R"({"type":"download","filename":"core.db","event":"completed","total":2048})"},
    };
    for (const auto& [line, json] : cases)
        EXPECT_EQ(event_to_json(line), json);
}

TEST(ProgressTranslation, EveryKindAndTheNumbersUnchanged)
{
    const std::pair<alpm_progress_t, std::string> cases[] = {
        {ALPM_PROGRESS_ADD_START, "add"},
        {ALPM_PROGRESS_UPGRADE_START, "upgrade"},
        {ALPM_PROGRESS_DOWNGRADE_START, "downgrade"},
        {ALPM_PROGRESS_REINSTALL_START, "reinstall"},
        {ALPM_PROGRESS_REMOVE_START, "remove"},
        {ALPM_PROGRESS_CONFLICTS_START, "conflicts"},
        {ALPM_PROGRESS_DISKSPACE_START, "disk_space"},
        {ALPM_PROGRESS_INTEGRITY_START, "integrity"},
        {ALPM_PROGRESS_LOAD_START, "load"},
        {ALPM_PROGRESS_KEYRING_START, "keyring"},
    };
    for (const auto& [kind, word] : cases)
        EXPECT_EQ(progress_event(kind, "p", 1, 2, 1).operation, word);
    // The arguments end in howmany, then current, while the line has current first: 7, 3 must come
    // out as current 3 and total 7. The negative percentage is not clamped and the blanks around
    // the name are not trimmed.
    EXPECT_EQ(event_to_json(progress_event(ALPM_PROGRESS_UPGRADE_START, " glibc ", -5, 7, 3)),
              R"({"type":"progress","operation":"upgrade","package":" glibc ","percent":-5,)"
              R"("current":3,"total":7})");
    // Without a package the progress line has an empty string, where an event line has null.
    EXPECT_EQ(progress_event(ALPM_PROGRESS_LOAD_START, nullptr, 0, 0, 0).package, "");
}

TEST_F(Packages, EventTranslationEveryRowAndOtherForTheRest)
{
    // Passes just the member struct, viewed as the union. event_line may therefore read no more
    // than the type until it knows which struct it has, or it would read past the object.
    const auto line = [](const auto& event) {
        return event_to_json(event_line(reinterpret_cast<const alpm_event_t*>(&event)));
    };
    // An event with nothing but its type, for the rows that must not look at a payload.
    const auto simple = [&](alpm_event_type_t type) {
        return line(alpm_event_any_t{.type = type});
    };
    const std::pair<alpm_event_type_t, std::string> without_package[] = {
        {ALPM_EVENT_TRANSACTION_START, "transaction_start"},
        {ALPM_EVENT_TRANSACTION_DONE, "transaction_done"},
        {ALPM_EVENT_DB_RETRIEVE_START, "retrieve_start"},
        {ALPM_EVENT_DB_RETRIEVE_DONE, "retrieve_done"},
        {ALPM_EVENT_DB_RETRIEVE_FAILED, "retrieve_failed"},
        {ALPM_EVENT_HOOK_START, "hook_start"},
        {ALPM_EVENT_HOOK_DONE, "hook_done"},
    };
    for (const auto& [type, word] : without_package)
        EXPECT_EQ(simple(type), R"({"type":"event","event":")" + word + R"(","package":null})");
    // A scriptlet's output travels in the package field and, unlike a log message, keeps its
    // leading blanks and its newline.
    EXPECT_EQ(line(alpm_event_scriptlet_info_t{.type = ALPM_EVENT_SCRIPTLET_INFO,
                                               .line = "  ==> done \"ok\"\n"}),
              R"({"type":"event","event":"scriptlet","package":"  ==> done \"ok\"\n"})");
    EXPECT_EQ(
        line(alpm_event_database_missing_t{.type = ALPM_EVENT_DATABASE_MISSING, .dbname = "extra"}),
        R"({"type":"event","event":"db_missing","package":"extra"})");
    for (const auto type : {ALPM_EVENT_HOOK_RUN_START, ALPM_EVENT_HOOK_RUN_DONE}) {
        // Of a hook run only the name is streamed; description, position and total are set here
        // but absent from the expected line.
        const alpm_event_hook_run_t hook{
            .type = type, .name = "90-index", .desc = "Updating", .position = 1, .total = 2};
        EXPECT_EQ(line(hook),
                  std::string(R"({"type":"event","event":")") +
                      (type == ALPM_EVENT_HOOK_RUN_START ? "hook_run_start" : "hook_run_done") +
                      R"(","package":"90-index"})");
    }

    // Start and done of one operation: the same line.
    const std::pair<alpm_package_operation_t, std::string> operations[] = {
        {ALPM_PACKAGE_INSTALL, R"("event":"install","package":"newpkg")"},
        {ALPM_PACKAGE_UPGRADE, R"("event":"upgrade","package":"oldpkg")"},
        {ALPM_PACKAGE_REINSTALL, R"("event":"reinstall","package":"oldpkg")"},
        {ALPM_PACKAGE_DOWNGRADE, R"("event":"downgrade","package":"oldpkg")"},
        {ALPM_PACKAGE_REMOVE, R"("event":"remove","package":"oldpkg")"},
    };
    for (const auto& [operation, expected] : operations)
        for (const auto type :
             {ALPM_EVENT_PACKAGE_OPERATION_START, ALPM_EVENT_PACKAGE_OPERATION_DONE}) {
            // An install has no old package and a removal no new one, so the missing side is null
            // and must not be read. The other operations get both, with different names, which
            // shows that the old package's name is the one used.
            const alpm_event_package_operation_t event{
                .type = type,
                .operation = operation,
                .oldpkg = operation == ALPM_PACKAGE_INSTALL ? nullptr : m_old,
                .newpkg = operation == ALPM_PACKAGE_REMOVE ? nullptr : m_new};
            EXPECT_EQ(line(event), R"({"type":"event",)" + expected + "}");
        }

    // 0 and 40 stand for types libalpm may add: values its enumeration can hold.
    const std::vector<int> others = {1,  2,  3,  4,  5,  6,  7,  8,  13, 14, 15, 16, 21,
                                     22, 23, 24, 25, 26, 28, 29, 30, 31, 32, 33, 0,  40};
    // The payload is absent here too, so the "other" row has to be chosen from the type alone.
    for (const int type : others)
        EXPECT_EQ(simple(static_cast<alpm_event_type_t>(type)),
                  R"({"type":"event","event":"other","package":null})")
            << type;
}

TEST_F(Packages, FixedAnswers)
{
    // An empty libalpm list is a null pointer, and alpm_list_add returns the head, so the result
    // is assigned back each time.
    alpm_list_t* two = nullptr;
    two = alpm_list_add(two, m_new);
    two = alpm_list_add(two, m_other);
    // Every answer field starts at a value no rule writes.
    alpm_question_t ignored{.install_ignorepkg = {ALPM_QUESTION_INSTALL_IGNOREPKG, 7, m_new}};
    alpm_question_t replace{.replace = {ALPM_QUESTION_REPLACE_PKG, 7, m_old, m_new, nullptr}};
    // The conflict itself is null: the answer has to be given without reading it.
    alpm_question_t conflict{.conflict = {ALPM_QUESTION_CONFLICT_PKG, 7, nullptr}};
    alpm_question_t corrupted{
        .corrupted = {ALPM_QUESTION_CORRUPTED_PKG, 7, "x.pkg", ALPM_ERR_PKG_INVALID}};
    alpm_question_t remove_pkgs{.remove_pkgs = {ALPM_QUESTION_REMOVE_PKGS, 7, two}};
    alpm_question_t provider{.select_provider = {ALPM_QUESTION_SELECT_PROVIDER, 7, two, nullptr}};
    alpm_question_t import{.import_key = {ALPM_QUESTION_IMPORT_KEY, 7}};
    // Pointers, because answer_question writes the answer into the question it is given, and the
    // checks below read these same objects.
    for (auto* question :
         {&ignored, &replace, &conflict, &corrupted, &remove_pkgs, &provider, &import})
        answer_question(*question);
    EXPECT_EQ(ignored.install_ignorepkg.install, 0);
    EXPECT_EQ(replace.replace.replace, 1);
    EXPECT_EQ(conflict.conflict.remove, 1);
    EXPECT_EQ(corrupted.corrupted.remove, 0);
    EXPECT_EQ(remove_pkgs.remove_pkgs.skip, 1);
    // An index into the provider list, so 0 picks m_new, the first of the two added above.
    EXPECT_EQ(provider.select_provider.use_index, 0);
    EXPECT_EQ(import.import_key.import, 1);

    // A value the enumeration holds but no question type has.
    alpm_question_t unknown{.any = {static_cast<alpm_question_type_t>(3), 7}};
    answer_question(unknown);
    // The starting 7 is still there: a question of unknown type is left as libalpm set it.
    EXPECT_EQ(unknown.any.answer, 7);
    // Frees the list's nodes only; the packages belong to the handle.
    alpm_list_free(two);
}

TEST(ProgressToString, EveryKindHasItsOwnWord)
{
    std::set<std::string_view> words;
    // Walks the kinds as consecutive numbers from the first to the last one named here, so a kind
    // numbered after ALPM_PROGRESS_KEYRING_START is not visited.
    for (int kind = ALPM_PROGRESS_ADD_START; kind <= ALPM_PROGRESS_KEYRING_START; ++kind) {
        const auto word = progress_to_string(static_cast<alpm_progress_t>(kind));
        EXPECT_NE(word, "unknown");
        words.insert(word);
    }
    // The set drops duplicates, so a word shared by two kinds would leave fewer than ten.
    EXPECT_EQ(words.size(), 10u);
}

} // namespace
} // namespace larkspur
