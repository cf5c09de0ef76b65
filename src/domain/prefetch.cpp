#include "domain/prefetch.hpp"

#include "alpm/callbacks.hpp"
#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/private_db_dir.hpp"
#include "alpm/transaction.hpp"
#include "config/pacman_conf.hpp"
#include "core/text.hpp"
#include "domain/system_upgrade.hpp"
#include "domain/updates.hpp"

#include <alpm.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

namespace larkspur {

namespace {

// libalpm downloads into the first cache directory it may write, and into TMPDIR or /tmp when
// there is none, where no later upgrade would look: the prefetch needs a CacheDir as libalpm
// takes one (a directory with a write bit that this process may write, or one root can create).
Result<> check_cache_writable(const PacmanConfig& config)
{
    std::string dirs;
    for (const auto& dir : config.cache_dirs) {
        struct stat status {};
        if (::stat(dir.c_str(), &status) != 0) {
            if (errno == ENOENT && ::geteuid() == 0)
                return {};
        } else if (S_ISDIR(status.st_mode) &&
                   (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
                   ::access(dir.c_str(), W_OK) == 0) {
            return {};
        }
        dirs += (dirs.empty() ? "" : ", ") + dir;
    }
    return fail("no CacheDir can be written: " +
                (dirs.empty() ? std::string("none is set") : dirs));
}

// The download-only upgrade on the handle of the private databases.
Result<PrefetchSummary> download_upgrade(AlpmHandle& handle, const std::string& system_lock,
                                         const TakeUpdates& take_updates)
{
    if (handle.sync_dbs() != nullptr) {
        if (auto refreshed = refresh_databases(handle, false); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
    }
    if (take_updates) {
        // Nothing of the private directory is indexed.
        auto updates = pending_updates(handle, SyncReader::fast);
        if (!updates)
            return std::unexpected(std::move(updates.error()));
        take_updates(*updates);
    }

    PrefetchSummary summary;
    const TransactionPlan plan{
        .flags = ALPM_TRANS_FLAG_DOWNLOADONLY,
        .add_targets = system_upgrade_targets(),
        .check_prepared = [&](const Transaction& transaction) -> Result<> {
            // A run that began since may be downloading the same files.
            if (auto unlocked = check_unlocked(system_lock, "downloading the packages"); !unlocked)
                return unlocked;
            for (auto& package : planned_packages(handle.get(), transaction))
                if (package.new_version)
                    summary.packages.push_back(std::move(package));
            summary.cached = cached_package_files(handle.get(), transaction).size();
            return {};
        }};
    auto ran = run_transaction(handle, plan);
    if (!ran)
        return std::unexpected(std::move(ran.error()));
    summary.nothing_to_do = ran->nothing_to_do;
    return summary;
}

} // namespace

Result<PrefetchSummary> prefetch_upgrade(const Settings& settings, const TakeUpdates& take_updates)
{
    // Before the private directory takes over the signals, so that its handler hands them on to
    // the guard's.
    const SignalGuard guard;
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    const std::string system_lock = (std::filesystem::path(config->db_path) / "db.lck").string();
    if (auto unlocked = check_unlocked(system_lock, "starting the transaction"); !unlocked)
        return std::unexpected(std::move(unlocked.error()));
    if (auto writable = check_cache_writable(*config); !writable)
        return std::unexpected(std::move(writable.error()));
    auto dir = PrivateDbDir::for_config(*config);
    if (!dir)
        return std::unexpected(std::move(dir.error()));

    Result<PrefetchSummary> summary = [&]() -> Result<PrefetchSummary> {
        auto handle = open_handle(settings, *config, Release::at_once, (*dir)->db_path());
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        return download_upgrade(*handle, system_lock, take_updates);
    }();
    // The private directory goes as soon as a signal comes, and libalpm may then fail on what it
    // still wanted to read there: the signal is the cause.
    if (!summary) {
        if (auto interrupted = SignalGuard::check(); !interrupted)
            return std::unexpected(std::move(interrupted.error()));
    }
    return summary;
}

std::string prefetch_message(const PrefetchSummary& summary)
{
    if (summary.nothing_to_do || summary.packages.empty())
        return "there is nothing to do";
    const std::size_t downloaded = summary.packages.size() - summary.cached;
    if (downloaded == 0)
        return "nothing to download: the package cache holds every package of the upgrade (" +
               std::to_string(summary.cached) + ")";
    std::string message =
        "downloaded " + count_of(downloaded, "package", "packages") + " of the upgrade";
    if (summary.cached > 0)
        message += "; the package cache held " + std::to_string(summary.cached) + " more";
    return message;
}

} // namespace larkspur
