# Sourced by the other scripts: installs what is missing, or says plainly
# what to install where this script cannot, and holds the steps they share.

# have COMMAND: whether COMMAND is on PATH.
have() {
    command -v "$1" >/dev/null 2>&1
}

# on_linux: whether this machine runs Linux; the other the scripts know is
# macOS.
on_linux() {
    [ "$(uname -s)" = Linux ]
}

# linux_only WORD...: the words on Linux, nothing elsewhere.
linux_only() {
    if on_linux; then echo "$@"; fi
}

# project_version: the version CMakeLists.txt gives the project, as 1.0.0.
project_version() {
    sed -n 's/^project(glitchvid VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt
}

# debian_arch: Debian's name for this machine's architecture, as amd64.
debian_arch() {
    dpkg --print-architecture
}

# package_file ARCH: the name Debian gives the package for ARCH.
package_file() {
    echo "glitchvid_$(project_version)_$1.deb"
}

# read_arch_option SCRIPT ARGUMENT...: sets arch to what a leading
# "--arch ARCH" among the arguments asks for, or else to this machine's, and
# arch_words to the number of arguments that took, for the caller to shift.
read_arch_option() {
    script=$1; shift
    arch=$(debian_arch)
    arch_words=0
    if [ "${1:-}" = --arch ]; then
        [ $# -ge 2 ] || { echo "$script --arch needs an architecture, such as arm64"; exit 1; }
        arch=$2
        arch_words=2
    fi
}

# debian_suite: the Debian release a new root is made of: GLITCHVID_SUITE,
# or this system's own.
debian_suite() {
    echo "${GLITCHVID_SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}"
}

cpu_count() {
    nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2
}

# The tool alone, optimised, in build/.
build_release() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DGLITCHVID_TESTS=OFF -DGLITCHVID_WERROR=OFF >/dev/null
    cmake --build build --parallel "$(cpu_count)" >/dev/null
}

# Where Debian's googletest package puts GoogleTest's sources.
googletest_source=/usr/src/googletest

# build_googletest PREFIX CMAKE-OPTIONS...: GoogleTest built from source with
# the compilers and flags the options name, installed in PREFIX (built in
# PREFIX-build), for a build the packaged library does not fit: another
# architecture's, or libc++'s. One built before is kept.
build_googletest() {
    prefix=$1; shift
    [ ! -e "$prefix/lib/cmake/GTest" ] || return 0
    cmake -S "$googletest_source" -B "$prefix-build" "$@" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$prefix-build" --parallel "$(cpu_count)" >/dev/null
    cmake --install "$prefix-build" >/dev/null
}

# make_sample FILE WIDTHxHEIGHT: one frame of ffmpeg's test pattern.
make_sample() {
    ffmpeg -v error -y -f lavfi -i "testsrc=size=$2:rate=1" -frames:v 1 "$1"
}

# ensure_tools "what for" apt-packages... -- brew-packages... -- commands... -- headers-or-paths...
ensure_tools() {
    purpose=$1; shift
    apt_packages=; brew_packages=; commands=; headers=
    part=apt
    for word in "$@"; do
        case $word in
        --) case $part in apt) part=brew ;; brew) part=commands ;; commands) part=headers ;; esac ;;
        *) case $part in
           apt) apt_packages="$apt_packages $word" ;;
           brew) brew_packages="$brew_packages $word" ;;
           commands) commands="$commands $word" ;;
           headers) headers="$headers $word" ;;
           esac ;;
        esac
    done

    missing=$(missing_tools)
    [ -z "$missing" ] && return 0

    echo "Missing for $purpose:$missing"
    if have apt-get; then
        apt_install $(missing_packages $apt_packages)
    elif have brew; then
        brew install $brew_packages || {
            echo "Could not install them; run: brew install$brew_packages"
            exit 1
        }
    else
        echo "Install them with your package manager (Debian: apt-get install -y$apt_packages;"
        echo "macOS: xcode-select --install, then Homebrew: brew install$brew_packages)."
        exit 1
    fi
    # A package may not bring what was asked of it.
    missing=$(missing_tools)
    if [ -n "$missing" ]; then
        echo "Still missing for $purpose after installing:$missing"
        exit 1
    fi
}

