// larkspur-bench-log FILE [BYTES]: writes a pacman log of about BYTES bytes (default 50 MB,
// about 600,000 lines) to FILE for the history benchmarks. It reads like the log of a machine
// kept up to date for seventeen years: untagged lines with minute timestamps first (pacman 4.0
// and before), then [PACMAN] action lines (pacman 4.1), then [ALPM] transactions, from 2018 on
// with ISO timestamps whose offset changes with the seasons. Runs are mostly full upgrades with
// hooks and scriptlet output, some installs and removals, a few interrupted or failed
// transactions. A fixed seed makes the same bytes on every machine.

#include "random.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

using larkspur::bench::Random;

// This seeds the one random stream that main() hands to LogWriter. Another value, or one draw more
// or less in the code below, shifts the choices that follow and gives a different log.
constexpr std::uint64_t k_seed = 0x7061636d616e6c67; // "pacmanlg"
constexpr std::uint64_t k_default_bytes = 50'000'000;
// The time is 10:00 UTC, so the first line, stamped with the winter offset, reads 11:00.
constexpr std::int64_t k_first_run = 1235901600;   // 2009-03-01
// This threshold and the two below must stay in rising order, because generation() tests them from
// the oldest on and stops at the first that m_time has not reached.
constexpr std::int64_t k_tagged_from = 1356998400; // 2013-01-01: pacman 4.1
constexpr std::int64_t k_alpm_from = 1420070400;   // 2015-01-01: pacman 4.2
constexpr std::int64_t k_iso_from = 1527811200;    // 2018-06-01: pacman 5.1
constexpr std::size_t k_package_count = 1500;

// The values run from oldest to newest, and has_transactions() relies on that with its >= test. A
// new format must go in at its place in time and needs its own case in alpm_line().
enum class Generation { untagged, pacman_tag, alpm_tag, alpm_iso };

// Repeated entries act as weights: "lib" stands here twice, so it turns up more often than
// "perl-", which stands once.
const std::vector<std::string_view> k_prefixes = {"",      "",        "",      "",        "lib",
                                                  "lib",   "python-", "perl-", "ruby-",   "lib32-",
                                                  "xorg-", "qt6-",    "gst-",  "haskell-"};
const std::vector<std::string_view> k_stems = {
    "glib2",       "openssl",  "zlib",           "curl",     "mesa",      "systemd",    "gtk3",
    "ffmpeg",      "pango",    "cairo",          "harfbuzz", "freetype2", "fontconfig", "icu",
    "sqlite",      "pcre2",    "llvm",           "clang",    "python",    "perl",       "ruby",
    "nodejs",      "linux",    "firmware",       "pipewire", "wayland",   "vulkan",     "dbus",
    "polkit",      "udisks2",  "networkmanager", "bluez",    "alsa",      "pulse",      "jack",
    "x264",        "x265",     "libvpx",         "opus",     "flac",      "boost",      "fmt",
    "spdlog",      "protobuf", "grpc",           "rust",     "go",        "java",       "texlive",
    "ghostscript", "poppler",  "cups",           "sane",     "gimp",      "inkscape",   "krita"};
const std::vector<std::string_view> k_suffixes = {
    "", "", "", "", "-utils", "-tools", "-docs", "-git", "-common", "-data", "2", "-cli"};
const std::vector<std::string_view> k_hooks = {"20-systemd-sysusers.hook",
                                               "30-systemd-daemon-reload-system.hook",
                                               "30-systemd-tmpfiles.hook",
                                               "30-systemd-udev-reload.hook",
                                               "30-systemd-update.hook",
                                               "60-depmod.hook",
                                               "90-mkinitcpio-install.hook",
                                               "gtk-update-icon-cache.hook",
                                               "update-desktop-database.hook",
                                               "texinfo-install.hook",
                                               "fontconfig.hook"};
// Lines are picked from here one by one and independently, so scriptlet output in the log has the
// right look but not the order of a real image build.
const std::vector<std::string_view> k_scriptlet_lines = {
    "==> Building image from preset: /etc/mkinitcpio.d/linux.preset: 'default'",
    "==> Using configuration file: '/etc/mkinitcpio.conf'",
    "  -> -k /boot/vmlinuz-linux -c /etc/mkinitcpio.conf -g /boot/initramfs-linux.img",
    "==> Starting build: '6.7.2-arch1-1'",
    "  -> Running build hook: [base]",
    "  -> Running build hook: [udev]",
    "  -> Running build hook: [autodetect]",
    "  -> Running build hook: [keyboard]",
    "==> Generating module dependencies",
    "==> Creating zstd-compressed initcpio image: '/boot/initramfs-linux.img'",
    "==> Image generation successful",
    "(1/1) Reloading system manager configuration...",
    "Created symlink /etc/systemd/system/multi-user.target.wants/foo.service.",
    ">>> Updating module dependencies. Please wait ...",
    "warning: directory permissions differ on /var/lib/private"};

