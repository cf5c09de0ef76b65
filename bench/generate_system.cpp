// larkspur-bench-system DIR: writes an Arch-sized system into DIR for the benchmarks: about 1,500
// installed packages and the repositories core (~270), extra (~14,000) and multilib (~280), with
// sync databases near the size of Arch's own. A fixed seed and a generator of our own make the
// same bytes on every machine; the settings file path goes to stdout.

#include "fixture.hpp"
#include "random.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace larkspur::fixture;
namespace fs = std::filesystem;

// Random starts from this fixed value and nearly every choice is drawn from its one sequence.
// Adding, removing or moving a single draw therefore changes everything generated after it, not
// just the value concerned.
constexpr std::uint64_t k_seed = 0x6c61726b73707572; // "larkspur"
constexpr std::size_t k_core_size = 270;
constexpr std::size_t k_extra_size = 14000;
constexpr std::size_t k_multilib_size = 280;
// Counts the repository packages and the orphans together. The selection loop runs until it holds
// 1480 - 12 = 1468 packages, then 12 orphans and 22 foreign packages follow. The result is at
// least 1502, and a little more when the last pick brings many dependencies.
constexpr std::size_t k_installed_target = 1480;
constexpr std::size_t k_foreign_count = 22;
constexpr std::size_t k_orphan_count = 12;
constexpr std::int64_t k_day = 86400;
constexpr std::int64_t k_oldest_build = 1546300800;  // 2019-01-01
constexpr std::int64_t k_newest_build = 1703980800;  // 2023-12-31
constexpr std::int64_t k_first_install = 1640995200; // 2022-01-01

using larkspur::bench::Random;

using Words = std::vector<std::string_view>;

// Picked by position, so inserting or reordering words changes the generated system. The stems
// contain no hyphen, and add_foreign relies on that when it cuts a name at its first hyphen.
const Words k_stems = {
    "glib",      "xml",       "ssl",         "png",       "jpeg",       "tiff",      "webp",
    "curl",      "yaml",      "toml",        "http",      "json",       "crypto",    "audio",
    "video",     "font",      "gtk",         "vulkan",    "wayland",    "dbus",      "usb",
    "bluetooth", "pulse",     "alsa",        "sdl",       "gl",         "zip",       "archive",
    "compress",  "requests",  "numpy",       "pandas",    "flask",      "django",    "pytest",
    "sphinx",    "click",     "jinja",       "markdown",  "docutils",   "pygments",  "lxml",
    "cairo",     "pango",     "harfbuzz",    "freetype",  "fontconfig", "icu",       "unicode",
    "regex",     "pcre",      "sqlite",      "postgres",  "mysql",      "redis",     "mongo",
    "ldap",      "kerberos",  "sasl",        "pam",       "udev",       "input",     "evdev",
    "drm",       "kms",       "mesa",        "egl",       "gbm",        "va",        "vdpau",
    "opus",      "vorbis",    "flac",        "mpg",       "lame",       "theora",    "vpx",
    "aom",       "dav",       "x264",        "x265",      "ffms",       "gstreamer", "pipewire",
    "jack",      "midi",      "osc",         "serial",    "modbus",     "can",       "gpio",
    "i2c",       "spi",       "nfc",         "smartcard", "tpm",        "fido",      "yubikey",
    "gpg",       "age",       "sodium",      "nettle",    "gcrypt",     "tasn",      "idn",
    "psl",       "nghttp",    "quic",        "websocket", "grpc",       "protobuf",  "thrift",
    "avro",      "arrow",     "parquet",     "hdf",       "netcdf",     "fftw",      "blas",
    "lapack",    "eigen",     "boost",       "fmt",       "spdlog",     "tbb",       "openmp",
    "mpi",       "cuda",      "opencl",      "hip",       "sycl",       "llvm",      "clang",
    "lld",       "wasm",      "lua",         "tcl",       "guile",      "scheme",    "lisp",
    "ocaml",     "erlang",    "elixir",      "dart",      "kotlin",     "scala",     "groovy",
    "maven",     "gradle",    "ant",         "meson",     "ninja",      "cmake",     "autoconf",
    "libtool",   "gettext",   "intltool",    "doxygen",   "asciidoc",   "pandoc",    "texinfo",
    "man",       "groff",     "ghostscript", "poppler",   "mupdf",      "djvu",      "epub",
    "ebook",     "calibre",   "office",      "sheet",     "chart",      "plot",      "graph",
    "svg",       "raster",    "vector",      "image",     "photo",      "camera",    "scanner",
    "print",     "cups",      "sane",        "gphoto",    "exif",       "iptc",      "raw",
    "color",     "icc",       "lcms",        "opencolor", "openexr",    "imath",     "alembic",
    "blend",     "mesh",      "voxel",       "physics",   "bullet",     "box",       "game",
    "sprite",    "tile",      "map",         "geo",       "proj",       "gdal",      "osm",
    "gps",       "route",     "nav",         "weather",   "clock",      "calendar",  "contact",
    "mail",      "imap",      "smtp",        "pop",       "news",       "feed",      "rss",
    "atom",      "irc",       "xmpp",        "matrix",    "chat",       "voip",      "sip",
    "rtp",       "stun",      "turn",        "vpn",       "wireguard",  "ipsec",     "tun",
    "net",       "socket",    "dns",         "dhcp",      "ntp",        "ptp",       "snmp",
    "ssh",       "telnet",    "ftp",         "rsync",     "backup",     "snapshot",  "btrfs",
    "zfs",       "ext",       "xfs",         "fuse",      "nfs",        "smb",       "iscsi",
    "lvm",       "raid",      "disk",        "partition", "boot",       "efi",       "grub",
    "kernel",    "module",    "firmware",    "acpi",      "power",      "battery",   "thermal",
    "sensor",    "fan",       "led",         "keyboard",  "mouse",      "touch",     "tablet",
    "pen",       "gamepad",   "joystick",    "steering",  "braille",    "speech",    "spell",
    "dict",      "thesaurus", "translate",   "locale",    "tz",         "term",      "shell",
    "prompt",    "history",   "completion",  "config",    "settings",   "registry",  "plugin",
    "extension", "theme",     "icon",        "cursor",    "wallpaper",  "notify",    "tray",
    "panel",     "dock",      "launcher",    "menu",      "window",     "tiling",    "compositor",
    "screen",    "record",    "stream",      "cast",      "remote",     "desktop",   "session",
    "login",     "lock",      "idle",        "suspend",   "timer",      "job",       "queue",
    "cron",      "log",       "journal",     "trace",     "profile",    "bench",     "test",
    "mock",      "fuzz",      "lint",        "format",    "parse",      "lex",       "yacc",
    "grammar",   "syntax",    "highlight",   "diff",      "patch",      "merge",     "blame",
    "commit",    "branch",    "tag",         "release",
};

