// larkspur-demo-system DIR: writes a small desktop system into DIR to try the front end against
// (LARKSPUR_CONFIG=<printed path>). The same DIR always gets the same system.

#include "files.hpp"
#include "fixture.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace larkspur::fixture;
namespace fs = std::filesystem;

// Build and install dates are offsets from this constant and not from the clock, which keeps the
// output the same from run to run.
constexpr std::int64_t k_first_install = 1696150800; // 2023-10-01 09:00 UTC, the day of the install
// Seconds in a day, to match the Unix timestamps it is added to.
constexpr std::int64_t k_day = 86400;

// One row of the table below. The rows are brace-initialised by position, so a new field or a
// changed order means editing each of them. The two version fields decide where a package ends up:
// equal means installed and current, different means an update is waiting, an empty installed
// version leaves it only in its repository, and an empty repo leaves it only on the system.
struct DemoPackage {
    std::string_view name;
    // A name given here must be one of the repositories build_demo creates, or its lookup throws.
    std::string_view repo;      // empty: installed from a local file, in no repository
    std::string_view version;   // the repository's version
    // Compared as text with the version asked for, not by pacman's version ordering, so a
    // difference in either direction counts as another build.
    std::string_view installed; // empty: not installed
    // Used only for the installed copy; for a row that is not installed, such as ripgrep, the
    // value has no effect. An installed k_dependency row that no other installed row depends on is
    // an orphan, as python-six is.
    Reason reason;
    // Installed size in KiB. The download size is worked out from it, so there is no second figure
    // to keep in step.
    std::int64_t size_kib;
    // Becomes a single list entry whatever it contains, so "custom: commercial" stays one licence.
    std::string_view license;
    std::string_view url;
    std::string_view description;
    // Written as pacman writes them, with an optional version condition as in "glibc>=2.27". A
    // name need not have a row of its own: coreutils and curl have one, pam and sh do not.
    std::vector<std::string> depends;
    // Each entry is a package name, usually followed by a colon and the reason for it; "perl"
    // under openssl shows that the reason may be left out.
    std::vector<std::string> optdepends;
};

// Short names that keep the rows of the table readable.
const auto k_explicit = Reason::explicitly;
const auto k_dependency = Reason::dependency;

