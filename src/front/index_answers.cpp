#include "front/index_answers.hpp"

#include "front/package_answers.hpp"

#include "config/pacman_conf.hpp"
#include "config/settings_file.hpp"
#include "core/json_write.hpp"
#include "core/parallel.hpp"
#include "core/vercmp.hpp"
#include "front/tracker_fetch.hpp"
#include "protocol/operands.hpp"
#include "records/advisory_matching.hpp"
#include "records/cached_document.hpp"
#include "records/index.hpp"
#include "records/installed_answers.hpp"
#include "records/local_index.hpp"
#include "records/orphan_answers.hpp"
#include "records/record_fields.hpp"
#include "records/repository_answers.hpp"
#include "records/system_setup.hpp"
#include "records/tracker_groups.hpp"
#include "records/update_answers.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace larkspur {

namespace {

std::optional<std::string> answer_sync_info(const Operands& operands)
{
    const auto name = operands.package_name(2, "package name");
    if (!name)
        return std::nullopt;
    const auto repo = operands.optional_text(3);
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const std::vector<std::string> cache_dirs = cache_dirs_of(*ready);

    const auto wanted = [&](std::string_view candidate) { return candidate == *name; };
    for (const RepositorySetup& repository : ready->repositories) {
        if (repo && *repo != repository.name)
            continue;
        const auto indexed = read_repository_index(*ready, repository, wanted);
        if (!indexed)
            return std::nullopt;
        if (const SyncEntry* found = find_sync_entry(indexed->packages.entries(), *name))
            return json::to_json(sync_details_of(*found, repository.name, cache_dirs)) + "\n";
    }
    return std::nullopt;
}

std::optional<std::string> answer_search(const Operands& operands)
{
    const auto options = search_options_of(operands);
    if (!options)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    std::vector<std::string> names;
    std::vector<IndexedSyncDb> indexes;
    names.reserve(ready->repositories.size());
    indexes.reserve(ready->repositories.size());
    for (const RepositorySetup& repository : ready->repositories) {
        auto indexed = read_repository_index(*ready, repository, {});
        if (!indexed)
            return std::nullopt;
        names.push_back(repository.name);
        indexes.push_back(std::move(*indexed));
    }
    const SearchQuery query(options->query);
    std::vector<SearchMatch> matches;
    for (std::size_t i = 0; i < indexes.size(); ++i)
        query.add_matches(matches, names[i], indexes[i].packages.entries());

    // As the full program reads the local database only once something matched.
    LocalPackages local;
    std::unordered_map<std::string_view, std::string_view> installed;
    if (!matches.empty()) {
        auto indexed = read_local_packages(*ready, Dependencies::skipped);
        if (!indexed)
            return std::nullopt;
        local = std::move(*indexed);
        for (const LocalPackage& package : local.packages)
            installed.emplace(package.name, package.version);
    }
    return json::to_json(search_answer(
               std::move(matches), *options,
               [&](std::string_view name) -> std::optional<std::string> {
                   const auto found = installed.find(name);
                   if (found == installed.end())
                       return std::nullopt;
                   return std::string(found->second);
               },
               names)) +
           "\n";
}

// Every sync database's index, and the lookup the full program makes of them: each name to the
// first registered database whose archive holds it.
struct RepositoryLookup {
    std::vector<IndexedSyncDb> indexes;
    std::vector<std::string> names;
    std::unordered_map<std::string_view, const std::string*> holder;

    const std::string* operator()(std::string_view name) const
    {
        const auto found = holder.find(name);
        return found == holder.end() ? nullptr : found->second;
    }
};

std::optional<RepositoryLookup> repository_lookup(const SystemSetup& setup)
{
    RepositoryLookup lookup;
    lookup.indexes.reserve(setup.repositories.size());
    for (const RepositorySetup& repository : setup.repositories) {
        auto indexed = read_repository_index(setup, repository, {});
        if (!indexed)
            return std::nullopt;
        lookup.indexes.push_back(std::move(*indexed));
        lookup.names.push_back(repository.name);
    }
    for (std::size_t i = 0; i < lookup.indexes.size(); ++i)
        for (const std::string_view name : lookup.indexes[i].names)
            lookup.holder.try_emplace(name, &setup.repositories[i].name);
    return lookup;
}

std::optional<std::string> answer_list_installed(const Operands& operands)
{
    const auto options = list_installed_options_of(operands);
    if (!options)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto lookup = repository_lookup(*ready);
    if (!lookup)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::skipped);
    if (!local)
        return std::nullopt;
    return json::to_json(installed_answer(local->packages, *options, std::cref(*lookup),
                                          lookup->names, ready->config.warnings)) +
           "\n";
}

std::optional<std::string> answer_list_orphans(const Operands& /*operands*/)
{
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto lookup = repository_lookup(*ready);
    if (!lookup)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::read);
    if (!local)
        return std::nullopt;
    return json::to_json(orphan_answer(orphans_of(local->packages), std::cref(*lookup))) + "\n";
}