const Words k_plain_roots = {
    "kal", "vor", "mir", "tex", "bri", "sol", "dun", "fel", "gra", "hul",
    "jor", "kes", "lum", "nar", "oph", "pex", "quo", "ral", "sev", "tor",
    "ulm", "vex", "wen", "xen", "yor", "zel", "ark", "bel", "cor", "dex",
};
const Words k_plain_endings = {"a",  "o",  "ix", "um", "er", "ly",
                               "io", "en", "us", "an", "is", "et"};
// The repeated empty entries weight the pick towards leaving a name as it is. Suffixes without a
// hyphen join the stem directly, so "log" can become "logctl", "logd" or "log2".
const Words k_tool_suffixes = {"",  "",     "",     "-utils", "-tools", "ctl",
                               "d", "-cli", "-gtk", "-qt",    "2",      "3"};

const Words k_adjectives = {"Fast",       "Lightweight",    "Simple",        "Modern", "Portable",
                            "Extensible", "Minimal",        "Powerful",      "Small",  "Flexible",
                            "Secure",     "Cross-platform", "Fully featured"};
const Words k_things = {
    "library",  "toolkit", "framework", "utility", "daemon", "command line tool",
    "editor",   "viewer",  "parser",    "server",  "client", "plugin",
    "frontend", "backend", "engine"};
const Words k_tasks = {"reading and writing", "parsing",       "validating",
                       "rendering",           "converting",    "streaming",
                       "compressing",         "encrypting",    "indexing",
                       "monitoring",          "testing",       "profiling",
                       "scheduling",          "synchronising", "querying",
                       "packaging",           "debugging",     "visualising"};
const Words k_objects = {"configuration files", "network packets", "audio streams", "images",
                         "documents",           "spreadsheets",    "archives",      "log files",
                         "certificates",        "fonts",           "maps",          "calendar data",
                         "source code",         "structured data", "time series",   "3D models"};
const Words k_languages = {"C",       "C++",   "Rust", "Go",   "Python",
                           "Haskell", "OCaml", "Java", "Vala", "Zig"};
const Words k_features = {"Unicode",
                          "Wayland",
                          "HiDPI displays",
                          "systemd integration",
                          "plugins",
                          "multiple backends",
                          "scripting",
                          "internationalisation",
                          "hardware acceleration",
                          "IPv6",
                          "TLS",
                          "sandboxing",
                          "colour management",
                          "accessibility"};

const Words k_licenses = {"GPL-2.0-or-later",
                          "GPL-3.0-or-later",
                          "LGPL-2.1-or-later",
                          "MIT",
                          "BSD-3-Clause",
                          "Apache-2.0",
                          "MPL-2.0",
                          "ISC",
                          "Zlib",
                          "BSD-2-Clause",
                          "Artistic-1.0-Perl",
                          "PSF-2.0",
                          "OFL-1.1",
                          "custom",
                          "GPL-2.0-only",
                          "LGPL-3.0-or-later",
                          "Unlicense"};

// Made-up people; a few sign with RSA 4096 keys (long signatures), most with Ed25519.
const std::vector<std::pair<std::string_view, bool>> k_packagers = {
    {"Alena Varga <alena@archlinux.org>", true},
    {"Bruno Kessler <bkessler@archlinux.org>", false},
    {"Chidi Okafor <chidi@archlinux.org>", true},
    {"Daria Lind <dlind@archlinux.org>", false},
    {"Emil Sorensen <emil@archlinux.org>", false},
    {"Farah Haddad <farah@archlinux.org>", true},
    {"Goran Petrovic <goran@archlinux.org>", false},
    {"Hana Sato <hsato@archlinux.org>", true},
    {"Ivo Marek <ivo@archlinux.org>", false},
    {"Jonas Weber <jweber@archlinux.org>", true},
    {"Keiko Mori <keiko@archlinux.org>", false},
    {"Luca Bianchi <lbianchi@archlinux.org>", true},
    {"Mira Novak <mira@archlinux.org>", false},
    {"Nils Berg <nberg@archlinux.org>", true},
    {"Olga Ivanova <olga@archlinux.org>", false},
    {"Pablo Ortega <portega@archlinux.org>", true},
    {"Quentin Roux <qroux@archlinux.org>", false},
    {"Rosa Lindqvist <rosa@archlinux.org>", true},
    {"Sami Laine <slaine@archlinux.org>", false},
    {"Tomas Horak <thorak@archlinux.org>", true},
    {"Uma Reddy <uma@archlinux.org>", false},
    {"Viktor Szabo <vszabo@archlinux.org>", true},
    {"Wen Zhou <wzhou@archlinux.org>", false},
    {"Yusuf Demir <ydemir@archlinux.org>", true},
};

const Words k_groups = {"xorg",  "gnome",         "gnome-extra", "plasma",    "kde-applications",
                        "xfce4", "xfce4-goodies", "base-devel",  "qt6",       "texlive",
                        "lxqt",  "mate",          "cinnamon",    "pro-audio", "fcitx5-im"};

// Real core packages, so that the base of every dependency tree has familiar names.
const Words k_core_names = {
    "acl",
    "archlinux-keyring",
    "argon2",
    "attr",
    "audit",
    "base",
    "bash",
    "binutils",
    "bison",
    "brotli",
    "bzip2",
    "ca-certificates",
    "coreutils",
    "cryptsetup",
    "curl",
    "db5.3",
    "dbus",
    "debugedit",
    "device-mapper",
    "diffutils",
    "e2fsprogs",
    "expat",
    "fakeroot",
    "file",
    "filesystem",
    "findutils",
    "flex",
    "gawk",
    "gcc",
    "gcc-libs",
    "gdbm",
    "gettext",
    "glib2",
    "glibc",
    "gmp",
    "gnupg",
    "gnutls",
    "gpgme",
    "grep",
    "groff",
    "gzip",
    "hwdata",
    "iana-etc",
    "icu",
    "iproute2",
    "iptables",
    "iputils",
    "json-c",
    "kbd",
    "keyutils",
    "kmod",
    "krb5",
    "less",
    "libarchive",
    "libassuan",
    "libcap",
    "libcap-ng",
    "libelf",
    "libevent",
    "libffi",
    "libgcrypt",
    "libgpg-error",
    "libidn2",
    "libksba",
    "libldap",
    "libmnl",
    "libnetfilter_conntrack",
    "libnfnetlink",
    "libnftnl",
    "libnghttp2",
    "libnl",
    "libnsl",
    "libp11-kit",
    "libpcap",
    "libpsl",
    "libsasl",
    "libseccomp",
    "libsecret",
    "libssh2",
    "libtasn1",
    "libtirpc",
    "libtool",
    "libunistring",
    "libusb",
    "libverto",
    "libxcrypt",
    "libxml2",
    "licenses",
    "linux",
    "linux-api-headers",
    "linux-firmware",
    "lz4",
    "m4",
    "make",
    "mpfr",
    "ncurses",
    "nettle",
    "npth",
    "openssl",
    "p11-kit",
    "pacman",
    "pacman-mirrorlist",
    "pam",
    "pambase",
    "patch",
    "pciutils",
    "pcre2",
    "perl",
    "pinentry",
    "pkgconf",
    "popt",
    "procps-ng",
    "psmisc",
    "python",
    "readline",
    "sed",
    "shadow",
    "sqlite",
    "sudo",
    "systemd",
    "systemd-libs",
    "systemd-sysvcompat",
    "tar",
    "texinfo",
    "tpm2-tss",
    "tzdata",
    "util-linux",
    "util-linux-libs",
    "which",
    "xz",
    "zlib",
    "zstd",
};