// Updates are waiting for linux, systemd, mesa, firefox, git and lib32-mesa; python-six and go
// were left behind by packages removed since (orphans); visual-studio-code-bin came from a file.
// clang-format off
const std::vector<DemoPackage> k_packages = {
    {"base", "core", "3-2", "3-2", k_explicit, 0, "GPL-2.0-or-later", "https://www.archlinux.org",
     "Minimal package set to define a basic Arch Linux installation",
     {"filesystem", "gcc-libs", "glibc", "bash", "coreutils", "systemd", "pacman", "linux-firmware"}, {}},
    {"filesystem", "core", "2023.09.18-1", "2023.09.18-1", k_dependency, 32, "GPL-2.0-or-later",
     "https://archlinux.org", "Base Arch Linux files", {"iana-etc"}, {}},
    {"iana-etc", "core", "20231117-1", "20231117-1", k_dependency, 3840, "custom:none",
     "https://www.iana.org/protocols", "/etc/protocols and /etc/services provided by IANA", {}, {}},
    {"glibc", "core", "2.38-7", "2.38-7", k_dependency, 48230, "GPL-2.0-or-later", "https://www.gnu.org/software/libc",
     "GNU C Library", {"linux-api-headers>=4.10", "tzdata", "filesystem"}, {"gd: for memusagestat"}},
    {"gcc-libs", "core", "13.2.1-3", "13.2.1-3", k_dependency, 142510, "GPL-3.0-with-GCC-exception",
     "https://gcc.gnu.org", "Runtime libraries shipped by GCC", {"glibc>=2.27"}, {}},
    {"bash", "core", "5.2.021-1", "5.2.021-1", k_dependency, 9223, "GPL-3.0-or-later",
     "https://www.gnu.org/software/bash/bash.html", "The GNU Bourne Again shell", {"readline", "glibc", "ncurses"},
     {"bash-completion: for tab completion"}},
    {"readline", "core", "8.2.007-1", "8.2.007-1", k_dependency, 882, "GPL-3.0-or-later",
     "https://tiswww.case.edu/php/chet/readline/rltop.html", "GNU readline library", {"glibc", "ncurses"}, {}},
    {"ncurses", "core", "6.4_20230520-1", "6.4_20230520-1", k_dependency, 9280, "MIT",
     "https://invisible-mirror.net/archives/ncurses/", "System V Release 4.0 curses emulation library",
     {"glibc", "gcc-libs"}, {"bash: for ncursesw6-config"}},
    {"coreutils", "core", "9.4-2", "9.4-2", k_dependency, 16019, "GPL-3.0-or-later",
     "https://www.gnu.org/software/coreutils/", "The basic file, shell and text manipulation utilities of the GNU operating system",
     {"glibc", "acl", "attr", "gmp", "libcap", "openssl"}, {}},
    {"acl", "core", "2.3.1-3", "2.3.1-3", k_dependency, 324, "LGPL-2.1-or-later", "https://savannah.nongnu.org/projects/acl",
     "Access control list utilities, libraries and headers", {"attr"}, {}},
    {"attr", "core", "2.5.1-3", "2.5.1-3", k_dependency, 226, "LGPL-2.1-or-later", "https://savannah.nongnu.org/projects/attr",
     "Extended attribute support library for ACL support", {"glibc"}, {}},
    {"gmp", "core", "6.3.0-1", "6.3.0-1", k_dependency, 1134, "LGPL-3.0-or-later", "https://gmplib.org/",
     "A free library for arbitrary precision arithmetic", {"gcc-libs", "sh"}, {}},
    {"libcap", "core", "2.69-2", "2.69-2", k_dependency, 453, "BSD-3-Clause", "https://sites.google.com/site/fullycapable/",
     "POSIX 1003.1e capabilities", {"glibc", "pam"}, {}},
    {"openssl", "core", "3.1.4-1", "3.1.4-1", k_dependency, 8021, "Apache-2.0", "https://www.openssl.org",
     "The Open Source toolkit for Secure Sockets Layer and Transport Layer Security", {"glibc"},
     {"ca-certificates", "perl"}},
    {"zlib", "core", "1:1.3-1", "1:1.3-1", k_dependency, 361, "Zlib", "https://www.zlib.net/",
     "Compression library implementing the deflate compression method found in gzip and PKZIP", {"glibc"}, {}},
    {"xz", "core", "5.4.5-1", "5.4.5-1", k_dependency, 1631, "GPL-2.0-or-later", "https://tukaani.org/xz/",
     "Library and command line tools for XZ and LZMA compressed files", {"sh"}, {}},
    {"zstd", "core", "1.5.5-1", "1.5.5-1", k_dependency, 1546, "BSD-3-Clause", "https://facebook.github.io/zstd/",
     "Zstandard - Fast real-time compression algorithm", {"glibc", "gcc-libs", "zlib", "xz", "lz4"}, {}},
    {"systemd", "core", "255.1-1", "254.6-2", k_dependency, 27412, "GPL-2.0-or-later", "https://www.github.com/systemd/systemd",
     "system and service manager", {"acl", "bash", "dbus", "kbd", "kmod", "libcap", "systemd-libs", "util-linux"},
     {"libmicrohttpd: systemd-journal-gatewayd and systemd-journal-remote", "quota-tools: kernel-level quota management"}},
    {"systemd-libs", "core", "255.1-1", "254.6-2", k_dependency, 2087, "LGPL-2.1-or-later",
     "https://www.github.com/systemd/systemd", "systemd client libraries", {"glibc", "gcc-libs", "libcap", "libgcrypt", "lz4", "xz", "zstd"}, {}},
    {"util-linux", "core", "2.39.2-1", "2.39.2-1", k_dependency, 14562, "GPL-2.0-only", "https://github.com/util-linux/util-linux",
     "Miscellaneous system utilities for Linux", {"pam", "shadow", "coreutils", "systemd-libs", "libcap-ng"},
     {"python: python bindings to libmount", "words: default dictionary for look"}},
    {"pacman", "core", "6.0.2-8", "6.0.2-8", k_explicit, 4597, "GPL-2.0-or-later", "https://www.archlinux.org/pacman/",
     "A library-based package manager with dependency support",
     {"bash", "glibc", "libarchive", "curl>=7.55.0", "gpgme", "pacman-mirrorlist", "gettext", "gawk", "coreutils"},
     {"perl-locale-gettext: translation support in makepkg-template"}},
    {"libarchive", "core", "3.7.2-1", "3.7.2-1", k_dependency, 1245, "BSD-2-Clause", "https://libarchive.org/",
     "Multi-format archive and compression library", {"acl", "libxml2", "lz4", "openssl", "xz", "zlib", "zstd"}, {}},
    {"curl", "core", "8.5.0-1", "8.5.0-1", k_dependency, 1948, "MIT", "https://curl.se",
     "command line tool and library for transferring data with URLs", {"ca-certificates", "openssl", "zlib", "zstd", "libssh2"}, {}},
    {"linux", "core", "6.6.8.arch1-1", "6.6.7.arch1-1", k_explicit, 136508, "GPL-2.0-only",
     "https://github.com/archlinux/linux", "The Linux kernel and modules", {"coreutils", "initramfs", "kmod"},
     {"wireless-regdb: to set the correct wireless channels of your country", "linux-firmware: firmware images needed for some devices"}},
    {"linux-firmware", "core", "20231211.f2e52a1c-1", "20231211.f2e52a1c-1", k_explicit, 1232344, "custom",
     "https://git.kernel.org/?p=linux/kernel/git/firmware/linux-firmware.git;a=summary",
     "Firmware files for Linux", {"linux-firmware-whence"}, {}},
    {"sudo", "core", "1.9.15.p4-1", "1.9.15.p4-1", k_explicit, 8112, "ISC", "https://www.sudo.ws/sudo/",
     "Give certain users the ability to run some commands as root", {"glibc", "openssl", "pam", "libldap", "zlib"}, {}},
    {"openssh", "core", "9.5p1-1", "9.5p1-1", k_explicit, 6280, "BSD-2-Clause", "https://www.openssh.com/portable.html",
     "SSH protocol implementation for remote login, command execution and file transfer", {"krb5", "openssl", "libedit", "ldns", "zlib", "pam"},
     {"xorg-xauth: X11 forwarding", "x11-ssh-askpass: input passphrase in X"}},
    {"python", "core", "3.11.6-1", "3.11.6-1", k_dependency, 78402, "PSF-2.0", "https://www.python.org/",
     "Next generation of the python high-level scripting language", {"bzip2", "expat", "gdbm", "libffi", "libnsl", "openssl", "zlib"},
     {"python-setuptools: for building Python packages using tooling that is usually bundled with Python",
      "sqlite: for a default database integration", "tk: for tkinter"}},
    {"perl", "core", "5.38.2-1", "5.38.2-1", k_dependency, 60530, "GPL-1.0-or-later", "https://www.perl.org",
     "A highly capable, feature-rich programming language", {"gdbm", "db5.3", "glibc", "libxcrypt"}, {}},
    {"git", "extra", "2.43.0-1", "2.42.1-1", k_explicit, 28961, "GPL-2.0-only", "https://git-scm.com/",
     "the fast distributed version control system", {"curl", "expat", "perl>=5.14.0", "grep", "openssl", "pcre2", "zlib"},
     {"tk: gitk and git gui", "openssh: ssh transport and crypto", "python: git svn & git p4"}},
    {"vim", "extra", "9.0.2167-1", "9.0.2167-1", k_explicit, 4680, "custom:vim", "https://www.vim.org",
     "Vi Improved, a highly configurable, improved version of the vi text editor", {"vim-runtime=9.0.2167-1", "gpm", "acl", "glibc", "libgcrypt", "pcre2", "zlib"},
     {"python: Python language support", "ruby: Ruby language support", "lua: Lua language support"}},
    {"htop", "extra", "3.2.2-2", "3.2.2-2", k_explicit, 374, "GPL-2.0-or-later", "https://htop.dev/",
     "Interactive process viewer", {"libncursesw.so", "libnl"}, {"lsof: show files opened by a process", "strace: attach to a running process"}},
    {"firefox", "extra", "121.0-1", "120.0.1-1", k_explicit, 245604, "MPL-2.0", "https://www.mozilla.org/firefox/",
     "Standalone web browser from mozilla.org", {"gtk3", "libxt", "mime-types", "dbus-glib", "ffmpeg", "nss", "ttf-font", "libpulse"},
     {"networkmanager: Location detection via available WiFi networks", "libnotify: Notification integration",
      "pulseaudio: Audio support", "speech-dispatcher: Text-to-Speech", "hunspell-en_US: Spell checking, American English"}},
    {"gtk3", "extra", "1:3.24.38-1", "1:3.24.38-1", k_dependency, 54012, "LGPL-2.1-or-later", "https://www.gtk.org/",
     "GObject-based multi-platform GUI toolkit", {"adwaita-icon-theme", "atk", "cairo", "glib2", "pango", "wayland", "libx11"},
     {"evince: Default print preview command"}},
    {"mesa", "extra", "1:23.3.1-1", "1:23.3.0-1", k_dependency, 38920, "MIT", "https://www.mesa3d.org/",
     "Open-source implementation of OpenGL, Vulkan and other graphics APIs", {"libdrm", "libelf", "libglvnd", "llvm-libs", "wayland", "zstd"},
     {"opengl-man-pages: for the OpenGL API man pages"}},
    {"wayland", "extra", "1.22.0-1", "1.22.0-1", k_dependency, 807, "MIT", "https://wayland.freedesktop.org/",
     "A computer display server protocol", {"glibc", "libffi", "expat", "libxml2"}, {}},
    {"pipewire", "extra", "1:1.0.0-1", "1:1.0.0-1", k_explicit, 2714, "MIT", "https://pipewire.org",
     "Low-latency audio/video router and processor", {"libpipewire", "libsystemd.so", "libdbus-1.so"},
     {"pipewire-audio: Audio support", "rtkit: Real-time priority for clients"}},
    {"ttf-dejavu", "extra", "2.37+18+g9b5d1b2f-6", "2.37+18+g9b5d1b2f-6", k_explicit, 10368, "Bitstream-Vera",
     "https://dejavu-fonts.github.io/", "Font family based on the Bitstream Vera Fonts with a wider range of characters",
     {"fontconfig"}, {}},
    {"python-requests", "extra", "2.31.0-1", "2.31.0-1", k_explicit, 580, "Apache-2.0", "https://requests.readthedocs.io/",
     "Python HTTP for Humans", {"python-urllib3", "python-chardet", "python-idna"},
     {"python-pysocks: SOCKS proxy support", "python-cryptography: HTTPS support"}},
    {"python-urllib3", "extra", "1.26.18-1", "1.26.18-1", k_dependency, 1205, "MIT", "https://github.com/urllib3/urllib3",
     "HTTP library with thread-safe connection pooling and file post support", {"python"},
     {"python-brotli: Brotli support", "python-pysocks: SOCKS support"}},
    {"python-six", "extra", "1.16.0-9", "1.16.0-9", k_dependency, 128, "MIT", "https://pypi.python.org/pypi/six/",
     "Python 2 and 3 compatibility utilities", {"python"}, {}},
    {"go", "extra", "2:1.21.5-1", "2:1.21.5-1", k_dependency, 221458, "BSD-3-Clause", "https://go.dev/",
     "Core compiler tools for the Go programming language", {"glibc"}, {"git: for go get support", "mercurial: for go get support"}},
    {"ripgrep", "extra", "14.0.3-1", "", k_explicit, 4489, "MIT", "https://github.com/BurntSushi/ripgrep",
     "A search tool that combines the usability of ag with the raw speed of grep", {"gcc-libs", "pcre2"}, {}},
    {"neovim", "extra", "0.9.4-3", "", k_explicit, 27840, "Apache-2.0", "https://neovim.io",
     "Fork of Vim aiming to improve user experience, plugins, and GUIs", {"libluv", "libuv", "libvterm>=0.3.3", "luajit", "msgpack-c", "tree-sitter"},
     {"python-pynvim: for Python plugin support", "xclip: for clipboard support on X11"}},
    {"tmux", "extra", "3.3_a-7", "", k_explicit, 948, "BSD-3-Clause", "https://github.com/tmux/tmux/wiki",
     "Terminal multiplexer", {"ncurses", "libevent", "libutempter"}, {}},
    {"docker", "extra", "1:24.0.7-1", "", k_explicit, 113140, "Apache-2.0", "https://www.docker.com/",
     "Pack, ship and run any application as a lightweight container", {"bridge-utils", "iproute2", "device-mapper", "containerd", "runc"},
     {"btrfs-progs: btrfs backend support", "docker-buildx: extended build capabilities"}},
    {"lib32-glibc", "multilib", "2.38-7", "2.38-7", k_dependency, 14510, "GPL-2.0-or-later", "https://www.gnu.org/software/libc",
     "GNU C Library (32-bit)", {"glibc"}, {}},
    {"lib32-gcc-libs", "multilib", "13.2.1-3", "13.2.1-3", k_dependency, 122800, "GPL-3.0-with-GCC-exception",
     "https://gcc.gnu.org", "32-bit runtime libraries shipped by GCC", {"lib32-glibc>=2.27"}, {}},
    {"lib32-mesa", "multilib", "1:23.3.1-1", "1:23.3.0-1", k_dependency, 37504, "MIT", "https://www.mesa3d.org/",
     "Open-source implementation of OpenGL, Vulkan and other graphics APIs (32-bit)", {"lib32-libdrm", "lib32-libelf", "lib32-libglvnd", "mesa"}, {}},
    {"steam", "multilib", "1.0.0.79-1", "1.0.0.79-1", k_explicit, 4290, "custom", "https://steampowered.com/",
     "Valve's digital software delivery system", {"bash", "desktop-file-utils", "lib32-glibc", "lib32-gcc-libs", "lib32-mesa", "ttf-font"},
     {"steam-native-runtime: steam native runtime support"}},
    {"wine", "multilib", "8.21-1", "", k_explicit, 1246582, "LGPL-2.1-or-later", "https://www.winehq.org",
     "A compatibility layer for running Windows programs", {"desktop-file-utils", "fontconfig", "freetype2", "gettext", "lib32-glibc"},
     {"wine-gecko", "wine-mono"}},
    {"visual-studio-code-bin", "", "", "1.85.1-1", k_explicit, 371210, "custom: commercial",
     "https://code.visualstudio.com/", "Visual Studio Code (vscode): Editor for building and debugging modern web and cloud applications (official binary version)",
     {"libxkbfile", "gnupg", "gtk3", "libsecret", "nss", "gcc-libs", "glibc"}, {"glib2: Needed for move to trash functionality"}},
};
// clang-format on

