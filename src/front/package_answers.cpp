#include "front/package_answers.hpp"

#include "core/json_write.hpp"
#include "records/package_file_answers.hpp"
#include "records/required_by_answers.hpp"
#include "records/system_setup.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace larkspur {

// The files answers read no index, only what the full program reads: the setup is asked for
// all the same, so that the setting query_index "off", and whatever makes the full program
// refuse the settings or pacman.conf, hands the request on as for every other answer.

namespace {

// The document `answer` builds from the operands `parse` reads and the system's set-up, or none
// where either fails: the full program answers then.
template <class Parse, class Answer>
std::optional<std::string> answer_with(const Operands& operands, Parse parse, Answer answer)
{
    const auto parsed = parse(operands);
    if (!parsed)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto built = answer(*ready, *parsed);
    if (!built)
        return std::nullopt;
    return json::to_json(*built) + "\n";
}

// The answer of `answer` over the installed packages' records of the local index, or none.
template <class Answer> auto over_local_packages(Answer answer)
{
    return [answer](const SystemSetup& ready, const auto& query)
               -> std::optional<std::remove_cvref_t<decltype(*answer(
                   std::declval<const std::vector<LocalPackage>&>(), query))>> {
        const auto local = read_local_packages(ready, Dependencies::read);
        if (!local)
            return std::nullopt;
        auto built = answer(local->packages, query);
        if (!built)
            return std::nullopt;
        return std::move(*built);
    };
}

} // namespace

std::optional<std::string> answer_package_files(const Operands& operands)
{
    return answer_with(operands, package_files_operand,
                       [](const SystemSetup& ready, const std::string& name) {
                           return package_files_answer(ready.config, name);
                       });
}

std::optional<std::string> answer_file_owner(const Operands& operands)
{
    return answer_with(operands, file_owner_operand,
                       [](const SystemSetup& ready, const std::string& path) {
                           return file_owner_answer(ready.config, path);
                       });
}

std::optional<std::string> answer_required_by(const Operands& operands)
{
    return answer_with(operands, required_by_operands,
                       over_local_packages([](const auto& packages, const auto& query) {
                           return required_by_answer(packages, query);
                       }));
}

std::optional<std::string> answer_preflight_set_reason(const Operands& operands)
{
    return answer_with(operands, reason_change_operands,
                       over_local_packages([](const auto& packages, const auto& change) {
                           return reason_preflight_answer(packages, change);
                       }));
}

} // namespace larkspur