// Well-known extra packages come first: the libraries and ecosystem roots that much depends on,
// then applications, among them the names the benchmarks ask about.
const Words k_extra_libraries = {
    "gtk3",      "gtk4",   "qt6-base",      "qt5-base",      "mesa",      "wayland",  "libx11",
    "ghc-libs",  "ruby",   "nodejs",        "lua",           "php",       "ocaml",    "jdk-openjdk",
    "llvm-libs", "ffmpeg", "gstreamer",     "fontconfig",    "freetype2", "harfbuzz", "cairo",
    "pango",     "libpng", "libjpeg-turbo", "texlive-basic",
};
// The order carries meaning: installed() takes every second entry, starting with the first, as
// explicitly installed. Inserting a name in the middle swaps which of the later applications are
// chosen.
const Words k_extra_applications = {
    "firefox",
    "git",
    "vim",
    "npm",
    "rust",
    "go",
    "pipewire",
    "pulseaudio",
    "networkmanager",
    "cups",
    "gnome-shell",
    "plasma-workspace",
    "xorg-server",
    "python-pip",
    "python-setuptools",
    "perl-uri",
    "libreoffice-fresh",
    "thunderbird",
    "vlc",
    "gimp",
    "inkscape",
    "blender",
    "obs-studio",
    "steam-native-runtime",
    "docker",
    "podman",
    "htop",
    "tmux",
    "zsh",
};

// The root is only a name and is looked up when a package is added. If no package of that name
// exists by then, the dependency is left out without an error.
struct Family {
    std::string_view prefix;   // the name is prefix + stem
    std::string_view root;     // every package of the family depends on it ("" for none)
    std::string_view language; // used in descriptions
    int weight;                // share of extra, in per mille
};

// The weights add up to exactly 1000, which pick_family relies on, so raising one means lowering
// another; the plain family at the end takes the largest share, 381. Each root is a name from
// k_core_names or k_extra_libraries, both of which are added before the first random extra
// package.
const std::vector<Family> k_families = {
    {"python-", "python", "Python", 230},
    {"perl-", "perl", "Perl", 50},
    {"haskell-", "ghc-libs", "Haskell", 50},
    {"lib", "glibc", "C", 120},
    {"ruby-", "ruby", "Ruby", 25},
    {"nodejs-", "nodejs", "JavaScript", 15},
    {"ttf-", "", "", 10},
    {"otf-", "", "", 5},
    {"qt6-", "qt6-base", "C++", 8},
    {"qt5-", "qt5-base", "C++", 8},
    {"lua-", "lua", "Lua", 10},
    {"php-", "php", "PHP", 5},
    {"ocaml-", "ocaml", "OCaml", 15},
    {"java-", "jdk-openjdk", "Java", 10},
    {"rust-", "gcc-libs", "Rust", 10},
    {"go-", "glibc", "Go", 10},
    {"hunspell-", "", "", 5},
    {"gst-plugin-", "gstreamer", "C", 5},
    {"xfce4-", "gtk3", "C", 6},
    {"gnome-", "gtk4", "C", 12},
    {"kf6-", "qt6-base", "C++", 6},
    {"texlive-", "texlive-basic", "", 4},
    {"", "glibc", "", 381},
};

// The prefix has to be one of those in k_families, because the search result is dereferenced
// directly. The reference points into the constant table and stays valid for the whole run.
const Family& family_of(std::string_view prefix)
{
    return *std::ranges::find(k_families, prefix, &Family::prefix);
}

// These references are initialised at start-up in the order of their definitions, so both must
// stay below k_families and family_of.
const Family& k_plain = family_of("");
const Family& k_libraries = family_of("lib");

// The parts are kept as numbers next to the printed text because dependency_from needs major and
// minor alone, and older() has to step one part back.
struct Version {
    int epoch = 0;
    int major = 0;
    int minor = 0;
    int patch = -1; // -1: no third component
    int pkgrel = 1;

    std::string text() const
    {
        // An epoch of 0 is not printed, as it is the default in pacman versions. Epoch 1, major 3,
        // minor 4, no patch and pkgrel 2 give "1:3.4-2".
        std::string out = epoch ? std::to_string(epoch) + ":" : "";
        out += std::to_string(major) + "." + std::to_string(minor);
        if (patch >= 0) {
            out += "." + std::to_string(patch);
        }
        return out + "-" + std::to_string(pkgrel);
    }

    // An older build of the same major.minor, so that versioned dependencies on this package
    // stay satisfied while an update waits ("1.2" is older than "1.2.0").
    std::optional<Version> older() const
    {
        // Steps back the last part that can go lower: "1.2.3-2" becomes "1.2.3-1", "1.2.3-1"
        // becomes "1.2.2-1", and "1.2.0-1" becomes "1.2-1" because patch reaches -1. Epoch, major
        // and minor are never touched.
        Version old = *this;
        if (pkgrel > 1) {
            old.pkgrel = pkgrel - 1;
        } else if (patch >= 0) {
            old.patch = patch - 1;
        } else {
            // With pkgrel 1 and no patch, as in "1.2-1", only the minor or major could go down,
            // and that could break a ">=1.2" dependency. The caller then keeps the current
            // version.
            return std::nullopt;
        }
        return old;
    }
};

// Ranges: epoch is usually 0, otherwise 1 or 2; major runs from 1 to 40, minor from 0 to 24, patch
// from 0 to 14 or absent, and pkgrel from 1 to 6. A pkgrel of at least 1 is what older() expects.
Version random_version(Random& random)
{
    Version version;
    version.epoch = random.chance(4) ? 1 + static_cast<int>(random.below(2)) : 0;
    version.major = static_cast<int>(random.skewed_below(40)) + 1;
    version.minor = static_cast<int>(random.below(25));
    version.patch = random.chance(70) ? static_cast<int>(random.below(15)) : -1;
    version.pkgrel = 1 + static_cast<int>(random.skewed_below(6));
    return version;
}