const std::vector<std::string_view> k_packagers = {
    "Levente Polyak <anthraxx@archlinux.org>",
    "Jan Alexander Steffens (heftig) <heftig@archlinux.org>",
    "Christian Hesse <eworm@archlinux.org>",
    "David Runge <dvzrv@archlinux.org>",
    "Felix Yan <felixonmars@archlinux.org>",
    "Andreas Radke <andyrtr@archlinux.org>",
};

// Builds what the installed and the repository copy of a row have in common. The caller picks the
// version, and the two copies then differ here only in that and in the build date. The index is
// the row's place in k_packages and spreads packagers and build dates, so moving a row changes
// both. For linux, row 23, the installed build is dated 30 days before the first install plus 23
// hours, and the newer one 40 days after that.
PackageSpec package_of(const DemoPackage& demo, std::size_t index, std::string_view version)
{
    // The reason, install date and validation are not set here, since they belong to an installed
    // copy; installed_package adds them.
    PackageSpec pkg;
    pkg.name = demo.name;
    pkg.version = version;
    pkg.description = std::string(demo.description);
    pkg.url = std::string(demo.url);
    // The remainder wraps round the list of packagers: with six names, row 7 gets the second one.
    // The list must not be empty, as the index is divided by its size.
    pkg.packager = std::string(k_packagers[index % k_packagers.size()]);
    // Fonts, the base metapackage and the firmware hold nothing tied to a processor. The lib32
    // packages fall under x86_64 as well, because they are built for that system.
    pkg.architecture =
        demo.name.starts_with("ttf-") || demo.name == "base" || demo.name == "linux-firmware"
            ? "any"
            : "x86_64";
    pkg.licenses = {std::string(demo.license)};
    // Both copies get the same dependencies, so a waiting update never brings in a new one. A
    // versioned entry such as vim's "vim-runtime=9.0.2167-1" has to be edited along with the row's
    // version.
    pkg.depends = demo.depends;
    pkg.optdepends = demo.optdepends;
    // KiB to bytes: the 32 of filesystem become 32768.
    pkg.installed_size = demo.size_kib * 1024;
    // About a third of the installed size plus a fixed 4096 bytes, in integer arithmetic: for
    // filesystem 32768 / 3 is 10922, which gives 15018. The fixed part keeps base, whose size is
    // 0, from having an empty download.
    pkg.download_size = demo.size_kib * 1024 / 3 + 4096;
    // Newer versions were built later than the installed ones.
    pkg.build_date = k_first_install - 30 * k_day + static_cast<std::int64_t>(index) * 3600 +
                     (version == demo.installed ? 0 : 40 * k_day);
    // Paths are relative to the root and directories end in a slash, as in pacman's file lists,
    // with each parent ahead of its child. Only the last one carries the package's name; the
    // others are shared by all packages, which pacman allows for directories.
    pkg.files = {"usr/", "usr/share/", "usr/share/licenses/",
                 "usr/share/licenses/" + pkg.name + "/"};
    return pkg;
}