std::optional<std::string> answer_package_info(const Operands& operands)
{
    const auto name = operands.package_name(2, "package name");
    if (!name)
        return std::nullopt;
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::read);
    if (!local)
        return std::nullopt;
    const auto found = std::ranges::find(local->packages, *name, &LocalPackage::name);
    if (found == local->packages.end())
        return std::nullopt;
    // As the full program looks the name up: among the names in each database's archive, every
    // database read, the first registered one holding it.
    std::optional<std::string> repository;
    for (const RepositorySetup& each : ready->repositories) {
        const auto indexed = read_repository_index(*ready, each, {});
        if (!indexed)
            return std::nullopt;
        if (!repository && std::ranges::find(indexed->names, *name) != indexed->names.end())
            repository = each.name;
    }
    return json::to_json(package_details_of(*found, std::move(repository))) + "\n";
}

// As the full program checks: the first registered database holding the installed name offers
// its version when it is newer, with the desc kept of installed names only.
std::optional<std::string> answer_check_updates(const Operands& /*operands*/)
{
    const auto ready = system_setup();
    if (!ready)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::skipped);
    if (!local)
        return std::nullopt;
    std::unordered_set<std::string_view> installed_names;
    for (const LocalPackage& package : local->packages)
        installed_names.insert(package.name);
    const auto installed = [&](std::string_view name) { return installed_names.contains(name); };
    std::vector<IndexedSyncDb> indexes;
    indexes.reserve(ready->repositories.size());
    for (const RepositorySetup& repository : ready->repositories) {
        auto indexed = read_repository_index(*ready, repository, installed);
        if (!indexed)
            return std::nullopt;
        indexes.push_back(std::move(*indexed));
    }
    const IgnoreRules rules = ignore_rules_of(ready->config, ready->settings);
    const std::vector<std::string> cache_dirs = cache_dirs_of(*ready);

    UpdatesResponse response;
    response.warnings = ready->config.warnings;
    for (const LocalPackage& package : local->packages) {
        const SyncEntry* newer = nullptr;
        std::size_t held_by = 0;
        for (; held_by < indexes.size(); ++held_by)
            if ((newer = find_sync_entry(indexes[held_by].packages.entries(), package.name)))
                break;
        if (!newer || !is_newer_version(newer->version, package.version))
            continue;
        const RepositorySetup& repository = ready->repositories[held_by];
        const SyncDescFields fields = parse_sync_desc(newer->desc);
        const bool ignored =
            rules(newer->name, fields.groups) || rules(package.name, package.groups);
        add_pending_update(response, {.name = package.name,
                                      .current_version = package.version,
                                      .new_version = newer->version,
                                      .repository = &repository.name,
                                      .usage = repository.usage,
                                      .ignored = ignored,
                                      .download_size = download_size_of(cache_dirs, fields),
                                      .current_size = package.installed_size,
                                      .new_size = fields.installed_size});
    }
    return json::to_json(response) + "\n";
}

// A trusted copy of the tracker and its groups.
struct ReadTrackerCopy {
    CachedDocument document;
    TrackerGroups groups;
};

std::optional<ReadTrackerCopy> read_tracker_copy(const std::filesystem::path& file,
                                                 std::string_view url)
{
    auto document = read_cached_document(file, url, k_max_response_bytes);
    if (!document)
        return std::nullopt;
    auto groups = parse_security_tracker(document->body);
    if (!groups)
        return std::nullopt;
    return ReadTrackerCopy{std::move(*document), std::move(*groups)};
}

// Whether every index the answer reads is there: a system that has none yet (the full program
// writes them) goes to the full program before the helper fetches anything, so that the tracker
// is not asked twice.
bool indexes_present(const SystemSetup& setup)
{
    const auto present = [](const std::filesystem::path& file) {
        std::error_code error;
        return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error));
    };
    if (!present(local_index_file(setup.index_directory, setup.db_path + "local")))
        return false;
    return std::ranges::all_of(setup.repositories, [&](const RepositorySetup& repository) {
        return present(sync_index_file(setup.index_directory, repository.database_file));
    });
}