// The specification that gets written out, together with the numeric version it was printed from.
// pkg.version and version must describe the same release, or versioned dependencies and older()
// would work from the wrong numbers.
struct Generated {
    PackageSpec pkg;
    Version version;
    std::string_view repo;
};

// Changes only ASCII a to z and ignores the locale, so the result doesn't depend on the machine's
// settings. An empty word, or one that starts with a digit, comes back unchanged.
std::string capitalised(std::string_view word)
{
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    }
    return out;
}

// Chooses one of five sentence patterns, then pads the text with features until it has a plausible
// length. The family matters only in the bindings pattern, where one without a language, such as
// fonts, gets "support files" instead.
std::string describe(Random& random, const Family& family, std::string_view stem)
{
    std::string text;
    const std::string subject(stem);
    const std::size_t roll = random.below(100);
    // One roll from 0 to 99 is split into shares of 27, 10, 8, 27 and 28 per cent for cases 0 to
    // 4. A roll of 40 fails the tests for 27 and 37, passes the one for 45 and selects case 2.
    switch (roll < 27 ? 0 : roll < 37 ? 1 : roll < 45 ? 2 : roll < 72 ? 3 : 4) {
    case 0:
        text = std::string(random.pick(k_adjectives)) + " " + std::string(random.pick(k_things)) +
               " for " + std::string(random.pick(k_tasks)) + " " +
               std::string(random.pick(k_objects));
        break;
    case 1:
        text = family.language.empty()
                   ? capitalised(subject) + " support files"
                   : std::string(family.language) + " bindings for the " + subject + " library";
        break;
    case 2:
        text = "Library for " + std::string(random.pick(k_tasks)) + " " + subject + " " +
               std::string(random.pick(k_objects));
        break;
    case 3:
        text = capitalised(subject) + " " + std::string(random.pick(k_things)) + " written in " +
               std::string(random.pick(k_languages));
        break;
    default:
        text = "Command line tool for " + std::string(random.pick(k_tasks)) + " " +
               std::string(random.pick(k_objects)) + " over " + subject;
        break;
    }
    // Below 40 characters a feature is always added; from 40 to 69 a coin flip decides each time;
    // from 70 on the loop stops. The lengths therefore vary instead of piling up at one limit.
    while (text.size() < 40 || (text.size() < 70 && random.chance(50))) {
        text += random.chance(50) ? ", with support for " + std::string(random.pick(k_features))
                                  : " and " + std::string(random.pick(k_features));
    }
    if (text.size() > 120) {
        // The search for a space runs backwards from position 120, so the cut falls between words
        // and leaves at most 120 characters.
        text.resize(text.rfind(' ', 120));
    }
    return text;
}

// Makes text with the length and padding that base64 of the given number of bytes would have,
// without encoding any real data. Each group of four characters uses the low 24 bits of one draw.
std::string base64(Random& random, std::size_t bytes)
{
    static constexpr std::string_view k_alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes; i += 3) {
        const std::uint64_t chunk = random.next();
        const std::size_t left = std::min<std::size_t>(3, bytes - i);
        for (std::size_t j = 0; j < 4; ++j) {
            // A group holding n real bytes has n + 1 characters and is filled up with '='. For 119
            // bytes there are 40 groups and the last holds 2 bytes, so it gets three characters
            // and one '=', 160 characters in all.
            out += j <= left ? k_alphabet[(chunk >> (6 * j)) & 63] : '=';
        }
    }
    return out;
}

// One draw provides up to 16 digits, four bits each, lowest first. The 64 digits of a SHA-256 sum
// take exactly four draws; unused bits of a last, partly used draw are thrown away.
std::string hex(Random& random, std::size_t digits)
{
    static constexpr std::string_view k_digits = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
        const std::uint64_t chunk = random.next();
        for (int j = 0; j < 16 && out.size() < digits; ++j) {
            out += k_digits[(chunk >> (4 * j)) & 15];
        }
    }
    return out;
}

// Python, Perl and Haskell packages point at the index of their ecosystem under the bare stem and
// use no draw. Every other family draws between a GitHub address and a domain made from the full
// package name.
std::string url_for(Random& random, const Family& family, const std::string& name,
                    std::string_view stem)
{
    if (family.prefix == "python-") {
        return "https://pypi.org/project/" + std::string(stem) + "/";
    }
    if (family.prefix == "perl-") {
        return "https://metacpan.org/dist/" + capitalised(stem);
    }
    if (family.prefix == "haskell-") {
        return "https://hackage.haskell.org/package/" + std::string(stem);
    }
    return random.chance(60) ? "https://github.com/" + std::string(stem) + "/" + name
                             : "https://" + name + ".org/";
}

// Call generate() once and then installed() once; both consume random numbers, so a second call
// would give other results. Packages are referred to by their index in m_packages, because
// references into that vector become invalid when it grows.
class Generator {
public:
    explicit Generator(Random& random) : m_random(random) {}

    // The order of the stages matters. Core comes first because it is a dependency pool for
    // everything else, the named extra packages include roots that the families look up, and
    // multilib comes last because it derives its names from core and extra.
    void generate()
    {
        for (std::string_view name : k_core_names) {
            add("core", std::string(name), k_plain, name);
        }
        // The named core packages count towards the target, so random libraries fill only what is
        // left of the 270.
        while (m_core.size() < k_core_size) {
            add_generated("core", k_libraries);
        }
        for (std::string_view name : k_extra_libraries) {
            m_libraries.push_back(m_packages.size());
            add("extra", std::string(name), k_plain, name);
        }
        for (std::string_view name : k_extra_applications) {
            add("extra", std::string(name), k_plain, name);
        }
        while (m_extra.size() < k_extra_size) {
            add_generated("extra", pick_family());
        }
        add_multilib();
    }

    // Copies the packages out in the order they were created and draws nothing. A name other than
    // "core" or "extra" selects multilib.
    std::vector<PackageSpec> repo_packages(std::string_view repo) const
    {
        std::vector<PackageSpec> out;
        for (std::size_t index : repo == "core" ? m_core : repo == "extra" ? m_extra : m_multilib) {
            out.push_back(m_packages[index].pkg);
        }
        return out;
    }