// The copy for the local database. Call it only for a row with an installed version, as build_demo
// does. Rows 0 to 29 are dated seven seconds apart, so git in row 29 comes 203 seconds after the
// start; from row 30 on the step is nine days, which puts vim at day 9 and htop at day 18. Rows
// that are not installed still use up an index and leave gaps in the dates.
PackageSpec installed_package(const DemoPackage& demo, std::size_t index)
{
    // Passing the installed version also selects the earlier build date, since package_of compares
    // the two.
    PackageSpec pkg = package_of(demo, index, demo.installed);
    // Only the local copy records why a package is there; a repository has no such notion.
    pkg.reason = demo.reason;
    // The first installation, then a few packages added every week or so.
    pkg.install_date =
        k_first_install + (index < 30 ? static_cast<std::int64_t>(index) * 7
                                      : static_cast<std::int64_t>(index - 29) * 9 * k_day);
    // A package from a repository counts as checked by its signature. One without a repository
    // came from a local file, so nothing vouched for it.
    pkg.validation = {demo.repo.empty() ? "none" : "pgp"};
    return pkg;
}

// What pacman wrote on this system: the installation, a few upgrades, installs and removals.
constexpr std::string_view k_pacman_log =
    "[2023-10-01T11:00:02+0200] [PACMAN] Running 'pacman -r /mnt -Sy --noconfirm base linux'\n"
    "[2023-10-01T11:00:02+0200] [PACMAN] synchronizing package lists\n"
    "[2023-10-01T11:00:41+0200] [ALPM] transaction started\n"
    "[2023-10-01T11:00:41+0200] [ALPM] installed iana-etc (20230907-1)\n"
    "[2023-10-01T11:00:41+0200] [ALPM] installed filesystem (2023.09.18-1)\n"
    "[2023-10-01T11:00:42+0200] [ALPM] installed glibc (2.38-5)\n"
    "[2023-10-01T11:00:44+0200] [ALPM] installed bash (5.1.016-4)\n"
    "[2023-10-01T11:00:52+0200] [ALPM] installed systemd (254.5-1)\n"
    "[2023-10-01T11:00:58+0200] [ALPM] installed linux (6.5.5.arch1-1)\n"
    "[2023-10-01T11:00:58+0200] [ALPM-SCRIPTLET] ==> Image generation successful\n"
    "[2023-10-01T11:01:00+0200] [ALPM] installed base (3-2)\n"
    "[2023-10-01T11:01:00+0200] [ALPM] transaction completed\n"
    "[2023-10-01T11:01:00+0200] [ALPM] running '30-systemd-update.hook'...\n"
    "[2023-10-29T10:14:07+0100] [PACMAN] Running 'pacman -Syu'\n"
    "[2023-10-29T10:14:07+0100] [PACMAN] synchronizing package lists\n"
    "[2023-10-29T10:14:08+0100] [PACMAN] starting full system upgrade\n"
    "[2023-10-29T10:14:35+0100] [ALPM] transaction started\n"
    "[2023-10-29T10:14:35+0100] [ALPM] upgraded glibc (2.38-5 -> 2.38-7)\n"
    "[2023-10-29T10:14:36+0100] [ALPM] upgraded bash (5.1.016-4 -> 5.2.021-1)\n"
    "[2023-10-29T10:14:39+0100] [ALPM] upgraded systemd (254.5-1 -> 254.6-2)\n"
    "[2023-10-29T10:14:45+0100] [ALPM] upgraded linux (6.5.5.arch1-1 -> 6.6.7.arch1-1)\n"
    "[2023-10-29T10:14:46+0100] [ALPM] transaction completed\n"
    "[2023-11-12T19:30:12+0100] [PACMAN] Running 'pacman -S firefox htop'\n"
    "[2023-11-12T19:30:20+0100] [ALPM] transaction started\n"
    "[2023-11-12T19:30:22+0100] [ALPM] installed firefox (120.0.1-1)\n"
    "[2023-11-12T19:30:22+0100] [ALPM] installed htop (3.2.2-2)\n"
    "[2023-11-12T19:30:23+0100] [ALPM] transaction completed\n"
    "[2023-12-02T08:45:51+0100] [PACMAN] Running 'pacman -U "
    "linux-6.6.6.arch1-1-x86_64.pkg.tar.zst'\n"
    "[2023-12-02T08:45:53+0100] [ALPM] transaction started\n"
    "[2023-12-02T08:45:58+0100] [ALPM] downgraded linux (6.6.7.arch1-1 -> 6.6.6.arch1-1)\n"
    "[2023-12-02T08:46:01+0100] [ALPM] transaction interrupted\n"
    "[2023-12-20T21:02:11+0100] [PACMAN] Running 'pacman -Rs nano'\n"
    "[2023-12-20T21:02:12+0100] [ALPM] transaction started\n"
    "[2023-12-20T21:02:12+0100] [ALPM] removed nano (7.2-1)\n"
    "[2023-12-20T21:02:12+0100] [ALPM] transaction completed\n";

