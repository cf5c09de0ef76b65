/*
 * Supplies the parts of a transaction that are particular to a system upgrade: extra ignored
 * packages, a callback that selects the targets, and the closing sentence. Names must be ignored
 * on the handle before the callback runs, because alpm_sync_sysupgrade consults them while it
 * selects.
 */
#include "domain/system_upgrade.hpp"

#include "core/text.hpp"

namespace larkspur {

// Stops at the first name libalpm refuses; names added before it stay on the handle.
Result<> ignore_packages(const AlpmHandle& handle, const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (alpm_option_add_ignorepkg(handle.get(), name.c_str()) != 0)
            return std::unexpected(alpm_failure(handle.get(), "ignoring '" + name + "'"));
    return {};
}

AddTargets system_upgrade_targets()
{
    return [](alpm_handle_t* handle) -> Result<> {
        if (auto valid = check_sync_databases(handle); !valid)
            return valid;
        if (alpm_sync_sysupgrade(handle, 0) != 0)
            return std::unexpected(alpm_failure(handle, "selecting the system upgrade"));
        return {};
    };
}

std::string upgrade_message(const TransactionSummary& summary)
{
    if (summary.nothing_to_do)
        return "there is nothing to do";
    std::string message = "system upgraded: " + count_of(summary.added, "package", "packages") +
                          " installed or upgraded";
    if (summary.removed > 0)
        message += ", " + std::to_string(summary.removed) + " removed";
    return message;
}

} // namespace larkspur
