#!/bin/sh
# scripts/deps.sh's ensure_packages and ensure_tools name to apt-get only the packages that
# are missing: naming one already there would mark it installed by hand, so
# that apt autoremove no longer takes it away. apt-get, dpkg-query and sudo
# are stand-ins here that note what they were asked, as the real ones would
# change this machine.
set -eu
deps=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

mkdir "$scratch/bin"
# dpkg-query knows the packages listed in installed; apt-get notes its
# arguments and installs each package: into installed, and as a command
# of the package's name.
cat > "$scratch/bin/dpkg-query" <<'FAKE'
#!/bin/sh
for package; do :; done
grep -qx "$package" "$FAKE_DIR/installed" && printf installed || printf not-installed
FAKE
cat > "$scratch/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "$*" >> "$FAKE_DIR/apt-get"
[ "$1" = install ] || exit 0
for package; do
    case $package in -*|install) continue ;; esac
    echo "$package" >> "$FAKE_DIR/installed"
    printf '#!/bin/sh\n' > "$FAKE_DIR/bin/$package-command" && chmod +x "$FAKE_DIR/bin/$package-command"
done
FAKE
printf '#!/bin/sh\nexec "$@"\n' > "$scratch/bin/sudo"
chmod +x "$scratch/bin/"*
FAKE_DIR=$scratch
PATH=$scratch/bin:$PATH
export FAKE_DIR PATH

# ensure PACKAGE...: ensure_packages in a shell of its own, as it exits on
# failure; apt-get's calls in apt-get afterwards.
ensure() {
    rm -f "$scratch/apt-get"
    (. "$deps" && ensure_packages "the test" "$@") > "$scratch/said" || fail "ensure_packages $*: $(cat "$scratch/said")"
    touch "$scratch/apt-get"
}

echo ffmpeg > "$scratch/installed"
touch "$scratch/present"
# Present by dpkg, by a command, by a path: nothing to install.
ensure ffmpeg ffmpeg:sh "photos:$scratch/present"
[ ! -s "$scratch/apt-get" ] || fail "apt-get ran with everything there: $(cat "$scratch/apt-get")"

# Only the missing ones, whatever came before and after them, and then
# they are there.
ensure ffmpeg:sh backgrounds ffmpeg wallpapers:wallpapers-command "photos:$scratch/present"
[ "$(cat "$scratch/apt-get")" = "update
install -y --no-install-recommends backgrounds wallpapers" ] || fail "apt-get was asked: $(cat "$scratch/apt-get")"
ensure backgrounds wallpapers:wallpapers-command
[ ! -s "$scratch/apt-get" ] || fail "apt-get ran again for what it installed: $(cat "$scratch/apt-get")"

# A package that does not bring what it was asked for fails, saying so.
if (. "$deps" && ensure_packages "the test" "empty:$scratch/never") > "$scratch/said"; then
    fail "ensure_packages passed though empty brought nothing"
fi
grep -q "^Still missing for the test after installing: empty$" "$scratch/said" ||
    fail "ensure_packages said: $(cat "$scratch/said")"
# The build scripts' ensure_tools, which installs when a command is
# missing, names only the packages dpkg does not have.
rm -f "$scratch/apt-get"
(. "$deps" && ensure_tools "the test" ffmpeg tools -- -- sh tools-command) > "$scratch/said" ||
    fail "ensure_tools: $(cat "$scratch/said")"
[ "$(cat "$scratch/apt-get")" = "update
install -y tools" ] || fail "apt-get was asked: $(cat "$scratch/apt-get")"
echo "ensure_packages and ensure_tools installed only what was missing"
