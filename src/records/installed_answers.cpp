/*
 * Turns the operands of a list request into checked options, and installed package records into
 * the response models for a list and for a single package. For a list, each record passes the
 * search, the repository filter and the reason filter in that order; the survivors are counted,
 * sorted and cut to one page, and the records on that page are converted. Until then the work is
 * done on pointers into the caller's records, so those must stay in place for the whole call. The
 * list and the single-package answer share the helpers that turn optional texts, dates and install
 * reasons into response fields.
 */
#include "records/installed_answers.hpp"

#include "core/text.hpp"
#include "protocol/paging.hpp"
#include "records/record_fields.hpp"

#include <set>
#include <utility>

namespace larkspur {

namespace {

// Stands for packages that no sync database holds, in the repository filter and in the list of
// repositories. A package's own repository field stays empty in that case and does not carry this
// word.
constexpr std::string_view k_local_repo = "local";

// Owns nothing: both pointers must stay valid until the page has been converted. Sorting therefore
// moves two pointers per package, not whole records.
struct InstalledEntry {
    const LocalPackage* package;
    const std::string* repository; // null: in no sync database
};

// An absent operand compares unequal to every word and so falls through to no filter, as does a
// word in another letter case.
ReasonFilter reason_filter_of(const std::optional<std::string>& word)
{
    if (word == "explicit")
        return ReasonFilter::explicit_installs;
    if (word == "dependency")
        return ReasonFilter::dependencies;
    return ReasonFilter::none;
}

InstalledSort installed_sort_of(const std::optional<std::string>& word)
{
    if (word == "name")
        return InstalledSort::name;
    if (word == "size")
        return InstalledSort::size;
    if (word == "date")
        return InstalledSort::date;
    return InstalledSort::none;
}

// Keeps the name of each dependency and its position in the list; the record's other fields are
// not carried over.
std::vector<std::string> names_of(const std::vector<LocalDependency>& dependencies)
{
    std::vector<std::string> out;
    out.reserve(dependencies.size());
    for (const LocalDependency& dependency : dependencies)
        out.emplace_back(dependency.name);
    return out;
}

// Tests each bit on its own, so a value with both the md5sum and sha256sum bits set gives
// "MD5SUM", "SHA256SUM", in table order. A value of 0 gives an empty list, not "NONE", and bits
// outside the table are ignored.
std::vector<std::string> validation_words(std::uint32_t validation)
{
    static constexpr std::pair<std::uint32_t, const char*> k_methods[] = {
        {validation_bits::none, "NONE"},
        {validation_bits::md5sum, "MD5SUM"},
        {validation_bits::sha256sum, "SHA256SUM"},
        {validation_bits::signature, "SIGNATURE"},
    };
    std::vector<std::string> words;
    for (const auto& [bit, word] : k_methods)
        if ((validation & bit) != 0)
            words.emplace_back(word);
    return words;
}

} // namespace

Result<ListInstalledOptions> list_installed_options_of(const Operands& operands)
{
    // Unknown filter and sort words are not errors: they become the `none` values. The one error
    // returned here comes from the check of offset and limit below.
    ListInstalledOptions options{
        .offset = operands.count(2, 0),
        .limit = operands.count(3, 50),
        .search = operands.optional_text(4),
        .filter = reason_filter_of(operands.optional_filter_text(5)),
        .repo_filter = operands.optional_filter_text(6),
        .sort_by = installed_sort_of(operands.optional_text(7)),
        .sort_dir = sort_direction_of(operands.optional_text(8)),
    };
    if (auto valid = validate_pagination(options.offset, options.limit); !valid)
        return std::unexpected(std::move(valid.error()));
    return options;
}

PackageListResponse installed_answer(const std::vector<LocalPackage>& installed,
                                     const ListInstalledOptions& options,
                                     const RepositoryOf& repository_of,
                                     const std::vector<std::string>& repositories,
                                     std::vector<std::string> warnings)
{
    // Stays empty without a search text, and then every package passes. The text is lowered once,
    // before the loop.
    std::optional<LowerCaseMatcher> matcher;
    if (options.search)
        matcher.emplace(to_lower(*options.search));

    PackageListResponse response;
    std::vector<InstalledEntry> entries;
    for (const LocalPackage& package : installed) {
        // A match in either the name or the description is enough; without a description the name
        // alone decides.
        if (matcher && !matcher->matches(package.name) &&
            (!package.description || !matcher->matches(*package.description)))
            continue;
        // Looked up after the search, so packages the search drops cost no lookup.
        const std::string* repository = repository_of(package.name);
        if (options.repo_filter) {
            const std::string_view repo = repository ? std::string_view(*repository) : k_local_repo;
            if (repo != *options.repo_filter)
                continue;
        }
        // Counted after the search and repository filters but before the reason filter. With 3
        // explicit packages and 2 dependencies left, the explicit filter still reports 3 and 2,
        // while `total` is 3.
        ++(package.dependency ? response.total_dependency : response.total_explicit);
        if ((options.filter == ReasonFilter::explicit_installs && package.dependency) ||
            (options.filter == ReasonFilter::dependencies && !package.dependency))
            continue;
        entries.push_back({&package, repository});
    }
    // Must be taken before paging: it counts every match, not the page, and `entries` is moved
    // from below.
    response.total = entries.size();

    switch (options.sort_by) {
    case InstalledSort::none: break;
    case InstalledSort::name:
        stable_sort_directed(entries, options.sort_dir,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return a.package->name < b.package->name;
                             });
        break;
    case InstalledSort::size:
        stable_sort_directed(entries, options.sort_dir,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return a.package->installed_size < b.package->installed_size;
                             });
        break;
    case InstalledSort::date:
        // A missing date (0) sorts before every date.
        stable_sort_directed(entries, options.sort_dir,
                             [](const InstalledEntry& a, const InstalledEntry& b) {
                                 return recorded_date(a.package->install_date) <
                                        recorded_date(b.package->install_date);
                             });
        break;
    }

    // Sorting comes first, so a page is a slice of the whole sorted result. Strings are copied
    // into the response for this page only.
    for (const auto& entry : page_of(std::move(entries), options.offset, options.limit)) {
        const LocalPackage& package = *entry.package;
        response.packages.push_back(Package{
            .name = std::string(package.name),
            .version = std::string(package.version),
            .description = optional_string(package.description),
            .installed_size = package.installed_size,
            .install_date = recorded_date(package.install_date),
            .reason = reason_word(package.dependency),
            .repository =
                entry.repository ? std::optional<std::string>(*entry.repository) : std::nullopt,
        });
    }
    // The set sorts the names and drops duplicates: "extra", "core" becomes "core", "extra",
    // "local". The list does not depend on the filters, so it also names repositories without a
    // match.
    std::set<std::string> names(repositories.begin(), repositories.end());
    names.emplace(k_local_repo);
    response.repositories.assign(names.begin(), names.end());
    response.warnings = std::move(warnings);
    return response;
}

// Copies the record's texts into the response. `repository` is passed on as given, so an empty one
// stays empty.
PackageDetails package_details_of(const LocalPackage& package,
                                  std::optional<std::string> repository)
{
    PackageDetails details;
    details.name = package.name;
    details.version = package.version;
    details.description = optional_string(package.description);
    details.url = optional_string(package.url);
    details.licenses.assign(package.licenses.begin(), package.licenses.end());
    details.groups.assign(package.groups.begin(), package.groups.end());
    details.provides = names_of(package.provides);
    details.depends = names_of(package.depends);
    details.optdepends = names_of(package.optdepends);
    details.conflicts = names_of(package.conflicts);
    details.replaces = names_of(package.replaces);
    details.installed_size = package.installed_size;
    details.packager = optional_string(package.packager);
    details.architecture = optional_string(package.architecture);
    details.build_date = package.build_date;
    details.install_date = recorded_date(package.install_date);
    details.reason = reason_word(package.dependency);
    details.validation = validation_words(package.validation);
    details.repository = std::move(repository);
    return details;
}

} // namespace larkspur
