#include "front/package_answers.hpp"

#include "core/json_write.hpp"
#include "records/package_file_answers.hpp"
#include "records/required_by_answers.hpp"
#include "records/system_setup.hpp"

namespace larkspur {

// The files answers read no index, only what the full program reads: the setup is asked for
// all the same, so that the setting query_index "off", and whatever makes the full program
// refuse the settings or pacman.conf, hands the request on as for every other answer.

std::optional<std::string> answer_package_files(const Operands& operands)
{
    const auto name = package_files_operand(operands);
    if (!name)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto answer = package_files_answer(ready->config, *name);
    if (!answer)
        return std::nullopt;
    return json::to_json(*answer) + "\n";
}

std::optional<std::string> answer_file_owner(const Operands& operands)
{
    const auto path = file_owner_operand(operands);
    if (!path)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto answer = file_owner_answer(ready->config, *path);
    if (!answer)
        return std::nullopt;
    return json::to_json(*answer) + "\n";
}

std::optional<std::string> answer_required_by(const Operands& operands)
{
    const auto query = required_by_operands(operands);
    if (!query)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::read);
    if (!local)
        return std::nullopt;
    const auto answer = required_by_answer(local->packages, *query);
    if (!answer)
        return std::nullopt;
    return json::to_json(*answer) + "\n";
}

std::optional<std::string> answer_preflight_set_reason(const Operands& operands)
{
    const auto change = reason_change_operands(operands);
    if (!change)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::read);
    if (!local)
        return std::nullopt;
    const auto answer = reason_preflight_answer(local->packages, *change);
    if (!answer)
        return std::nullopt;
    return json::to_json(*answer) + "\n";
}

} // namespace larkspur