    // Picks explicit packages, closes the set over their dependencies and then turns each index
    // into an installed copy. The entries in m_packages stay unchanged, so the repositories keep
    // their newer versions and checksums.
    std::vector<PackageSpec> installed()
    {
        std::set<std::size_t> chosen;
        std::set<std::size_t> explicitly;
        // These names must stay in k_core_names, since at() throws std::out_of_range for a name
        // that was not generated.
        for (std::string_view name : {"base", "linux", "linux-firmware", "sudo", "pacman"}) {
            explicitly.insert(m_by_name.at(std::string(name)));
        }
        // Takes positions 0, 2, 4 and so on: "firefox", "vim" and "rust" are explicit, while "git"
        // and "npm" get in only as a dependency or by a later random pick.
        for (std::size_t i = 0; i < k_extra_applications.size(); i += 2) {
            explicitly.insert(m_by_name.at(std::string(k_extra_applications[i])));
        }
        for (std::size_t index : explicitly) {
            install_with_dependencies(index, chosen);
        }
        // One pick can add a whole tree of dependencies, so the set may end slightly above the
        // target. A package that is already in the set is skipped and keeps its reason, so a
        // dependency isn't turned into an explicit install later.
        while (chosen.size() < k_installed_target - k_orphan_count) {
            const auto& pool = m_random.chance(90) ? m_extra : m_multilib;
            const std::size_t index = pool[m_random.below(pool.size())];
            if (!chosen.contains(index)) {
                explicitly.insert(index);
                install_with_dependencies(index, chosen);
            }
        }

        std::vector<PackageSpec> out;
        std::int64_t install_date = k_first_install;
        // The set is ordered by index, which is the order of creation. Core packages therefore get
        // the earliest install dates, followed by extra and then multilib.
        for (std::size_t index : chosen) {
            out.push_back(
                installed_package(m_packages[index], explicitly.contains(index), install_date));
        }
        // Orphans need the finished list in `out` to see what is installed and required, so this
        // must come after the loop. The install date carries on through both calls, which gives
        // these packages the latest dates.
        add_orphans(chosen, out, install_date);
        add_foreign(out, install_date);
        return out;
    }

private:
    // Walks the table and takes each weight off the roll until the rest falls inside a family's
    // share. A roll of 300 leaves 70 after "python-" and 20 after "perl-", which is below 50, so
    // it selects "haskell-".
    const Family& pick_family()
    {
        std::size_t roll = m_random.below(1000);
        for (const auto& family : k_families) {
            if (roll < static_cast<std::size_t>(family.weight)) {
                return family;
            }
            roll -= static_cast<std::size_t>(family.weight);
        }
        // Not reached while the weights add up to 1000; if they added up to less, the missing
        // share would go to the plain family.
        return k_plain;
    }

    // Joins a root and an ending, as in "kal" and "ix", and about half the time a real stem as
    // well, giving "kalix" or "kalixssl". The stems multiply the 360 short combinations enough to
    // keep unused names easy to find.
    std::string plain_stem()
    {
        return std::string(m_random.pick(k_plain_roots)) +
               std::string(m_random.pick(k_plain_endings)) +
               (m_random.chance(50) ? std::string(m_random.pick(k_stems)) : "");
    }

    void add_generated(std::string_view repo, const Family& family)
    {
        // Draws a complete new name each time until one is unused, and has no limit on the
        // attempts. The word tables must therefore offer far more names than a family needs:
        // "python-" alone takes about 230 of every 1000 packages, or some 3,200 names.
        for (;;) {
            const bool plain = family.prefix.empty();
            const std::string stem =
                plain && m_random.chance(60) ? plain_stem() : std::string(m_random.pick(k_stems));
            std::string name = std::string(family.prefix) + stem;
            // Plain names always go through the suffix table, whose empty entries still leave some
            // of them bare. Names with a family prefix do so in 45 of 100 cases.
            if (plain || m_random.chance(45)) {
                name += m_random.pick(k_tool_suffixes);
            }
            if (m_random.chance(8)) {
                // The temporary list lives until the end of the whole statement, so the picked
                // view is still valid when its text is appended.
                name += m_random.pick(
                    std::vector<std::string_view>{"-glib", "-extra", "-docs", "-compat", "-data"});
            }
            if (!m_by_name.contains(name)) {
                add(repo, std::move(name), family, stem);
                return;
            }
        }
    }

    // Fills in one package and registers it in the indexes. The stem is used only for the
    // description and the URL, while the family also decides the root dependency and the
    // architecture.
    void add(std::string_view repo, std::string name, const Family& family, std::string_view stem)
    {
        Generated package;
        package.repo = repo;
        package.version = random_version(m_random);
        PackageSpec& pkg = package.pkg;
        pkg.name = std::move(name);
        pkg.version = package.version.text();
        pkg.description = describe(m_random, family, stem);
        pkg.url = url_for(m_random, family, pkg.name, stem);
        // The flag that comes with the packager sets the length of the signature further down: 566
        // bytes for RSA and 119 for Ed25519, or 756 and 160 characters in base64.
        const auto& [packager, rsa] = k_packagers[m_random.below(k_packagers.size())];
        pkg.packager = std::string(packager);
        // Fonts, Python and Perl packages are always "any", and the test stops there without using
        // a draw. Of the rest, about 8 in 100 are "any" too.
        pkg.architecture = family.prefix == "ttf-" || family.prefix == "otf-" ||
                                   family.prefix == "python-" || family.prefix == "perl-" ||
                                   m_random.chance(8)
                               ? "any"
                               : "x86_64";
        pkg.licenses = {std::string(m_random.pick(k_licenses))};
        if (m_random.chance(15)) {
            pkg.licenses.emplace_back(m_random.pick(k_licenses));
        }
        if (m_random.chance(7)) {
            pkg.groups = {std::string(m_random.pick(k_groups))};
        }
        if (m_random.chance(12)) {
            // The search for a hyphen starts at position 4, which steps over the one in short
            // prefixes such as "ttf-" or "kf6-". "kf6-xml-data" gets the base "kf6-xml", and a
            // name with no later hyphen is its own base.
            pkg.base = pkg.name.substr(0, pkg.name.find('-', 4));
        }
        pkg.installed_size = static_cast<std::int64_t>(m_random.skewed_below(40000000)) +
                             m_random.between(8192, 400000);
        // Divides the installed size to imitate compression and adds a fixed 2000 bytes. An
        // installed size of 1,000,000 divided by 4 gives 252,000.
        pkg.download_size = pkg.installed_size / m_random.between(2, 5) + 2000;
        pkg.build_date = m_random.between(k_oldest_build, k_newest_build);
        pkg.sha256sum = hex(m_random, 64);
        pkg.pgpsig = base64(m_random, rsa ? 566 : 119);
        add_relations(pkg, family, repo);

        // The index recorded here and in the lists below is the place the package takes at the
        // final push_back. Nothing else may be appended to m_packages in between, or all of these
        // entries would point at the wrong package.
        m_by_name.emplace(pkg.name, m_packages.size());
        (repo == "core"    ? m_core
         : repo == "extra" ? m_extra
                           : m_multilib)
            .push_back(m_packages.size());
        // Only extra packages become siblings, so the family lists stay empty while core is built.
        // Libraries also join the pool that the rest of extra depends on.
        if (repo == "extra") {
            m_families[family.prefix].push_back(m_packages.size());
            if (family.prefix == "lib") {
                m_libraries.push_back(m_packages.size());
            }
        }
        // This has to come last: pkg refers into `package`, and the move empties it. A stem passed
        // by add_multilib may also point into m_packages, and growing the vector could leave that
        // view dangling.
        m_packages.push_back(std::move(package));
    }