// What the scheduled upgrade wrote: a nightly check and one failed upgrade.
constexpr std::string_view k_scheduled_runs =
    R"run({"timestamp":"2023-12-21T03:00:00+0100","mode":"check","success":true,"packages_checked":2,"packages_upgraded":0,"error":null,"details":["firefox 120.0.1-1 -> 121.0-1","linux 6.6.7.arch1-1 -> 6.6.8.arch1-1"]})run"
    "\n"
    R"run({"timestamp":"2023-12-22T03:00:00+0100","mode":"upgrade","success":false,"packages_checked":2,"packages_upgraded":0,"error":"committing the transaction: conflicting files","details":["firefox: /usr/lib/firefox/firefox exists in filesystem"]})run"
    "\n";

// What pacman left in its cache: the installed builds, a few older ones and their signatures.
// The files are sparse: they have their real sizes and take no room.
void write_package_cache(const System& system)
{
    // Names follow pacman's pattern of name, version, release and architecture, with the epoch and
    // its colon kept, as in "mesa-1:23.3.0-1". Several packages appear in two versions, so there
    // is something old to clean up, while neovim has a file here without being installed. The list
    // is kept by hand: changing an installed version in the table does not change it.
    const std::pair<std::string_view, std::uintmax_t> files[] = {
        {"linux-6.6.7.arch1-1-x86_64.pkg.tar.zst", 139788123},
        {"linux-6.6.6.arch1-1-x86_64.pkg.tar.zst", 139654410},
        {"git-2.42.1-1-x86_64.pkg.tar.zst", 6812430},
        {"git-2.42.0-2-x86_64.pkg.tar.zst", 6799812},
        {"mesa-1:23.3.0-1-x86_64.pkg.tar.zst", 10021374},
        {"mesa-1:23.2.1-2-x86_64.pkg.tar.zst", 9904211},
        {"go-2:1.21.5-1-x86_64.pkg.tar.zst", 45309112},
        {"neovim-0.9.4-1-x86_64.pkg.tar.zst", 6240118},
    };
    for (const auto& [name, size] : files) {
        // The directory comes from the built system, which is why this function runs after the
        // build.
        const fs::path file = system.cache_dir() / name;
        // The file has to exist before resize_file can change its length, hence the empty write
        // first.
        write_file(file, "");
        // Growing a file this way writes no data, so on a file system with sparse files the
        // 139788123 bytes of the linux package occupy next to nothing.
        fs::resize_file(file, size);
        // The suffix is added to the whole name and does not replace ".zst", since pacman looks
        // for "NAME.pkg.tar.zst.sig". These small files are really written, 119 bytes each.
        write_file(fs::path(file.string() + ".sig"), std::string(119, 's'));
    }
}

