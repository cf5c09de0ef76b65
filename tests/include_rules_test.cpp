// The layers of src/ and what each may include, checked over the whole tree: every quoted
// include that names a file of src/ must point down the layers (docs/architecture.md).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// The layer of a file of src/ ("commands/cache.cpp" -> "commands"), "main" for main.cpp, empty
// for a file that sits in no layer folder.
std::string_view layer_of(std::string_view path)
{
    if (path == "main.cpp")
        return "main";
    // Only the first slash counts, so a nested path takes its top folder:
    // "alpm/sync_db/reader.hpp" gives "alpm". The slash must be a forward one, which is why the
    // tree test passes generic_string() paths.
    const auto slash = path.find('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// "commands/orphans_test.cpp" -> "orphans_test".
std::string_view stem_of(std::string_view path)
{
    // With no slash, rfind gives npos, and npos + 1 wraps to 0: nothing is removed and a bare file
    // name stays whole.
    path.remove_prefix(path.rfind('/') + 1);
    // Cuts at the last dot. A name without one stays whole, since substr takes npos as "to the
    // end".
    return path.substr(0, path.rfind('.'));
}

// A command file may include its own family's header: commands/x.cpp and commands/x.hpp
// include commands/x.hpp, and a test commands/x_..._test.cpp does too.
bool is_own_family(std::string_view file, std::string_view include)
{
    // Both stems lose their folder, so the answer means something only when both paths lie in
    // commands/; rule_broken checks that the include does before it asks.
    const std::string_view file_stem = stem_of(file);
    const std::string_view family = stem_of(include);
    if (file_stem == family)
        return true;
    // The character after the family name must be an underscore, or a longer name would pass as
    // its own prefix: against "cache", "cache_test" has '_' at index 5 and passes, "cachex_test"
    // has 'x' there and fails. The size check comes before the index to keep it in range.
    return file_stem.ends_with("_test") && file_stem.starts_with(family) &&
           file_stem.size() > family.size() && file_stem[family.size()] == '_';
}

// Why `file` may not include `include` (both paths below src/), or nothing when it may.
std::optional<std::string> rule_broken(std::string_view file, std::string_view include)
{
    const std::string_view from = layer_of(file);
    const std::string_view to = layer_of(include);
    // Compares whole layer names with the include's layer. An include that sits directly in src/
    // has an empty layer, which matches no name in these lists.
    const auto one_of = [&](std::initializer_list<std::string_view> layers) {
        for (std::string_view layer : layers)
            if (to == layer)
                return true;
        return false;
    };
    // Comes before the layer branches so that a stray file such as "flat.cpp" is refused whatever
    // it includes, even a core header.
    if (from.empty())
        return "the file sits in no layer folder of src/";
    if (from == "core") {
        if (!one_of({"core"}))
            return "core includes nothing of ours";
    } else if (from == "protocol") {
        if (!one_of({"core", "protocol"}))
            return "protocol includes only core";
    } else if (from == "config") {
        // The exception is compared as a full path, not as a layer: it opens one header, and
        // "records/index.hpp" stays refused.
        if (!one_of({"core", "config"}) && include != "records/build_facts.hpp")
            return "config includes core and, of records/, only build_facts.hpp";
    } else if (from == "records") {
        if (!one_of({"core", "protocol", "config", "records"}))
            return "records links no libalpm: it includes core, protocol and config";
    } else if (from == "alpm") {
        if (!one_of({"core", "config", "records", "alpm"}) && include != "protocol/events.hpp" &&
            include != "protocol/models.hpp")
            return "alpm includes records, config, core and of protocol/ only events and models";
    } else if (from == "domain") {
        if (!one_of({"core", "config", "records", "alpm", "domain"}) &&
            include != "protocol/models.hpp")
            return "domain includes alpm, records, config, core and of protocol/ only models";
    } else if (from == "commands") {
        // This branch lists what is refused, where the others list what is allowed: a command file
        // may include from the lower layers freely, and only a different family or main stops it.
        if (to == "commands" && !is_own_family(file, include))
            return "a command family never includes another one: what two share lives in domain/";
        if (to == "main")
            return "nothing includes main";
    } else if (from == "front") {
        // "front/main.cpp" is judged here, not as "main": layer_of gives that name only to the
        // bare path "main.cpp".
        if (!one_of({"core", "protocol", "config", "records", "front"}))
            return "front links no libalpm: it includes core, protocol, config and records";
    } else if (from == "main") {
        if (!one_of({"commands", "protocol"}))
            return "main.cpp includes commands/ and protocol/ only";
    } else {
        // Reached by a folder that has no branch above. A new folder under src/ needs its own
        // branch, or each include in it that resolves to a file of src/ is reported.
        return "the file sits in no layer folder of src/";
    }
    return std::nullopt;
}

// Checks the rule itself on written-out paths, without touching the disk. The tree test alone
// would still pass if rule_broken wrongly allowed everything; the refused rows here catch that.
TEST(IncludeRules, EachLayerIncludesOnlyWhatLiesBelowIt)
{
    const struct {
        std::string_view file;
        std::string_view include;
        bool allowed;
    } cases[] = {
        {"core/text.cpp", "core/text.hpp", true},
        {"core/http.cpp", "protocol/models.hpp", false},
        {"protocol/output.hpp", "core/json_write.hpp", true},
        {"protocol/events.hpp", "alpm/compat.hpp", false},
        {"config/pacman_conf.cpp", "records/build_facts.hpp", true},
        {"config/pacman_conf.cpp", "records/index.hpp", false},
        {"config/pacman_conf.cpp", "alpm/compat.hpp", false},
        {"records/system_setup.cpp", "alpm/compat.hpp", false},
        {"config/pacman_conf.cpp", "alpm/handle.hpp", false},
        {"alpm/handle.hpp", "config/pacman_conf.hpp", true},
        {"alpm/courses.hpp", "protocol/events.hpp", true},
        {"alpm/handle.cpp", "protocol/output.hpp", false},
        {"alpm/handle.cpp", "domain/orphans.hpp", false},
        {"domain/updates.hpp", "protocol/models.hpp", true},
        {"domain/updates.cpp", "protocol/output.hpp", false},
        {"domain/run_log.cpp", "protocol/events.hpp", false},
        {"domain/orphans.cpp", "commands/orphans.hpp", false},
        {"commands/cache.cpp", "commands/cache.hpp", true},
        {"commands/cache.cpp", "commands/news.hpp", false},
        {"commands/cache_test.cpp", "commands/cache.hpp", true},
        {"commands/updates_fresh_test.cpp", "commands/updates.hpp", true},
        {"commands/cachex_test.cpp", "commands/cache.hpp", false},
        {"commands/news.cpp", "protocol/output.hpp", true},
        {"commands/news.cpp", "domain/run_log.hpp", true},
        {"records/repository_answers.cpp", "records/desc.hpp", true},
        {"records/repository_answers.cpp", "protocol/paging.hpp", true},
        {"records/repository_answers.cpp", "alpm/handle.hpp", false},
        {"records/repository_answers.cpp", "alpm/sync_db/reader.hpp", false},
        {"records/repository_answers.cpp", "domain/package_records.hpp", false},
        {"alpm/handle.cpp", "records/index.hpp", true},
        {"domain/package_records.cpp", "records/repository_answers.hpp", true},
        {"commands/repositories.cpp", "records/repository_answers.hpp", true},
        {"front/main.cpp", "records/index.hpp", true},
        {"front/main.cpp", "records/repository_answers.hpp", true},
        {"front/main.cpp", "config/pacman_conf.hpp", true},
        {"front/main.cpp", "alpm/compat.hpp", false},
        {"front/main.cpp", "alpm/sync_db/reader.hpp", false},
        {"front/main.cpp", "alpm/handle.hpp", false},
        {"front/main.cpp", "domain/package_records.hpp", false},
        {"front/main.cpp", "commands/repositories.hpp", false},
        {"main.cpp", "commands/news.hpp", true},
        {"main.cpp", "protocol/events.hpp", true},
        {"main.cpp", "config/settings_file.hpp", false},
        {"flat.cpp", "core/error.hpp", false},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
    for (const auto& c : cases)
        EXPECT_EQ(!rule_broken(c.file, c.include).has_value(), c.allowed)
            << c.file << " includes " << c.include;
}

// The quoted includes of `file`, in order.
std::vector<std::string> quoted_includes(const fs::path& file)
{
    std::vector<std::string> includes;
    // A file that cannot be opened makes the first getline fail, and the result is an empty list,
    // not an error.
    std::ifstream in(file);
    std::string line;
    // Works line by line with no preprocessing, so an include inside an inactive #if branch counts
    // too.
    while (std::getline(in, line)) {
        std::string_view text = line;
        // On a blank line find_first_not_of gives npos; the clamp to size() leaves an empty view,
        // where removing npos characters would be undefined.
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        if (!text.starts_with("#"))
            continue;
        text.remove_prefix(1);
        // Skips blanks once more because "#  include" is as valid as "#include".
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        if (!text.starts_with("include"))
            continue;
        const auto open = text.find('"');
        // A missing opening quote is carried over as npos, so the one check below covers both
        // quotes and drops angle-bracket includes. For `include "core/text.hpp"` the quotes stand
        // at 8 and 22, which leaves 22 - 8 - 1 = 13 characters.
        const auto close = open == std::string_view::npos ? open : text.find('"', open + 1);
        if (close != std::string_view::npos)
            includes.emplace_back(text.substr(open + 1, close - open - 1));
    }
    return includes;
}

TEST(IncludeRules, TheTreeKeepsThem)
{
    const fs::path src = fs::path(LARKSPUR_SOURCE_DIR) / "src";
    std::string broken;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp"))
            continue;
        ++files;
        // Relative to src/ and with forward slashes, the form that layer_of and the full-path
        // exceptions in rule_broken compare against.
        const std::string file = path.lexically_relative(src).generic_string();
        for (const std::string& include : quoted_includes(path)) {
            // As the compiler looks: beside the including file first, then from src/. Headers
            // outside src/ (the tests' support, generated ones) are no layer's.
            std::string target;
            // Normalising comes before the layer is read: from commands/, "../core/text.hpp" would
            // otherwise become "commands/../core/text.hpp" and count as a commands header.
            if (fs::exists(path.parent_path() / include))
                target = (path.parent_path() / include)
                             .lexically_normal()
                             .lexically_relative(src)
                             .generic_string();
            else if (fs::exists(src / include))
                target = include;
            else
                continue;
            // Violations are gathered, not asserted one by one, so a single failure shows the
            // whole list with its reasons.
            if (const auto why = rule_broken(file, target))
                broken += "src/" + file + ": #include \"" + include + "\": " + *why + "\n";
        }
    }
    // Without this, a walk that found no sources would leave `broken` empty and pass having
    // checked nothing.
    EXPECT_GT(files, 0u);
    EXPECT_EQ(broken, "");
}

} // namespace
} // namespace larkspur
