#pragma once

// Every record the program writes. The BOOST_DESCRIBE_STRUCT line beside each record is its JSON
// field order; json::to_json writes all of them. Records own their strings.

#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {

// The one reply of a failed document command, and of a stream command's usage error; a stream
// command that fails otherwise ends with a failed closing line (emit_complete) instead.
struct ErrorResponse {
    std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (error))

// One command of the table, as `version` lists it.
struct CommandInfo {
    std::string word;
    std::string operands;
    bool lock = false; // takes the database lock at some moment
    std::string reply; // "document" or "stream"
};
BOOST_DESCRIBE_STRUCT(CommandInfo, (), (word, operands, lock, reply))

struct VersionResponse {
    std::string version;
    std::string libalpm;
    std::string pacman_conf_rules; // the pacman release whose pacman.conf rules are followed
    std::vector<CommandInfo> commands;
};
BOOST_DESCRIBE_STRUCT(VersionResponse, (), (version, libalpm, pacman_conf_rules, commands))

// One installed package of the installed listing.
struct Package {
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::int64_t installed_size = 0;
    std::optional<std::int64_t> install_date;
    std::string reason;
    std::optional<std::string> repository;
};
BOOST_DESCRIBE_STRUCT(Package, (),
                      (name, version, description, installed_size, install_date, reason,
                       repository))

