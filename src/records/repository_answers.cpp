/*
 * Turns search operands into checked options, sync database matches into a paged search response,
 * and one sync entry into its detail record. A search runs through search_options_of, then the
 * caller gathers matches, then search_answer marks, counts, filters, sorts and pages them in that
 * order, since each step works on what the one before left. Details go from find_sync_entry to
 * sync_details_of, which also works out the download size from the cache directories. Matches and
 * entries hold pointers and views into the caller's storage, so that storage must outlive the
 * calls; the responses own copies of their text.
 */
#include "records/repository_answers.hpp"

#include "core/vercmp.hpp"
#include "protocol/paging.hpp"
#include "records/record_fields.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace larkspur {

namespace {

std::vector<std::string> copies_of(const std::vector<std::string_view>& texts)
{
    return {texts.begin(), texts.end()};
}

// Keeps the order of the lines, and two lines that give the same name leave it in the list twice.
std::vector<std::string> dependency_names(const std::vector<std::string_view>& lines)
{
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const std::string_view line : lines)
        out.emplace_back(dependency_name(line));
    return out;
}

// An absent value and false differ here: absent keeps both kinds, false keeps only packages that
// are not installed.
InstalledFilter installed_filter_of(const std::optional<bool>& installed)
{
    if (!installed)
        return InstalledFilter::none;
    return *installed ? InstalledFilter::installed : InstalledFilter::not_installed;
}

// An empty optional equals no word, so an absent operand falls through to none just as an unknown
// word does.
SearchSort search_sort_of(const std::optional<std::string>& word)
{
    if (word == "name")
        return SearchSort::name;
    if (word == "version")
        return SearchSort::version;
    if (word == "repository")
        return SearchSort::repository;
    return SearchSort::none;
}

} // namespace

Result<SearchOptions> search_options_of(const Operands& operands)
{
    auto query = operands.required_text(2, "search query");
    if (!query)
        return std::unexpected(std::move(query.error()));
    SearchOptions options{
        .query = std::move(*query),
        .offset = operands.count(3, 0),
        .limit = operands.count(4, 50),
        .installed_filter = installed_filter_of(operands.installed_filter(5)),
        .sort_by = search_sort_of(operands.optional_text(6)),
        .sort_dir = sort_direction_of(operands.optional_text(7)),
    };
    // The query is checked before the paging, so when both are bad the query's error is the one
    // reported.
    if (auto valid = validate_search_query(options.query); !valid)
        return std::unexpected(std::move(valid.error()));
    if (auto valid = validate_pagination(options.offset, options.limit); !valid)
        return std::unexpected(std::move(valid.error()));
    return options;
}

SearchResponse search_answer(std::vector<SearchMatch> matches, const SearchOptions& options,
                             const InstalledVersion& installed_version,
                             std::vector<std::string> repositories)
{
    SearchResponse response;
    // Counted before the filter, so both counts cover every match. With 5 matches, 2 of them
    // installed, and the installed filter, the counts stay 2 and 3 while total becomes 2.
    for (SearchMatch& match : matches) {
        match.installed_version = installed_version(match.entry->name);
        ++(match.installed_version ? response.total_installed : response.total_not_installed);
    }
    if (options.installed_filter != InstalledFilter::none) {
        const bool want_installed = options.installed_filter == InstalledFilter::installed;
        std::erase_if(matches, [&](const SearchMatch& match) {
            return want_installed != match.installed_version.has_value();
        });
    }
    // Taken after the filter but before paging, so a caller can tell how many pages there are.
    response.total = matches.size();

    switch (options.sort_by) {
    case SearchSort::none: break;
    case SearchSort::name:
        stable_sort_directed(matches, options.sort_dir,
                             [](const SearchMatch& a, const SearchMatch& b) {
                                 return a.entry->name < b.entry->name;
                             });
        break;
    case SearchSort::version:
        stable_sort_directed(matches, options.sort_dir,
                             [](const SearchMatch& a, const SearchMatch& b) {
                                 // Compared as versions, not as text, which would put 1.10 before
                                 // 1.9.
                                 return vercmp(a.entry->version, b.entry->version) < 0;
                             });
        break;
    case SearchSort::repository:
        stable_sort_directed(matches, options.sort_dir,
                             [](const SearchMatch& a, const SearchMatch& b) {
                                 // Compares the names pointed to; comparing the pointers would
                                 // order by address.
                                 return *a.repository < *b.repository;
                             });
        break;
    }
    for (SearchMatch& match : page_of(std::move(matches), options.offset, options.limit)) {
        // The initializers run in the order written, so installed is read before the version is
        // moved out.
        response.results.push_back(SearchResult{
            .name = std::string(match.entry->name),
            .version = std::string(match.entry->version),
            .description = optional_string(match.entry->description),
            .repository = *match.repository,
            .installed = match.installed_version.has_value(),
            .installed_version = std::move(match.installed_version),
        });
    }
    response.repositories = std::move(repositories);
    return response;
}

std::int64_t download_size_of(const std::vector<std::string>& cache_dirs,
                              const SyncDescFields& fields)
{
    if (!fields.filename)
        return 0;
    // Joins directory and file with no separator, hence the need for the trailing '/'. The first
    // regular file found wins; a directory of that name does not count.
    const auto cached = [&](const std::string& file) -> std::optional<struct stat>
    {
        for (const std::string& dir : cache_dirs) {
            struct stat info {};
            const std::string path = dir + file;
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                return info;
        }
        return std::nullopt;
    };
    const std::string filename(*fields.filename);
    // The finished file is looked for first, so a leftover partial beside it adds nothing.
    if (cached(filename))
        return 0;
    // With a size of 1000, a partial of 400 leaves 600; one of 1200 gives 0 rather than a negative
    // size.
    if (const auto partial = cached(filename + ".part"))
        return std::max<std::int64_t>(0, fields.download_size - partial->st_size);
    return fields.download_size;
}

const SyncEntry* find_sync_entry(const std::vector<SyncEntry>& entries, std::string_view name)
{
    // A binary search, so entries out of name order could be missed. It yields the first name not
    // less than the one sought, which may be another package or the end, hence the check below.
    // The pointer returned lasts only as long as the vector is left unchanged.
    const auto found = std::ranges::lower_bound(entries, name, {}, &SyncEntry::name);
    return found != entries.end() && found->name == name ? &*found : nullptr;
}

SyncPackageDetails sync_details_of(const SyncEntry& entry, const std::string& repository,
                                   const std::vector<std::string>& cache_dirs)
{
    // The text fields are views, so each is copied into the record below.
    const SyncDescFields fields = parse_sync_desc(entry.desc);
    SyncPackageDetails details;
    details.name = entry.name;
    details.version = entry.version;
    details.description = optional_string(entry.description);
    details.url = optional_string(fields.url);
    details.licenses = copies_of(fields.licenses);
    details.groups = copies_of(fields.groups);
    details.provides = dependency_names(fields.provides);
    details.depends = dependency_names(fields.depends);
    details.optdepends = dependency_names(fields.optdepends);
    details.conflicts = dependency_names(fields.conflicts);
    details.replaces = dependency_names(fields.replaces);
    details.download_size = download_size_of(cache_dirs, fields);
    details.installed_size = fields.installed_size;
    details.packager = optional_string(fields.packager);
    details.architecture = optional_string(fields.architecture);
    details.build_date = fields.build_date;
    details.repository = repository;
    return details;
}

} // namespace larkspur