    // Dependencies point at packages generated earlier, so the graph has no cycles and every
    // installed set can be closed over its dependencies.
    std::string dependency_from(const std::vector<std::size_t>& pool)
    {
        const Generated& target = m_packages[pool[m_random.skewed_below(pool.size())]];
        if (m_random.chance(20)) {
            return target.pkg.name + ">=" + std::to_string(target.version.major) + "." +
                   std::to_string(target.version.minor);
        }
        return target.pkg.name;
    }

    void add_relations(PackageSpec& pkg, const Family& family, std::string_view repo)
    {
        // The set sorts the dependencies and drops exact repeats. It compares whole strings, so
        // "zlib" and "zlib>=3.4" count as two entries.
        std::set<std::string> depends;
        // The root must have been added already. Core packages that stand before "glibc" in the
        // list, such as "acl", therefore get no automatic dependency on it.
        if (!family.root.empty() && m_by_name.contains(std::string(family.root)) &&
            pkg.name != family.root) {
            depends.insert(std::string(family.root));
        }
        // Most dependencies are libraries; packages of an ecosystem also need their siblings.
        const std::vector<std::size_t>& siblings = m_families[family.prefix];
        const std::vector<std::size_t>& libraries = repo == "multilib" ? m_multilib
                                                    : repo == "extra"  ? m_libraries
                                                                       : m_core;
        const std::size_t count = m_random.below(6);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t roll = m_random.below(100);
            // A roll below 35 takes core. From 35 to 69 an extra package with a family prefix
            // takes a sibling, if there are any yet; everything else uses the library pool of its
            // repository. The first multilib package finds that pool empty and falls back to core.
            const auto& pool =
                roll < 35 || libraries.empty() ? m_core
                : roll < 70 && repo == "extra" && !family.prefix.empty() && !siblings.empty()
                    ? siblings
                    : libraries;
            if (!pool.empty()) {
                depends.insert(dependency_from(pool));
            }
        }
        for (const auto& dependency : depends) {
            if (dependency.substr(0, dependency.find('>')) != pkg.name) {
                pkg.depends.push_back(dependency);
            }
        }
        const std::size_t optional = m_random.chance(40) ? 1 + m_random.below(3) : 0;
        // Core packages get no optional dependencies, because m_extra is still empty while core is
        // being built. Each entry has pacman's form "name: reason".
        for (std::size_t i = 0; i < optional && !m_extra.empty(); ++i) {
            const Generated& target = m_packages[m_extra[m_random.skewed_below(m_extra.size())]];
            if (target.pkg.name != pkg.name) {
                pkg.optdepends.push_back(target.pkg.name + ": " +
                                         std::string(m_random.pick(k_features)) + " support");
            }
        }
        // Build and check dependencies are plain words that are never looked up among the
        // generated packages. Installing follows only `depends`, and installed copies drop both
        // lists.
        const std::size_t make = m_random.below(4);
        for (std::size_t i = 0; i < make; ++i) {
            pkg.makedepends.push_back(
                std::string(m_random.pick(Words{"cmake", "meson", "ninja", "python-build",
                                                "python-installer", "git", "rust", "go"})));
        }
        if (m_random.chance(20)) {
            pkg.checkdepends.push_back(std::string(
                m_random.pick(Words{"python-pytest", "gtest", "valgrind", "xorg-server-xvfb"})));
        }
        if (pkg.name.starts_with("lib") && m_random.chance(60)) {
            // Imitates the shared library entries pacman packages provide, such as
            // "libxml.so=7-64": the library's version followed by 64 for the word size.
            pkg.provides.push_back(pkg.name + ".so=" + std::to_string(m_random.below(12)) + "-64");
        }
        if (m_random.chance(3)) {
            pkg.conflicts.push_back(pkg.name + "-git");
            pkg.provides.push_back(pkg.name + "-git");
        }
        if (m_random.chance(2)) {
            pkg.replaces.push_back(pkg.name + "-legacy");
        }
        // The same tool may be drawn more than once. std::unique removes only neighbouring
        // repeats, so the list has to be sorted first.
        std::ranges::sort(pkg.makedepends);
        pkg.makedepends.erase(std::unique(pkg.makedepends.begin(), pkg.makedepends.end()),
                              pkg.makedepends.end());
    }

    // Adds a few named packages, then lib32- variants of random core and extra packages until
    // multilib has 280. Names already taken and variants of Python packages are thrown away and
    // drawn again.
    void add_multilib()
    {
        for (std::string_view name :
             {"steam", "wine", "wine-staging", "lib32-glibc", "lib32-gcc-libs", "lib32-mesa"}) {
            // The stem is what follows the first hyphen: "lib32-mesa" gives "mesa" and
            // "wine-staging" gives "staging". For "steam" find returns npos, adding 1 wraps to 0,
            // and the whole name is used.
            add("multilib", std::string(name), k_libraries, name.substr(name.find('-') + 1));
        }
        while (m_multilib.size() < k_multilib_size) {
            const auto& source = m_random.chance(50) ? m_core : m_extra;
            const Generated& original = m_packages[source[m_random.skewed_below(source.size())]];
            const std::string name = "lib32-" + original.pkg.name;
            if (!m_by_name.contains(name) && !original.pkg.name.starts_with("python-")) {
                // The last argument is a view of a name inside m_packages. That works because add
                // finishes with the stem before it appends, and `original` isn't used again after
                // the call.
                add("multilib", name, k_libraries, original.pkg.name);
            }
        }
    }

    void install_with_dependencies(std::size_t index, std::set<std::size_t>& chosen)
    {
        // The index goes into the set before its dependencies are visited, so each package is
        // expanded once, however many others need it.
        if (!chosen.insert(index).second) {
            return;
        }
        for (const auto& dependency : m_packages[index].pkg.depends) {
            // Cuts off a version condition, so "glib2>=4.7" is looked up as "glib2". Without a '>'
            // find returns npos and the whole string is used.
            const auto found = m_by_name.find(dependency.substr(0, dependency.find('>')));
            if (found != m_by_name.end()) {
                install_with_dependencies(found->second, chosen);
            }
        }
    }

    // Turns a copy of a repository package into its installed form. install_date is a running
    // clock shared by all callers: each call moves it on by between a minute and two days, so the
    // order of calls is the order of installation.
    PackageSpec installed_package(const Generated& package, bool explicitly,
                                  std::int64_t& install_date)
    {
        PackageSpec pkg = package.pkg;
        // About one installed package in twenty-five has a newer version waiting in its repository.
        const std::optional<Version> older = package.version.older();
        // Nothing is drawn for a version that has no older build. The copy alone goes back a
        // version and 20 days, while the repository still offers the current one.
        if (older && m_random.chance(4)) {
            pkg.version = older->text();
            pkg.build_date -= 20 * k_day;
        }
        pkg.reason = explicitly ? Reason::explicitly : Reason::dependency;
        install_date += m_random.between(60, 2 * k_day);
        pkg.install_date = install_date;
        pkg.validation = {"pgp"};
        // Download size, checksum, signature and the build and check dependencies describe the
        // package as a repository offers it, so the installed copy drops them.
        pkg.download_size = 0;
        pkg.sha256sum.reset();
        pkg.pgpsig.reset();
        pkg.makedepends.clear();
        pkg.checkdepends.clear();
        pkg.files = files_of(pkg);
        put_on_disk(pkg);
        return pkg;
    }

    // The package's files written onto the root, with the mtree libalpm keeps, for the file
    // checks: its program or library sized after its installed size (a library's .so a link to
    // it) and its license. The bytes come from the name, not from the generator's random
    // numbers, so that everything else stays as it was.
    static void put_on_disk(PackageSpec& pkg)
    {
        // One 200th of the installed size, kept between 4 KiB and 512 KiB. A size of 10,000,000
        // gives 50,000 bytes, anything under 819,200 gives 4096, and only sizes above about 105
        // million reach the upper limit.
        const auto size = static_cast<std::size_t>(
            std::clamp<std::int64_t>(pkg.installed_size / 200, 4096, 512 * 1024));
        std::string bytes(size, '\0');
        std::uint64_t state = 14695981039346656037ULL; // FNV-1a of the name
        for (const char c : pkg.name) {
            state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        for (auto& byte : bytes) {
            // A xorshift step; the low byte of the new state becomes the next byte of the file.
            // The state must not be zero, because zero would map to itself and fill the file with
            // zeros.
            state ^= state << 13U;
            state ^= state >> 7U;
            state ^= state << 17U;
            byte = static_cast<char>(state);
        }
        // The name alone decides, so multilib packages count as libraries too: "lib32-vim" gets
        // "usr/lib/lib32-vim.so.1" and a link to it, and nothing in usr/bin.
        if (pkg.name.starts_with("lib")) {
            pkg.contents["usr/lib/" + pkg.name + ".so.1"] = std::move(bytes);
            pkg.links["usr/lib/" + pkg.name + ".so"] = pkg.name + ".so.1";
        } else {
            pkg.contents["usr/bin/" + pkg.name] = std::move(bytes);
        }
        pkg.contents["usr/share/licenses/" + pkg.name + "/LICENSE"] =
            "Licensed under " + (pkg.licenses.empty() ? std::string("custom") : pkg.licenses[0]) +
            ".\n";
        // The state has moved on once for each byte written above, so the choice of extra files
        // depends on the size of the program as well as on the name.
        add_payload(pkg, state);
        pkg.mtree = true;
    }

    // Everything else a package installs, as Arch's packages do: documentation, manual pages,
    // translations (into directories many packages share), a library's headers, a Python
    // module's sources and their compiled forms, data files. Between about 25 and 400 paths a
    // package with their directories, some 310,000 on the system, as on an Arch installation of
    // this size; empty files, each named after its package, so that no two packages own one. Chosen
    // by `state`, which comes from the name.
    static void add_payload(PackageSpec& pkg, std::uint64_t state)
    {
        static constexpr std::array<std::string_view, 40> k_locales = {
            "ar", "bg", "ca", "cs", "da", "de", "el", "en_GB", "eo",    "es",
            "et", "eu", "fi", "fr", "gl", "he", "hr", "hu",    "id",    "it",
            "ja", "ka", "ko", "lt", "nb", "nl", "pl", "pt",    "pt_BR", "ro",
            "ru", "sk", "sl", "sr", "sv", "tr", "uk", "vi",    "zh_CN", "zh_TW"};
        static constexpr std::array<std::string_view, 7> k_data_dirs = {
            "data",    "icons/scalable", "themes/default", "templates",
            "scripts", "plugins",        "examples"};
        static constexpr std::array<std::string_view, 8> k_extensions = {
            ".png", ".svg", ".xml", ".json", ".txt", ".lua", ".css", ".ui"};
        // Advances the function's own copy of the state and reduces it to 0 up to bound - 1. The
        // order of these calls decides which files a package gets, so a new call in the middle
        // changes everything chosen after it.
        const auto below = [&state](std::uint64_t bound) {
            state ^= state << 13U;
            state ^= state >> 7U;
            state ^= state << 17U;
            return state % bound;
        };
        const std::string& name = pkg.name;
        // Between 20 and 320 paths. It is a target for the filler loop at the end, not a limit:
        // documentation, translations and headers may already exceed it, and then nothing more is
        // added.
        const std::size_t wanted = 20 + below(301);
        const auto add = [&pkg](std::string path) { pkg.contents.emplace(std::move(path), ""); };
        for (std::string_view doc : {"README", "NEWS", "ChangeLog"}) {
            add("usr/share/doc/" + name + "/" + std::string(doc));
        }
        // One to four pages, in section 3 for libraries and section 1 for everything else. The
        // first carries the plain name and the others a number, as in "vim.1.gz" and "vim-1.1.gz".
        for (std::uint64_t i = 0, pages = 1 + below(4); i < pages; ++i) {
            add("usr/share/man/man" + std::string(name.starts_with("lib") ? "3/" : "1/") + name +
                (i == 0 ? "" : "-" + std::to_string(i)) + (name.starts_with("lib") ? ".3" : ".1") +
                ".gz");
        }
        if (below(3) != 0) {
            // Two packages in three have translations, from 10 to 40 of them, taken from the start
            // of the list. The upper end equals the size of k_locales, so the table can't shrink
            // without lowering this range.
            for (std::uint64_t i = 0, count = 10 + below(31); i < count; ++i) {
                add("usr/share/locale/" + std::string(k_locales[i]) + "/LC_MESSAGES/" + name +
                    ".mo");
            }
        }
        if (name.starts_with("lib")) {
            add("usr/lib/pkgconfig/" + name + ".pc");
            for (std::uint64_t i = 0, headers = 10 + below(60); i < headers; ++i) {
                add("usr/include/" + name + "/" + name + "-" + std::to_string(i) + ".h");
            }
        }
        // The rest, with the directories already listed, up to the count chosen.
        for (std::size_t i = 0; pkg.contents.size() + pkg.contents.size() / 8 < wanted; ++i) {
            const std::string file = name + "-" + std::to_string(i);
            if (name.starts_with("python-")) {
                // substr(7) removes "python-". Every fifth file sits in the module itself and the
                // others in sub1 to sub4: number 7 of "python-numpy" lands in "numpy/sub2/". Each
                // source file brings its compiled twin, so a round adds two paths and may pass the
                // target by one.
                const std::string module = "usr/lib/python3.12/site-packages/" + name.substr(7) +
                                           "/" +
                                           (i % 5 == 0 ? "" : "sub" + std::to_string(i % 5) + "/");
                add(module + file + ".py");
                add(module + "__pycache__/" + file + ".cpython-312.pyc");
            } else {
                add("usr/share/" + name + "/" + std::string(k_data_dirs[i % k_data_dirs.size()]) +
                    "/" + file + std::string(k_extensions[below(k_extensions.size())]));
            }
        }
    }

    // Lists the program or library and the license with their directories. The paths must match
    // those put_on_disk writes for the same name, including its test for "lib".
    std::vector<std::string> files_of(const PackageSpec& pkg)
    {
        std::vector<std::string> files = {"usr/", "usr/share/", "usr/share/licenses/",
                                          "usr/share/licenses/" + pkg.name + "/",
                                          "usr/share/licenses/" + pkg.name + "/LICENSE"};
        if (pkg.name.starts_with("lib")) {
            // Inserting right after "usr/" keeps the list sorted, with each directory before its
            // contents, because "usr/bin/" and "usr/lib/" both sort before "usr/share/".
            files.insert(files.begin() + 1, {"usr/lib/", "usr/lib/" + pkg.name + ".so",
                                             "usr/lib/" + pkg.name + ".so.1"});
        } else {
            files.insert(files.begin() + 1, {"usr/bin/", "usr/bin/" + pkg.name});
        }
        return files;
    }

    // Leftovers of packages removed since: installed as dependencies, needed by nothing.
    void add_orphans(const std::set<std::size_t>& chosen, std::vector<PackageSpec>& out,
                     std::int64_t& install_date)
    {
        // Both sets are built once, before any orphan is added, and are not updated. An orphan
        // that depends on another orphan therefore counts as missing something and loses its
        // dependencies, which keeps the other one unneeded.
        std::set<std::string> required;
        std::set<std::string> installed;
        for (const auto& pkg : out) {
            installed.insert(pkg.name);
            for (const auto& dependency : pkg.depends) {
                required.insert(dependency.substr(0, dependency.find('>')));
            }
        }
        std::size_t added = 0;
        while (added < k_orphan_count) {
            const std::size_t index = m_extra[m_random.below(m_extra.size())];
            const Generated& package = m_packages[index];
            // Anything already installed, or named as a dependency by an installed package, can't
            // be an orphan, so another index is drawn without counting this one.
            if (chosen.contains(index) || required.contains(package.pkg.name)) {
                continue;
            }
            bool needs_missing = false;
            for (const auto& dependency : package.pkg.depends) {
                needs_missing |= !installed.contains(dependency.substr(0, dependency.find('>')));
            }
            PackageSpec pkg = installed_package(package, false, install_date);
            if (needs_missing) {
                // Clears the list on the installed copy only, so the package in the repository
                // keeps its dependencies.
                pkg.depends.clear(); // an old build that needed less
            }
            out.push_back(std::move(pkg));
            ++added;
        }
    }

    // Built by hand or from the AUR: in no repository.
    void add_foreign(std::vector<PackageSpec>& out, std::int64_t& install_date)
    {
        // Foreign packages never enter m_packages or m_by_name, so repo_packages can't return them
        // and no generated package can depend on them.
        for (std::size_t i = 0; i < k_foreign_count; ++i) {
            Generated package;
            package.version = random_version(m_random);
            PackageSpec& pkg = package.pkg;
            do {
                // Repeats until the name is unknown both to the repositories and among the foreign
                // packages. The insert runs only when the first check passes, and it reserves the
                // name at the same time.
                pkg.name = plain_stem() + (m_random.chance(50) ? "-git" : "-bin");
            } while (m_by_name.contains(pkg.name) || !m_foreign_names.insert(pkg.name).second);
            pkg.version = package.version.text();
            pkg.description = describe(m_random, k_plain, pkg.name);
            pkg.url =
                "https://github.com/" + pkg.name.substr(0, pkg.name.find('-')) + "/" + pkg.name;
            pkg.packager = "Unknown Packager";
            pkg.architecture = "x86_64";
            pkg.licenses = {std::string(m_random.pick(k_licenses))};
            pkg.depends = {"glibc", "gcc-libs"};
            pkg.installed_size = m_random.between(100000, 300000000);
            pkg.build_date = m_random.between(k_oldest_build, k_newest_build);
            PackageSpec installed = installed_package(package, true, install_date);
            // Has to come after installed_package, which marks every package as verified by "pgp".
            installed.validation = {"none"};
            out.push_back(std::move(installed));
        }
    }

    Random& m_random;
    // Only ever appended to, so an index stays valid for the life of the generator. The other
    // lists hold such indexes instead of copies.
    std::vector<Generated> m_packages;
    std::map<std::string, std::size_t> m_by_name;
    std::vector<std::size_t> m_core;
    std::vector<std::size_t> m_extra;
    std::vector<std::size_t> m_multilib;
    std::set<std::string> m_foreign_names;
    std::vector<std::size_t> m_libraries; // of extra: what its packages mostly depend on
    // Filled from extra only. The keys are views of the prefixes in k_families, which are string
    // literals and outlive the map.
    std::map<std::string_view, std::vector<std::size_t>> m_families;
};

// Generates everything in memory first and writes it with the final build(). The repositories are
// copied out after installed(), which doesn't alter the generated packages, so a package installed
// in an older version has its update waiting there.
System build_bench_system(const fs::path& dir)
{
    Random random(k_seed);
    Generator generator(random);
    generator.generate();
    SystemBuilder builder;
    for (auto& package : generator.installed()) {
        // The loop owns the vector that installed() returned, so each package, with its file
        // contents, can be moved into the builder instead of copied.
        builder.installed(std::move(package));
    }
    for (std::string_view name : {"core", "extra", "multilib"}) {
        RepoSpec repo;
        repo.name = name;
        repo.packages = generator.repo_packages(name);
        builder.repo(std::move(repo));
    }
    builder.option_line("HoldPkg = pacman glibc").option_line("ParallelDownloads = 5");
    return builder.build(dir);
}

} // namespace

int main(int argc, char** argv)
{
    // The fixture helper receives the arguments, the program name and the function that fills the
    // directory, so a change to the generated system belongs in build_bench_system or the
    // Generator.
    return larkspur::fixture::write_system_main(argc, argv, "larkspur-bench-system",
                                                build_bench_system);
}