// As the full program answers from the tracker, when the helper fetched it: a 304 for the copy
// read here (which then answers, marked as fetched now) or a new copy (read once it is written).
// A fetch that failed, whose reply was not the tracker's, or a copy that is not trusted or not
// the one the helper saw, goes to the full program, which fetches again and answers or warns.
std::optional<std::string> answer_advisories(const Operands& /*operands*/)
{
    const auto ready = system_setup();
    if (!ready || ready->index_directory.empty() || !indexes_present(*ready))
        return std::nullopt;
    const std::string& url = ready->settings.security_tracker_url;
    const std::filesystem::path file = tracker_cache_file(ready->index_directory, url);
    if (file.empty())
        return std::nullopt;
    // The copy as it is now, read beside the indexes and the helper's fetch: on a 304 it is the
    // answer. The sync databases' indexes on threads of their own, the local one on this thread.
    auto pending = std::async(std::launch::async, [&] { return read_tracker_copy(file, url); });
    std::vector<std::optional<IndexedSyncDb>> read(ready->repositories.size());
    auto pending_sync = std::async(std::launch::async, [&] {
        for_each_index(read.size(), static_cast<unsigned>(read.size()), [&](std::size_t i) {
            if (auto indexed = read_repository_index(*ready, ready->repositories[i], {}))
                read[i] = std::move(*indexed);
        });
    });
    auto fetch = front::start_tracker_fetch(url, file, ready->settings.http_timeout_seconds);
    if (!fetch)
        return std::nullopt;
    const auto local = read_local_packages(*ready, Dependencies::skipped);
    pending_sync.get();
    if (!local || std::ranges::any_of(read, [](const auto& index) { return !index; }))
        return std::nullopt;
    std::vector<IndexedSyncDb> indexes;
    indexes.reserve(read.size());
    for (auto& index : read)
        indexes.push_back(std::move(*index));
    std::vector<InstalledRelease> installed;
    installed.reserve(local->packages.size());
    for (const LocalPackage& package : local->packages)
        installed.push_back({package.name, package.version});
    std::vector<std::vector<const SyncEntry*>> databases;
    databases.reserve(indexes.size());
    for (const IndexedSyncDb& index : indexes) {
        auto& entries = databases.emplace_back();
        entries.reserve(index.packages.entries().size());
        for (const SyncEntry& entry : index.packages.entries())
            entries.push_back(&entry);
    }

    const auto match = [&](const ReadTrackerCopy& tracker) {
        AdvisoryFindings findings =
            match_advisories({.installed = installed,
                              .databases = databases,
                              .local_base =
                                  [&](const InstalledRelease& package) {
                                      return local_desc_base(ready->db_path, package);
                                  }},
                             tracker.groups.groups);
        findings.database_warnings = ready->config.warnings;
        return findings;
    };
    // The copy there is now is matched while the helper waits for the tracker: on a 304 it is
    // the answer.
    auto copy = pending.get();
    std::optional<AdvisoryFindings> findings;
    if (copy)
        findings = match(*copy);
    const auto report = fetch->wait();
    if (!report)
        return std::nullopt;
    std::string fetched;
    if (report->not_modified) {
        if (!copy || copy->document.body_sha256 != report->body_sha256 ||
            copy->document.validators !=
                HttpValidators{.etag = report->etag, .last_modified = report->last_modified})
            return std::nullopt;
        // The body stays as it is: only the date changes.
        fetched = now_timestamp();
        copy->document.fetched = fetched;
        write_cached_document_header(file, url, copy->document);
    } else {
        copy = read_tracker_copy(file, url);
        if (!copy || copy->document.body_sha256 != report->body_sha256)
            return std::nullopt;
        fetched = copy->document.fetched;
        findings = match(*copy);
    }
    return json::to_json(advisories_answer(std::move(*findings),
                                           {.groups = {},
                                            .fetched = std::move(fetched),
                                            .warnings = std::move(copy->groups.warnings)})) +
           "\n";
}

// The front's column of the command table.
using FrontAnswer = std::optional<std::string> (*)(const Operands& operands);
constexpr FrontAnswer full_only = nullptr;

struct FrontCommand {
    std::string_view word;
    std::string_view operands;
    FrontAnswer answer;
};

constexpr FrontCommand k_front_commands[] = {
#define LARKSPUR_COMMAND(word, operands, summary, lock, reply, run, front) {word, operands, front},
#include "protocol/command_table.def"
#undef LARKSPUR_COMMAND
};

// The row of the word `args` names, when the front may answer it.
const FrontCommand* front_command_of(std::span<const char* const> args)
{
    if (args.size() < 2)
        return nullptr;
    const std::string_view word = args[1];
    for (const FrontCommand& command : k_front_commands)
        if (command.word == word)
            return command.answer != nullptr ? &command : nullptr;
    return nullptr;
}

} // namespace

bool is_indexed_query(std::span<const char* const> args)
{
    return front_command_of(args) != nullptr;
}

std::optional<std::string> answer_from_index(std::span<const char* const> args)
{
    const FrontCommand* command = front_command_of(args);
    if (command == nullptr)
        return std::nullopt;
    try {
        const Operands operands(args);
        // An operand beyond those the query takes is the full program's usage error.
        if (!operands.refuse_beyond(operands_named(command->operands)))
            return std::nullopt;
        return command->answer(operands);
    } catch (const std::exception&) {
        // Whatever went wrong here, the full program answers.
    }
    return std::nullopt;
}

} // namespace larkspur