struct PackageListResponse {
    std::vector<Package> packages;
    std::size_t total = 0;
    std::size_t total_explicit = 0;
    std::size_t total_dependency = 0;
    std::vector<std::string> repositories;
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(PackageListResponse, (),
                      (packages, total, total_explicit, total_dependency, repositories, warnings))

// One package found in one sync database.
struct SearchResult {
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::string repository;
    bool installed = false;
    std::optional<std::string> installed_version;
};
BOOST_DESCRIBE_STRUCT(SearchResult, (),
                      (name, version, description, repository, installed, installed_version))

struct SearchResponse {
    std::vector<SearchResult> results;
    std::size_t total = 0;
    std::size_t total_installed = 0;
    std::size_t total_not_installed = 0;
    std::vector<std::string> repositories;
};
BOOST_DESCRIBE_STRUCT(SearchResponse, (),
                      (results, total, total_installed, total_not_installed, repositories))

// The fields both package records share, filled the same way from a libalpm package.
struct PackageCommon {
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::vector<std::string> licenses;
    std::vector<std::string> groups;
    std::vector<std::string> provides;
    std::vector<std::string> depends;
    std::vector<std::string> optdepends;
    std::vector<std::string> conflicts;
    std::vector<std::string> replaces;
};
BOOST_DESCRIBE_STRUCT(PackageCommon, (),
                      (name, version, description, url, licenses, groups, provides, depends,
                       optdepends, conflicts, replaces))

// An installed package in full.
struct PackageDetails : PackageCommon {
    std::int64_t installed_size = 0;
    std::optional<std::string> packager;
    std::optional<std::string> architecture;
    std::int64_t build_date = 0;
    std::optional<std::int64_t> install_date;
    std::string reason;
    std::vector<std::string> validation;
    std::optional<std::string> repository;
};
BOOST_DESCRIBE_STRUCT(PackageDetails, (PackageCommon),
                      (installed_size, packager, architecture, build_date, install_date, reason,
                       validation, repository))

// A package of a sync database in full.
struct SyncPackageDetails : PackageCommon {
    std::int64_t download_size = 0;
    std::int64_t installed_size = 0;
    std::optional<std::string> packager;
    std::optional<std::string> architecture;
    std::int64_t build_date = 0;
    std::string repository;
};
BOOST_DESCRIBE_STRUCT(SyncPackageDetails, (PackageCommon),
                      (download_size, installed_size, packager, architecture, build_date,
                       repository))

struct UpdateInfo {
    std::string name;
    std::string current_version;
    std::string new_version;
    std::int64_t download_size = 0;
    std::int64_t current_size = 0;
    std::int64_t new_size = 0;
    std::string repository;
};
BOOST_DESCRIBE_STRUCT(UpdateInfo, (),
                      (name, current_version, new_version, download_size, current_size, new_size,
                       repository))

struct UpdatesResponse {
    std::vector<UpdateInfo> updates;
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(UpdatesResponse, (), (updates, warnings))

struct OrphanPackage {
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::int64_t installed_size = 0;
    std::optional<std::int64_t> install_date;
    std::optional<std::string> repository;
};
BOOST_DESCRIBE_STRUCT(OrphanPackage, (),
                      (name, version, description, installed_size, install_date, repository))

struct OrphanListResponse {
    std::vector<OrphanPackage> orphans;
    std::int64_t total_size = 0;
};
BOOST_DESCRIBE_STRUCT(OrphanListResponse, (), (orphans, total_size))

// One server entry of the mirror list file.
struct MirrorEntry {
    std::string url;
    bool enabled = false;
    std::optional<std::string> comment;
};
BOOST_DESCRIBE_STRUCT(MirrorEntry, (), (url, enabled, comment))

struct MirrorListResponse {
    std::vector<MirrorEntry> mirrors;
    std::size_t enabled_count = 0;
};
BOOST_DESCRIBE_STRUCT(MirrorListResponse, (), (mirrors, enabled_count))

// One mirror as the mirror status service reports it.
struct MirrorStatus {
    std::string url;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    std::optional<std::string> last_sync;
    std::optional<std::int64_t> delay;
    std::optional<double> score;
    std::optional<double> completion_pct;
    bool active = false;
    bool ipv4 = false;
    bool ipv6 = false;
};
BOOST_DESCRIBE_STRUCT(MirrorStatus, (),
                      (url, country, country_code, last_sync, delay, score, completion_pct, active,
                       ipv4, ipv6))

struct MirrorStatusResponse {
    std::vector<MirrorStatus> mirrors;
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(MirrorStatusResponse, (), (mirrors, warnings))

// A mirror of the status service that passed the checks of rank-mirrors: every field the
// service gives, in its order, then the measured rate and the mirror list line it would take.
struct RankedMirror {
    std::string url;
    std::string protocol;
    std::optional<std::string> last_sync;
    std::optional<double> completion_pct;
    std::optional<std::int64_t> delay;
    std::optional<double> duration_avg;
    std::optional<double> duration_stddev;
    std::optional<double> score;
    bool active = false;
    std::optional<std::string> country;
    std::optional<std::string> country_code;
    bool isos = false;
    bool ipv4 = false;
    bool ipv6 = false;
    std::optional<std::string> details;
    std::int64_t rate = 0; // bytes per second of the core database's download
    std::string server;    // the Server value: URL$repo/os/$arch
};
BOOST_DESCRIBE_STRUCT(RankedMirror, (),
                      (url, protocol, last_sync, completion_pct, delay, duration_avg,
                       duration_stddev, score, active, country, country_code, isos, ipv4, ipv6,
                       details, rate, server))

struct SkippedMirror {
    std::string url;
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(SkippedMirror, (), (url, reason))

struct RankedMirrorsResponse {
    std::vector<RankedMirror> mirrors;
    std::vector<SkippedMirror> skipped;
    std::size_t tested = 0;
};
BOOST_DESCRIBE_STRUCT(RankedMirrorsResponse, (), (mirrors, skipped, tested))

// What write-mirrorlist would write, and the plan that confirms exactly that text.
struct MirrorListPreview {
    std::string path;
    std::string text;
    std::string plan;
};
BOOST_DESCRIBE_STRUCT(MirrorListPreview, (), (path, text, plan))

// One entry of the distribution's news feed.
struct NewsItem {
    std::string title;
    std::string link;
    std::string published;
    std::string summary;
};
BOOST_DESCRIBE_STRUCT(NewsItem, (), (title, link, published, summary))

struct NewsResponse {
    std::vector<NewsItem> items;
};
BOOST_DESCRIBE_STRUCT(NewsResponse, (), (items))

// What a user should weigh before building a package of the AUR.
struct AurRisk {
    bool orphan = false;                     // no maintainer
    bool out_of_date = false;                // flagged out of date
    bool new_package = false;                // first submitted less than 30 days ago
    bool recently_adopted_or_changed = false; // last modified less than 7 days ago
    bool shadows_repo_package = false; // a configured repository has the name or provides it
    std::optional<std::string> installed_version;
};
BOOST_DESCRIBE_STRUCT(AurRisk, (),
                      (orphan, out_of_date, new_package, recently_adopted_or_changed,
                       shadows_repo_package, installed_version))

// A package of the AUR as its RPC's search gives it, under our names.
struct AurPackage {
    std::int64_t id = 0;
    std::string name;
    std::int64_t package_base_id = 0;
    std::string package_base;
    std::optional<std::string> maintainer;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::string url_path;
    std::int64_t num_votes = 0;
    double popularity = 0;
    std::optional<std::int64_t> out_of_date; // when it was flagged, Unix seconds
    std::int64_t first_submitted = 0;
    std::int64_t last_modified = 0;
    AurRisk risk;
};
BOOST_DESCRIBE_STRUCT(AurPackage, (),
                      (id, name, package_base_id, package_base, maintainer, version, description,
                       url, url_path, num_votes, popularity, out_of_date, first_submitted,
                       last_modified, risk))

// A package of the AUR as its RPC's info gives it: the search's fields and the lists.
struct AurPackageDetails {
    std::int64_t id = 0;
    std::string name;
    std::int64_t package_base_id = 0;
    std::string package_base;
    std::optional<std::string> maintainer;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::string url_path;
    std::int64_t num_votes = 0;
    double popularity = 0;
    std::optional<std::int64_t> out_of_date;
    std::int64_t first_submitted = 0;
    std::int64_t last_modified = 0;
    std::optional<std::string> submitter;
    std::vector<std::string> depends;
    std::vector<std::string> make_depends;
    std::vector<std::string> check_depends;
    std::vector<std::string> opt_depends;
    std::vector<std::string> conflicts;
    std::vector<std::string> provides;
    std::vector<std::string> replaces;
    std::vector<std::string> groups;
    std::vector<std::string> license;
    std::vector<std::string> keywords;
    std::vector<std::string> co_maintainers;
    AurRisk risk;
};
BOOST_DESCRIBE_STRUCT(AurPackageDetails, (),
                      (id, name, package_base_id, package_base, maintainer, version, description,
                       url, url_path, num_votes, popularity, out_of_date, first_submitted,
                       last_modified, submitter, depends, make_depends, check_depends,
                       opt_depends, conflicts, provides, replaces, groups, license, keywords,
                       co_maintainers, risk))

struct AurSearchResponse {
    std::vector<AurPackage> results;
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(AurSearchResponse, (), (results, warnings))

struct AurInfoResponse {
    std::vector<AurPackageDetails> packages;
    std::vector<std::string> missing;
};
BOOST_DESCRIBE_STRUCT(AurInfoResponse, (), (packages, missing))

struct AurUpdate {
    std::string name;
    std::string current_version;
    std::string new_version;
    std::optional<std::int64_t> out_of_date;
};
BOOST_DESCRIBE_STRUCT(AurUpdate, (), (name, current_version, new_version, out_of_date))

struct AurUpdatesResponse {
    std::vector<AurUpdate> updates;
    std::vector<std::string> not_in_aur;
};
BOOST_DESCRIBE_STRUCT(AurUpdatesResponse, (), (updates, not_in_aur))

struct AurFetchResponse {
    std::string package_base;
    std::string dir;
    std::vector<std::string> files;
};
BOOST_DESCRIBE_STRUCT(AurFetchResponse, (), (package_base, dir, files))
// One package file in the package cache.
struct CachePackage {
    std::string name;
    std::string version;
    std::string filename;
    std::int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(CachePackage, (), (name, version, filename, size))

struct CacheListResponse {
    std::vector<CachePackage> packages;
    std::int64_t total_size = 0;
};
BOOST_DESCRIBE_STRUCT(CacheListResponse, (), (packages, total_size))

// One cached package file beside the version of that package installed now.
struct CachedVersion {
    std::string name;
    std::string version;
    std::string filename;
    std::int64_t size = 0;
    std::optional<std::string> installed_version;
    bool is_older = false;
};
BOOST_DESCRIBE_STRUCT(CachedVersion, (),
                      (name, version, filename, size, installed_version, is_older))

struct CachedVersionsResponse {
    std::vector<CachedVersion> versions;
};
BOOST_DESCRIBE_STRUCT(CachedVersionsResponse, (), (versions))

// One package file of the Arch Linux Archive. `signed_` is the key "signed": whether the
// Archive lists the file's detached signature beside it.
struct ArchiveVersion {
    std::string version;
    std::string arch;
    std::string filename;
    std::string url;
    bool signed_ = false;
    bool cached = false;    // a CacheDir holds a file of this name
    bool installed = false; // the installed version is this version
};
BOOST_DESCRIBE_STRUCT(ArchiveVersion, (),
                      (version, arch, filename, url, signed_, cached, installed))

struct ArchiveVersionsResponse {
    std::string package;
    std::vector<ArchiveVersion> versions;
};
BOOST_DESCRIBE_STRUCT(ArchiveVersionsResponse, (), (package, versions))

// A package file cleaning the cache removes: a cache listing's record and the full path, the
// line of the plan (two CacheDirs may hold the same file name).
struct RemovedCachePackage {
    std::string name;
    std::string version;
    std::string filename;
    std::int64_t size = 0;
    std::string path;
};
BOOST_DESCRIBE_STRUCT(RemovedCachePackage, (), (name, version, filename, size, path))

// What cleaning the cache would remove: the package files (a signature going with its package
// counts in `freed`), how many package files stay, and the plan of the removal.
struct CacheCleaningResponse {
    std::vector<RemovedCachePackage> remove;
    std::size_t kept = 0;
    std::int64_t freed = 0;
    std::string plan;
};
BOOST_DESCRIBE_STRUCT(CacheCleaningResponse, (), (remove, kept, freed, plan))

// One package of a dependency graph; `id` is the package name.
struct DependencyNode {
    std::string id;
    std::string name;
    std::string version;
    std::uint32_t depth = 0;
    bool installed = false;
    std::optional<std::string> reason;
    std::optional<std::string> repository;
};
BOOST_DESCRIBE_STRUCT(DependencyNode, (), (id, name, version, depth, installed, reason, repository))

struct DependencyEdge {
    std::string source;
    std::string target;
    std::string edge_type;
};
BOOST_DESCRIBE_STRUCT(DependencyEdge, (), (source, target, edge_type))

struct DependencyGraphResponse {
    std::vector<DependencyNode> nodes;
    std::vector<DependencyEdge> edges;
};
BOOST_DESCRIBE_STRUCT(DependencyGraphResponse, (), (nodes, edges))

// One key of the package-signing keyring.
struct KeyringKey {
    std::string fingerprint;
    std::string uid;
    std::optional<std::string> created; // "YYYY-MM-DD"
    std::optional<std::string> expires; // "YYYY-MM-DD"; null for a key that never expires
    std::string trust;
};
BOOST_DESCRIBE_STRUCT(KeyringKey, (), (fingerprint, uid, created, expires, trust))

struct KeyringStatusResponse {
    std::vector<KeyringKey> keys;
};
BOOST_DESCRIBE_STRUCT(KeyringStatusResponse, (), (keys))

// A key as a key server gives it, received into a private GnuPG home, and the plan that
// confirms trusting exactly that key.
struct TrustKeyPreflightResponse {
    std::string fingerprint;
    std::string uid;
    std::optional<std::string> created; // "YYYY-MM-DD"
    std::optional<std::string> expires; // "YYYY-MM-DD"; null for a key that never expires
    bool revoked = false;
    std::string plan;
};
BOOST_DESCRIBE_STRUCT(TrustKeyPreflightResponse, (),
                      (fingerprint, uid, created, expires, revoked, plan))
// What an upgrade (or another change) would involve, found by preparing its transaction and
// releasing it uncommitted.
struct ConflictInfo {
    std::string package1;
    std::string package2;
};
BOOST_DESCRIBE_STRUCT(ConflictInfo, (), (package1, package2))

struct ReplacementInfo {
    std::string old_package;
    std::string new_package;
};
BOOST_DESCRIBE_STRUCT(ReplacementInfo, (), (old_package, new_package))

struct ProviderChoice {
    std::string dependency; // with its version constraint, as libalpm writes it
    std::vector<std::string> providers;
};
BOOST_DESCRIBE_STRUCT(ProviderChoice, (), (dependency, providers))

struct KeyInfo {
    std::string fingerprint;
    std::string uid;
};
BOOST_DESCRIBE_STRUCT(KeyInfo, (), (fingerprint, uid))

// One package of the prepared transaction: old_version null for a new install, new_version
// null for a removal.
struct PreflightPackage {
    std::string name;
    std::optional<std::string> old_version;
    std::optional<std::string> new_version;
};
BOOST_DESCRIBE_STRUCT(PreflightPackage, (), (name, old_version, new_version))

struct UnresolvedDependency {
    std::string package;
    std::string dependency;
};
BOOST_DESCRIBE_STRUCT(UnresolvedDependency, (), (package, dependency))

struct PreflightResponse {
    std::vector<ConflictInfo> conflicts;
    std::vector<ReplacementInfo> replacements;
    std::vector<ProviderChoice> providers;
    std::vector<KeyInfo> keys;
    std::vector<std::string> skipped;
    std::int64_t total_download_size = 0;
    std::vector<PreflightPackage> packages;
    std::optional<std::string> error;
    std::vector<UnresolvedDependency> unresolved;
    // What the user confirms: the digest of `packages` (plan_of), none with an error.
    std::optional<std::string> plan;
};
BOOST_DESCRIBE_STRUCT(PreflightResponse, (),
                      (conflicts, replacements, providers, keys, skipped, total_download_size,
                       packages, error, unresolved, plan))

// One package action of the pacman log.
struct LogEntry {
    std::string timestamp; // the log's own timestamp text, without the brackets
    std::string action;    // "installed", "upgraded", "downgraded", "reinstalled", "removed"
    std::string package;
    std::optional<std::string> old_version;
    std::optional<std::string> new_version;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (timestamp, action, package, old_version, new_version))

// The actions of one package transaction of the pacman log.
struct LogGroup {
    std::string id;
    std::string start_time;
    std::string end_time;
    std::vector<LogEntry> entries;
    std::size_t upgraded_count = 0;
    std::size_t installed_count = 0;
    std::size_t removed_count = 0;
    std::size_t downgraded_count = 0;
    std::size_t reinstalled_count = 0;
};
BOOST_DESCRIBE_STRUCT(LogGroup, (),
                      (id, start_time, end_time, entries, upgraded_count, installed_count,
                       removed_count, downgraded_count, reinstalled_count))

struct HistoryResponse {
    std::vector<LogEntry> entries;
    std::size_t total = 0;
};
BOOST_DESCRIBE_STRUCT(HistoryResponse, (), (entries, total))

struct HistoryGroupsResponse {
    std::vector<LogGroup> groups;
    std::size_t total = 0;
};
BOOST_DESCRIBE_STRUCT(HistoryGroupsResponse, (), (groups, total))

// One run of the scheduled upgrade. The scheduled-run log stores exactly these fields, in this
// order, one JSON object per line.
struct ScheduledRunEntry {
    std::string timestamp;
    std::string mode;
    bool success = false;
    std::size_t packages_checked = 0;
    std::size_t packages_upgraded = 0;
    std::optional<std::string> error;
    std::vector<std::string> details;
};
BOOST_DESCRIBE_STRUCT(ScheduledRunEntry, (),
                      (timestamp, mode, success, packages_checked, packages_upgraded, error,
                       details))

struct ScheduledRunsResponse {
    std::vector<ScheduledRunEntry> runs;
    std::size_t total = 0;
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(ScheduledRunsResponse, (), (runs, total, warnings))

// One advisory group of the security tracker that concerns one installed package, never merged
// with the package's other groups. `state`: "update_available" (a configured repository offers
// `fixed` or newer), "fix_not_in_repos" (`fixed` is newer than the installed version, but no
// repository offers it yet), "no_fix_known" (no `fixed`, the installed version not newer than the
// affected one), "likely_stale" (no `fixed`, the installed version newer than the affected one).
struct Advisory {
    std::string package;
    std::string installed_version;
    std::string group;
    std::string severity;
    std::string type;
    std::vector<std::string> issues;
    std::vector<std::string> advisories;
    std::optional<std::string> fixed;
    std::string state;
};
BOOST_DESCRIBE_STRUCT(Advisory, (),
                      (package, installed_version, group, severity, type, issues, advisories, fixed,
                       state))

struct AdvisoriesResponse {
    std::vector<Advisory> advisories;
    std::string fetched; // when the tracker gave or confirmed the copy used, UTC
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(AdvisoriesResponse, (), (advisories, fetched, warnings))

// A news item of the upgrade briefing, with the pending updates it names.
struct BriefingNews : NewsItem {
    std::vector<std::string> mentions;
};
BOOST_DESCRIBE_STRUCT(BriefingNews, (NewsItem), (mentions))

// A backup file of a package being upgraded that no longer holds what the package installed:
// `modified` true for a changed file, false for one that is gone.
struct BriefingConfigFile {
    std::string path;
    std::string package;
    bool modified = false;
};
BOOST_DESCRIBE_STRUCT(BriefingConfigFile, (), (path, package, modified))

// A hook the upgrade runs: `when` "PreTransaction" or "PostTransaction", `description` its
// Description (what libalpm shows while running it), if it has one.
struct BriefingHook {
    std::string name;
    std::string reason;
    std::string when;
    std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(BriefingHook, (), (name, reason, when, description))

// A hook file that makes every transaction fail, now or with the next pacman: the file (or the
// hook directory libalpm cannot read), the installed package that owns it, and why.
struct HookBlocker {
    std::string path;
    std::optional<std::string> package;
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(HookBlocker, (), (path, package, reason))

struct UpgradeBriefingResponse {
    std::vector<UpdateInfo> updates;
    std::vector<BriefingNews> news;
    bool keyring_first = false;
    std::vector<std::string> reboot;
    std::vector<BriefingConfigFile> config_files;
    std::vector<BriefingHook> hooks;
    std::vector<HookBlocker> blockers;
    std::vector<Advisory> security; // the update_available advisories the pending upgrade fixes
    std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(UpgradeBriefingResponse, (),
                      (updates, news, keyring_first, reboot, config_files, hooks, blockers,
                       security,
                       warnings))

// A .pacnew or .pacsave file beside the configuration file it belongs to.
struct PacnewFile {
    std::string path;
    std::string kind; // "pacnew", "pacsave"
    std::optional<std::string> package;
    std::optional<bool> original_modified;
};
BOOST_DESCRIBE_STRUCT(PacnewFile, (), (path, kind, package, original_modified))

struct PacnewResponse {
    std::vector<PacnewFile> files;
};
BOOST_DESCRIBE_STRUCT(PacnewResponse, (), (files))

// A .pacnew or .pacsave file against the file beside it: `diff -u` from `other` to `path`.
struct PacnewDiffResponse {
    std::string path;
    std::string other;
    std::string diff;
};
BOOST_DESCRIBE_STRUCT(PacnewDiffResponse, (), (path, other, diff))

// One file a resolution of a .pacnew or .pacsave changes.
struct PacnewChange {
    std::string path;
    std::string change; // "removed", "replaced", "created"
};
BOOST_DESCRIBE_STRUCT(PacnewChange, (), (path, change))

// What resolving a .pacnew or .pacsave would change, and the plan that confirms it.
struct PacnewResolutionResponse {
    std::string path;
    std::string kind;   // "pacnew", "pacsave"
    std::string action; // "keep", "replace", "delete"
    std::string other;
    std::vector<PacnewChange> changes;
    std::string plan;
};
BOOST_DESCRIBE_STRUCT(PacnewResolutionResponse, (), (path, kind, action, other, changes, plan))

// A process that still maps files the package database has replaced or removed.
struct StaleProcess {
    std::int64_t pid = 0;
    std::string command;
    std::optional<std::string> unit;
    std::vector<std::string> files;
};
BOOST_DESCRIBE_STRUCT(StaleProcess, (), (pid, command, unit, files))

struct RebootResponse {
    std::vector<std::string> reboot;
    std::vector<StaleProcess> processes;
};
BOOST_DESCRIBE_STRUCT(RebootResponse, (), (reboot, processes))

struct DoctorCheck {
    std::string name;
    bool ok = false;
    std::string message;
    std::optional<std::string> fix;
};
BOOST_DESCRIBE_STRUCT(DoctorCheck, (), (name, ok, message, fix))

struct DoctorResponse {
    std::vector<DoctorCheck> checks;
};
BOOST_DESCRIBE_STRUCT(DoctorResponse, (), (checks))
// One file of an installed package: the path as pacman -Ql prints it and what is there now:
// "file", "directory", "link" or "missing".
struct PackageFile {
    std::string path;
    std::string type;
};
BOOST_DESCRIBE_STRUCT(PackageFile, (), (path, type))

struct PackageFilesResponse {
    std::string package;
    std::vector<PackageFile> files;
};
BOOST_DESCRIBE_STRUCT(PackageFilesResponse, (), (package, files))

struct FileOwner {
    std::string name;
    std::string version;
};
BOOST_DESCRIBE_STRUCT(FileOwner, (), (name, version))

// `path` as pacman -Qo looks it up: resolved, with a '/' after a directory.
struct FileOwnerResponse {
    std::string path;
    std::vector<FileOwner> owners;
};
BOOST_DESCRIBE_STRUCT(FileOwnerResponse, (), (path, owners))

struct RequiredByEntry {
    std::string name;
    std::uint32_t depth = 0;
    bool optional = false;
};
BOOST_DESCRIBE_STRUCT(RequiredByEntry, (), (name, depth, optional))

struct RequiredByResponse {
    std::string package;
    std::vector<RequiredByEntry> required_by;
};
BOOST_DESCRIBE_STRUCT(RequiredByResponse, (), (package, required_by))

// What changing an install reason would do: the reason words, and the packages that would
// become orphans by it.
struct ReasonPreflightResponse {
    std::string package;
    std::string old_reason;
    std::string new_reason;
    std::vector<std::string> new_orphans;
};
BOOST_DESCRIBE_STRUCT(ReasonPreflightResponse, (), (package, old_reason, new_reason, new_orphans))

// A file that differs from the package's mtree: "size", "mtime", "mode", "owner", "checksum",
// "type" in that order. `backup` for one of the package's backup files, whose changed contents
// pacman expects (pacman -Qkk prints them as "backup file:" lines, not as errors).
struct ModifiedFile {
    std::string path;
    std::vector<std::string> what;
    bool backup = false;
};
BOOST_DESCRIBE_STRUCT(ModifiedFile, (), (path, what, backup))

struct FileCheckPackage {
    std::string name;
    std::vector<std::string> missing;
    std::vector<ModifiedFile> modified;
};
BOOST_DESCRIBE_STRUCT(FileCheckPackage, (), (name, missing, modified))

// A package whose files could not be compared with what it installed: "no mtree file".
struct UncheckedPackage {
    std::string name;
    std::string reason;
};
BOOST_DESCRIBE_STRUCT(UncheckedPackage, (), (name, reason))

struct FileCheckResponse {
    std::vector<FileCheckPackage> packages;
    std::vector<UncheckedPackage> unchecked;
    std::size_t checked = 0;
};
BOOST_DESCRIBE_STRUCT(FileCheckResponse, (), (packages, unchecked, checked))

} // namespace larkspur
