#include "commands/orphans.hpp"

#include "alpm/courses.hpp"
#include "config/settings_file.hpp"
#include "core/text.hpp"
#include "domain/orphans.hpp"

#include <utility>

namespace larkspur {

std::vector<std::string> orphan_names(const AlpmHandle& handle)
{
    std::vector<std::string> names;
    alpm_list_t* installed = alpm_db_get_pkgcache(handle.local_db());
    const OrphanTest is_orphan(installed);
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        if (is_orphan(package))
            names.emplace_back(alpm_pkg_get_name(package));
    }
    return names;
}

namespace {

Result<std::string> orphan_removal_stream(const Settings& settings)
{
    // Names, not packages: the transaction changes the local database under the list.
    std::vector<std::string> names;
    const auto plan = [&](const AlpmHandle& handle) -> Result<Planned> {
        names = orphan_names(handle);
        if (names.empty())
            return "there are no orphans to remove";
        return TransactionPlan{.add_targets = [&](alpm_handle_t* raw) -> Result<> {
            for (const auto& name : names) {
                alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(raw), name.c_str());
                if (package == nullptr || alpm_remove_pkg(raw, package) != 0)
                    return std::unexpected(alpm_failure(raw, "adding orphan '" + name + "'"));
            }
            return {};
        }};
    };
    const auto closing = [&](const TransactionSummary& /*summary*/) {
        std::string message = "removed " + count_of(names.size(), "orphan", "orphans") + ":";
        for (const auto& name : names)
            message += " " + name;
        return message;
    };
    return run_plan(settings, plan, closing);
}

} // namespace

Result<> run_remove_orphans(const Operands& /*operands*/)
{
    return with_settings([](const Settings& settings) {
        return streamed([&] { return orphan_removal_stream(settings); });
    });
}

} // namespace larkspur
