#!/usr/bin/env bash
# Builds the Debian package from a copy of this tree and proves that it
# installs on a clean system: a Debian bookworm chroot made by debootstrap
# in a scratch directory, where `tavro --version`, `man tavro`, the bash
# completion and a small copy must work. That part needs root and a Debian
# mirror (it downloads a base system), so CI runs only --build-only: build
# the package, check its contents and run the packaged binary.
# Usage: package-check.sh [--build-only] [SCRATCH_DIR]
#   MIRROR=... chooses the mirror; KEEP=1 keeps the scratch directory.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
if [ $build_only = 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "package-check.sh: needs root (debootstrap, chroot); --build-only does not" >&2
  exit 1
fi
made_scratch=0
if [ -n "${1:-}" ]; then
  scratch=$1
else
  scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/tavro-package.XXXXXX")
  made_scratch=1
fi
mirror=${MIRROR:-http://deb.debian.org/debian}
case $scratch in "$repo" | "$repo"/*)
  echo "package-check.sh: the scratch directory must lie outside the tree" >&2; exit 1 ;;
esac
# Only ever clear out a directory that this script made (or an empty one).
mark=$scratch/.tavro-package-check
if [ -e "$scratch" ] && [ ! -e "$mark" ] && [ -n "$(ls -A "$scratch")" ]; then
  echo "package-check.sh: $scratch is not empty and was not made by this script" >&2; exit 1
fi
mkdir -p "$scratch" && touch "$mark"
if [ $build_only = 1 ]; then
  bash "$repo/scripts/install-deps.sh" --package
else
  bash "$repo/scripts/install-deps.sh" --chroot
fi

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8 # the machine is shared
step() { printf '\n=== %s\n' "$*"; }

step "building the package from a copy of $repo"
version=$(cd "$repo" && dpkg-parsechangelog -S Version)
src=$scratch/tavro-$version
rm -rf "$src" && mkdir -p "$src"
tar -C "$repo" --exclude=./.git --exclude='./build-*' -cf - . | tar -C "$src" -xf -
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b)
deb=$(ls "$scratch"/tavro_"$version"_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

step "package contents"
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./||' >"$scratch/contents"
for f in usr/bin/tavro usr/share/man/man1/tavro.1.gz usr/share/man/man5/tavrod.conf.5.gz \
  usr/share/bash-completion/completions/tavro usr/share/doc/tavro/copyright; do
  grep -qxF "$f" "$scratch/contents" || { echo "package-check.sh: $f is not in the package" >&2; exit 1; }
done
unpacked=$scratch/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
"$unpacked/usr/bin/tavro" --version
for page in man1/tavro.1.gz man5/tavrod.conf.5.gz; do
  zcat "$unpacked/usr/share/man/$page" | groff -ww -z -man
done
echo "contents and pages are as expected"

if [ $build_only = 1 ]; then
  [ $made_scratch = 0 ] || [ "${KEEP:-0}" = 1 ] || rm -rf "$scratch"
  step "package builds ($version)"
  exit 0
fi

step "a clean bookworm system in $scratch/chroot"
root=$scratch/chroot
for m in proc dev/pts; do
  if mountpoint -q "$root/$m" 2>/dev/null; then
    echo "package-check.sh: $root/$m is still mounted from an earlier run" >&2; exit 1
  fi
done
rm -rf --one-file-system "$root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$scratch/debootstrap.log"
mount -t proc proc "$root/proc"
mount --bind /dev/pts "$root/dev/pts" # apt logs through a terminal
cleanup() {
  local unmounted=1
  umount "$root/dev/pts" || unmounted=0
  umount "$root/proc" || unmounted=0
  # Never remove a tree that still has the host's /proc or /dev/pts in it.
  if [ "${KEEP:-0}" != 1 ] && [ $unmounted = 1 ]; then
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  DEBIAN_FRONTEND=noninteractive "$@"; }

step "dpkg -i, then apt-get -f install for the dependencies"
cp "$deb" "$root/tmp/"
in_root dpkg -i "/tmp/$(basename "$deb")" || true
in_root apt-get update -qq
in_root apt-get -f install -y -qq
in_root dpkg -s tavro | grep -E '^(Status|Version|Depends)'
in_root apt-get install -y -qq man-db bash-completion >/dev/null

step "tavro --version"
in_root tavro --version

step "man tavro (first lines) and man -w"
in_root sh -c 'MANWIDTH=80 man tavro 2>&1 | head -n 12'
in_root man -w tavro tavrod.conf

step "bash completion"
in_root bash -c '
  . /usr/share/bash-completion/bash_completion
  _completion_loader tavro
  complete -p tavro
  COMP_WORDS=(tavro --delete-a) COMP_CWORD=1 COMP_LINE="tavro --delete-a" COMP_POINT=16
  _tavro
  echo "tavro --delete-a<TAB> offers: ${COMPREPLY[*]}"
  [ "${COMPREPLY[*]}" = --delete-after ]'

step "a local copy"
in_root sh -c 'mkdir -p /tmp/src/d && echo hello >/tmp/src/d/f && tavro -a /tmp/src/ /tmp/dst/ && cmp /tmp/src/d/f /tmp/dst/d/f && echo copied'

step "package check passed ($deb)"