# The commands and headers (or absolute paths) of the last ensure_tools call
# that are not here.
missing_tools() {
    for command in $commands; do
        have "$command" || printf ' %s' "$command"
    done
    for header in $headers; do
        have_header "$header" || printf ' %s' "$header"
    done
}

# have_header HEADER-OR-PATH: whether it is in a system or Homebrew include
# directory, or, for an absolute path, there.
have_header() {
    case $1 in /*) [ -e "$1" ]; return ;; esac
    [ -e "/usr/include/$1" ] || [ -e "/usr/local/include/$1" ] || [ -e "/opt/homebrew/include/$1" ]
}

# ensure_arm64_emulation: makes this machine run arm64 programs through
# qemu-user, registered with the kernel's binfmt_misc, or says in one line
# why it cannot and fails. The registration keeps its interpreter open
# (binfmt's F flag), so it serves inside an arm64 root as well.
ensure_arm64_emulation() {
    ensure_tools "arm64 emulation" qemu-user-static binfmt-support -- -- update-binfmts \
        -- /usr/libexec/qemu-binfmt/aarch64-binfmt-P
    binfmt=/proc/sys/fs/binfmt_misc
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || {
            echo "arm64 unproven: binfmt_misc is not mounted at $binfmt and cannot be mounted here"
            exit 1
        }
    fi
    if [ "$(head -n 1 "$binfmt/qemu-aarch64" 2>/dev/null)" != enabled ]; then
        update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
    fi
    if [ "$(head -n 1 "$binfmt/qemu-aarch64" 2>/dev/null)" != enabled ]; then
        echo "arm64 unproven: qemu-aarch64 cannot be registered with binfmt_misc here"
        exit 1
    fi
}

# require_arm64 FILE...: fails unless each file is an arm64 program, so
# that a run that fell back to this machine's own code shows.
require_arm64() {
    for program in "$@"; do
        described=$(file -b "$program")
        echo "$program: $described"
        case $described in *"ARM aarch64"*) ;; *)
            echo "$program is not an arm64 program"; exit 1 ;; esac
    done
}

# ensure_packages "what for" PACKAGE[:NEED]...: installs with apt-get the
# packages whose NEED (a command, or an absolute path; without one, the
# package as dpkg knows it) is missing, and only those. Where apt-get is
# not, it says what to install and fails.
ensure_packages() {
    purpose=$1; shift
    wanted=$(missing_packages "$@")
    [ -z "$wanted" ] && return 0
    echo "Missing for $purpose:$wanted"
    if ! have apt-get; then
        echo "Install them with your package manager (Debian: apt-get install -y$wanted)."
        exit 1
    fi
    apt_install --no-install-recommends $wanted
    wanted=$(missing_packages "$@")
    if [ -n "$wanted" ]; then
        echo "Still missing for $purpose after installing:$wanted"
        exit 1
    fi
}

# apt_install [OPTION...] PACKAGE...: apt-get installs them, as root or
# through sudo, or says what to run and fails; without a package, nothing.
# Callers name only packages that are missing, since apt-get marks every
# package it is named as installed by hand, and apt autoremove then no
# longer takes it away with what pulled it in.
apt_install() {
    packages=0
    for word; do
        case $word in -*) ;; *) packages=$((packages + 1)) ;; esac
    done
    [ "$packages" -gt 0 ] || return 0
    sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if [ -n "$sudo" ] && ! have sudo; then
        echo "Install them as root: apt-get install -y $*"
        exit 1
    fi
    $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$@" || {
        echo "Could not install them; run: apt-get install -y $*"
        exit 1
    }
}

# missing_packages PACKAGE[:NEED]...: those of ensure_packages' packages that
# are missing, each after a blank.
missing_packages() {
    for item in "$@"; do
        package=${item%%:*}
        need=${item#"$package"}; need=${need#:}
        if [ -n "$need" ]; then
            case $need in /*) [ -e "$need" ] ;; *) have "$need" ;; esac && continue
        elif [ "$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; then
            continue
        fi
        printf ' %s' "$package"
    done
}