// Turns the table into a system under dir. The packages and settings go to the builder first, the
// build follows, and the cache and logs come last because they need paths the built system
// provides.
System build_demo(const fs::path& dir)
{
    // The keys are views of string literals, which live as long as the program, so the map may
    // hold them without copying.
    std::map<std::string_view, RepoSpec> repos;
    for (std::string_view name : {"core", "extra", "multilib"}) {
        // The index operator creates the entry, so all three repositories exist even if no row
        // were to name one of them.
        repos[name].name = name;
    }
    SystemBuilder builder;
    // Counted over all rows, installed or not, because the index feeds the dates and the packager.
    for (std::size_t i = 0; i < k_packages.size(); ++i) {
        const DemoPackage& demo = k_packages[i];
        // This test and the next are independent, so a row can pass both: systemd goes into the
        // local database as 254.6-2 and into core as 255.1-1, and that gap is the waiting update.
        // Ripgrep passes only the second, visual-studio-code-bin only the first.
        if (!demo.installed.empty()) {
            builder.installed(installed_package(demo, i));
        }
        if (!demo.repo.empty()) {
            // at() throws for a repository that was not created above, so a misspelt name in the
            // table stops the program instead of adding a new repository.
            repos.at(demo.repo).packages.push_back(package_of(demo, i, demo.version));
        }
    }
    // The repositories are handed over only now that their package lists are complete. They go in
    // the order written here; in pacman an earlier repository wins when two offer the same
    // package.
    for (std::string_view name : {"core", "extra", "multilib"}) {
        builder.repo(repos.at(name));
    }
    // Both are pacman.conf directives: HoldPkg makes pacman ask before it removes one of the named
    // packages, ParallelDownloads sets how many files it fetches at once.
    builder.option_line("HoldPkg = pacman glibc").option_line("ParallelDownloads = 5");
    // The value is JSON text and not a plain string, so this is an empty list.
    builder.setting("ignored_packages", "[]");
    // Built from dir because the setting is needed before there is a system to ask for a path. The
    // same variable is used for writing the file below, which keeps the setting and the file in
    // agreement.
    const fs::path scheduled_log = dir / "var/log/larkspur-backend/scheduled-runs.jsonl";
    // Serialising adds the quotes and escapes characters such as a quote or backslash in dir, so
    // the setting stays valid JSON for any directory name in UTF-8.
    builder.setting("scheduled_log",
                    boost::json::serialize(boost::json::string(scheduled_log.string())));
    // Packages, repositories and settings must all be with the builder by this point; what follows
    // only adds files.
    System system = builder.build(dir);
    write_package_cache(system);
    // Both pairs must have the same type for the braced list to work, so each text is a
    // string_view and each path an fs::path.
    for (const auto& [path, text] :
         {std::pair{system.log_file(), k_pacman_log}, std::pair{scheduled_log, k_scheduled_runs}}) {
        // The log directories may not exist yet; create_directories makes the missing levels and
        // accepts those already there.
        fs::create_directories(path.parent_path());
        write_file(path, text);
    }
    // The caller gets the finished system, with its cache and logs already on disk.
    return system;
}

} // namespace

// Nothing is built here directly: build_demo is passed as a function along with the program's
// name, and the shared helper deals with the arguments and supplies the exit code.
int main(int argc, char** argv)
{
    return larkspur::fixture::write_system_main(argc, argv, "larkspur-demo-system", build_demo);
}