// A package's state as the log moves on. The counters are the source of the version text, and they
// survive a removal, so a later installation logs the version the package had when it was removed.
struct Package {
    std::string name;
    int major = 1;
    int minor = 0;
    int patch = 0;
    int release = 1;
    bool installed = false;

    std::string version() const
    {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
               "-" + std::to_string(release);
    }
    // Raises one counter and resets those below it, as a real release would. From 1.4.2-3 the
    // result is 1.4.2-4, 2.0.0-1, 1.5.0-1 or 1.4.3-1.
    void bump(Random& random)
    {
        // The chances apply one after another, each to what the earlier ones left: 20% a rebuild,
        // 15% of the other 80% (12%) a major release, 30% of the remaining 68% (about 20%) a minor
        // one, and the rest, about 48%, a patch.
        if (random.chance(20)) {
            ++release;
        } else if (random.chance(15)) {
            ++major;
            minor = 0;
            patch = 0;
            release = 1;
        } else if (random.chance(30)) {
            ++minor;
            patch = 0;
            release = 1;
        } else {
            ++patch;
            release = 1;
        }
    }
};

class LogWriter {
public:
    // Keeps a reference to the random source, which must outlive the writer, and draws the package
    // pool at once. The pool does not grow afterwards, so references into m_packages stay valid
    // during run().
    LogWriter(Random& random, std::uint64_t bytes) : m_random(random), m_target(bytes)
    {
        // run() checks the size only between runs, so the text ends somewhat past the target. The
        // extra 64 KiB usually takes up that last run without copying the whole buffer.
        m_out.reserve(bytes + 65536);
        for (std::size_t i = 0; i < k_package_count; ++i) {
            std::string name = std::string(random.pick(k_prefixes)) +
                               std::string(random.pick(k_stems)) +
                               std::string(random.pick(k_suffixes));
            // For example "lib", "zlib" and "-utils" at index 7 give "libzlib-utils-7".
            name += "-" + std::to_string(i); // names are unique in a log as on a system
            Package package{.name = std::move(name)};
            package.major = static_cast<int>(random.between(0, 30));
            package.minor = static_cast<int>(random.between(0, 20));
            m_packages.push_back(std::move(package));
        }
    }

    // Writes the first installation, then run after run until the target size is reached. It can
    // be called once, since the finished text is moved out of the writer at the end.
    std::string run()
    {
        first_installation();
        // The test comes between runs, never within one, so the log does not stop in the middle of
        // a transaction.
        while (m_out.size() < m_target) {
            m_time += m_random.between(2 * 3600, 16 * 3600);
            // Out of 100 runs about 70 are upgrades, 12 installations, 10 removals and 8 bare
            // refreshes of the package lists.
            const int kind = static_cast<int>(m_random.below(100));
            if (kind < 70)
                full_upgrade();
            else if (kind < 82)
                install();
            else if (kind < 92)
                remove();
            else
                sync_only();
        }
        // A member is not moved implicitly on return; without std::move the whole text would be
        // copied.
        return std::move(m_out);
    }

private:
    // Derives the log format from the simulated clock. m_time only grows, so the formats follow
    // each other and an old one does not come back.
    Generation generation() const
    {
        if (m_time < k_tagged_from)
            return Generation::untagged;
        if (m_time < k_alpm_from)
            return Generation::pacman_tag;
        if (m_time < k_iso_from)
            return Generation::alpm_tag;
        return Generation::alpm_iso;
    }

