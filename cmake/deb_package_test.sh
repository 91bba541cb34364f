#!/usr/bin/env bash
# Builds the .deb from a configured and built tree, unpacks it into a scratch
# root and checks what a user gets: both programs stripped and answering
# --version, their man pages, README, copyright and changelog, dependencies
# found by dpkg-shlibdeps; then lintian, which must find no error and no
# warning. usage: deb_package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

fail() { echo "FAIL: $*"; status=1; }
status=0
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* && $depends == *libpulse0* && $depends == *libevdev2* ]] ||
  fail "Depends lacks the linked libraries: '$depends'"
recommends=$(dpkg-deb --field "$deb" Recommends)
[ "$recommends" = "pulseaudio | pipewire-pulse" ] || fail "Recommends is '$recommends'"

dpkg -x "$deb" "$scratch/root"
for tool in mivex-audio-capture mivex-keys; do
  bin="$scratch/root/usr/bin/$tool"
  got=$("$bin" --version </dev/null) || fail "$tool --version failed"
  [ "$got" = "$tool $version" ] || fail "$tool --version printed '$got'"
  file "$bin" | grep -q ', stripped' || fail "$tool is not stripped: $(file -b "$bin")"
  [ -s "$scratch/root/usr/share/man/man1/$tool.1.gz" ] || fail "no man page for $tool"
done
for doc in README.md copyright changelog.gz examples/dictate.py; do
  [ -s "$scratch/root/usr/share/doc/mivex/$doc" ] || fail "no /usr/share/doc/mivex/$doc"
done

# Informational tags (I:) are shown but allowed: README's Packaging says which remain and why.
# lintian leaves temporary files of its own behind: they go with the scratch directory.
mkdir -p "$scratch/tmp"
if ! TMPDIR=$scratch/tmp lintian --fail-on error,warning --display-info "$deb" >"$scratch/lintian.log" 2>&1; then
  cat "$scratch/lintian.log"
  fail "lintian found errors or warnings, or did not run"
fi
grep '^I: ' "$scratch/lintian.log" || true
exit $status