    // Local time of a central European machine: +0200 from April to October, +0100 otherwise.
    void stamp()
    {
        std::tm utc{};
        const std::time_t probe = m_time;
        gmtime_r(&probe, &utc);
        // tm_mon counts from 0, so 3 is April and 9 is October. The month is taken in UTC, which
        // puts the change of offset at midnight UTC on the first of the month.
        const bool summer = utc.tm_mon >= 3 && utc.tm_mon <= 9;
        // The offset is added by hand and the sum is formatted with gmtime_r, so the time zone of
        // the machine has no influence. 1527811200 is midnight UTC on 2018-06-01 and becomes
        // "[2018-06-01T02:00:00+0200] ".
        const std::time_t local = m_time + (summer ? 7200 : 3600);
        std::tm tm{};
        gmtime_r(&local, &tm);
        char text[64];
        if (generation() == Generation::alpm_iso) {
            std::snprintf(text, sizeof text, "[%04d-%02d-%02dT%02d:%02d:%02d%s] ",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, summer ? "+0200" : "+0100");
        } else {
            std::snprintf(text, sizeof text, "[%04d-%02d-%02d %02d:%02d] ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        }
        m_out += text;
    }

    // A line from pacman itself ("Running ...", warnings of the front end).
    void pacman_line(std::string_view message)
    {
        stamp();
        if (generation() != Generation::untagged)
            m_out += "[PACMAN] ";
        m_out.append(message).push_back('\n');
    }

    // A line from libalpm: actions, transactions, hooks.
    void alpm_line(std::string_view message)
    {
        stamp();
        // There is no default case, so a format without a case here would get no tag at all.
        // pacman_line() differs from this in keeping [PACMAN] for the newer formats too.
        switch (generation()) {
        case Generation::untagged: break;
        case Generation::pacman_tag: m_out += "[PACMAN] "; break;
        case Generation::alpm_tag:
        case Generation::alpm_iso: m_out += "[ALPM] "; break;
        }
        m_out.append(message).push_back('\n');
    }

    void scriptlet_line(std::string_view message)
    {
        stamp();
        if (generation() != Generation::untagged)
            m_out += "[ALPM-SCRIPTLET] ";
        m_out.append(message).push_back('\n');
    }

    // In the older formats begin() and end() write no lines, so a run there shows just its actions
    // and messages.
    bool has_transactions() const { return generation() >= Generation::alpm_tag; }

    // Untagged logs do not record the command line, so the call writes nothing for them. Later
    // formats get, for example, "Running 'pacman -Sy'".
    void command(std::string_view arguments)
    {
        if (generation() != Generation::untagged)
            pacman_line("Running 'pacman " + std::string(arguments) + "'");
    }

    void begin()
    {
        if (has_transactions()) {
            // The number of hooks, 0 to 2, is drawn once in the loop header, before the first
            // pass. These stand for hooks that run ahead of the transaction.
            for (int i = 0, n = static_cast<int>(m_random.below(3)); i < n; ++i)
                alpm_line("running '" + std::string(m_random.pick(k_hooks)) + "'...");
            alpm_line("transaction started");
        }
    }

    // Most transactions complete; a few are interrupted or fail half-way.
    void end()
    {
        // The clock moves on before the format is tested, so time also passes in runs that log no
        // transaction lines.
        m_time += m_random.between(1, 30);
        if (!has_transactions())
            return;
        // About one transaction in 200 is interrupted and one in 200 fails. Both return before the
        // hooks below, and neither undoes the installed flags or versions that the actions have
        // already changed.
        const int outcome = static_cast<int>(m_random.below(200));
        if (outcome == 0) {
            alpm_line("transaction interrupted");
            return;
        }
        if (outcome == 1) {
            alpm_line("transaction failed");
            return;
        }
        alpm_line("transaction completed");
        for (int i = 0, n = static_cast<int>(m_random.between(2, 6)); i < n; ++i) {
            alpm_line("running '" + std::string(m_random.pick(k_hooks)) + "'...");
            if (m_random.chance(30))
                scriptlet_line(m_random.pick(k_scriptlet_lines));
        }
    }

    // Logs one package change, sometimes followed by scriptlet output or a .pacnew warning. The
    // caller updates the package first and passes the finished version text, as "old -> new" for
    // an upgrade.
    void action(std::string_view word, const Package& package, const std::string& versions)
    {
        m_time += m_random.between(0, 2);
        alpm_line(std::string(word) + " " + package.name + " (" + versions + ")");
        if (m_random.chance(8)) {
            const auto lines = m_random.between(1, 12);
            for (std::int64_t i = 0; i < lines; ++i)
                scriptlet_line(m_random.pick(k_scriptlet_lines));
        }
        if (m_random.chance(2))
            alpm_line("warning: /etc/" + package.name + ".conf installed as /etc/" + package.name +
                      ".conf.pacnew");
    }

    // Draws until a package has the wanted state. The result can still be in the other state, so
    // install() looks at the flag before it sets it.
    Package& some_package(bool installed)
    {
        for (;;) {
            Package& package = m_packages[m_random.skewed_below(m_packages.size())];
            if (package.installed == installed)
                return package;
            // This is also what ends the loop when no package has the wanted state: each miss has
            // a 5% chance to leave, so about twenty misses are enough on average.
            if (m_random.chance(5)) // a few are never installed or never removed
                return m_packages[m_random.below(m_packages.size())];
        }
    }

    void full_upgrade()
    {
        command("-Syu");
        pacman_line("synchronizing package lists");
        pacman_line("starting full system upgrade");
        begin();
        const auto count = m_random.between(1, 60);
        for (std::int64_t i = 0; i < count; ++i) {
            Package& package = m_packages[m_random.below(m_packages.size())];
            // A drawn package that is not yet installed enters the system here, as a new
            // dependency would in an upgrade.
            if (!package.installed) {
                package.installed = true;
                action("installed", package, package.version());
                continue;
            }
            // The text must be taken before the counters change, as the log line needs both
            // versions.
            const std::string old_version = package.version();
            // A downgrade goes back by one package release, so 3.4.0-2 becomes 3.4.0-1; the
            // release does not drop below 0.
            if (m_random.chance(1)) {
                --package.release;
                package.release = std::max(package.release, 0);
                action("downgraded", package, old_version + " -> " + package.version());
            } else {
                package.bump(m_random);
                action("upgraded", package, old_version + " -> " + package.version());
            }
        }
        end();
    }

    // The system as it was first set up: a few hundred packages in one run.
    void first_installation()
    {
        command("-S base");
        begin();
        // About 30% of 1,500 packages make some 450 lines. The clock is still in 2009 here, so the
        // calls to command(), begin() and end() add no text.
        for (auto& package : m_packages) {
            if (m_random.chance(30)) {
                package.installed = true;
                action("installed", package, package.version());
            }
        }
        end();
    }

    void install()
    {
        Package& target = some_package(false);
        command("-S " + target.name);
        begin();
        // The flag has to be read before the next line sets it, or the first installation of a
        // package would be logged as "reinstalled".
        const bool reinstall = target.installed;
        target.installed = true;
        action(reinstall ? "reinstalled" : "installed", target, target.version());
        for (std::int64_t i = 0, n = m_random.between(0, 4); i < n; ++i) {
            Package& dependency = some_package(false);
            dependency.installed = true;
            action("installed", dependency, dependency.version());
        }
        end();
    }

    void remove()
    {
        Package& target = some_package(true);
        command("-Rs " + target.name);
        begin();
        target.installed = false;
        action("removed", target, target.version());
        end();
    }

    // No begin() or end(): a refresh of the lists alone is no transaction. Before 2013 a single
    // line remains of it.
    void sync_only()
    {
        command("-Sy");
        pacman_line("synchronizing package lists");
    }

    Random& m_random;
    std::uint64_t m_target;
    std::string m_out;
    std::vector<Package> m_packages;
    // Simulated time in seconds since 1970, UTC. stamp() adds the local offset and generation()
    // picks the format from it.
    std::int64_t m_time = k_first_run;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: larkspur-bench-log FILE [BYTES]\n");
        return 2;
    }
    std::uint64_t bytes = k_default_bytes;
    if (argc == 3) {
        char* end = nullptr;
        bytes = std::strtoull(argv[2], &end, 10);
        // The first test catches text without digits, the second anything after the number, so
        // "50M" is refused instead of being read as 50.
        if (end == argv[2] || *end != '\0' || bytes == 0) {
            std::fprintf(stderr, "larkspur-bench-log: BYTES must be a positive number\n");
            return 2;
        }
    }
    Random random(k_seed);
    // The whole log is built in memory before the file is opened, so BYTES is also roughly the
    // memory needed.
    const std::string log = LogWriter(random, bytes).run();
    // An existing file is emptied. The "e" is a glibc extension that closes the descriptor on
    // exec.
    std::FILE* file = std::fopen(argv[1], "wbe");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(log.data(), 1, log.size(), file) == log.size();
    // Buffered data may reach the disk only in fclose(), so its result counts as much as that of
    // fwrite(). It stands first in the test so that the file is closed even after a short write.
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
