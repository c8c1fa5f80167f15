#!/usr/bin/env bash
# Installs the Debian packages tavro needs, only those that are missing.
# Usage: install-deps.sh [--test|--package|--chroot]
#   --test adds what the test suite uses; --package what building the Debian
#   package uses; --chroot also what installing it in a fresh chroot uses
set -euo pipefail
pkgs=(build-essential cmake pkg-config zlib1g-dev libpopt-dev libacl1-dev libssl-dev)
if [ "${1:-}" = "--test" ]; then
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev acl attr openssh-server openssh-client clang python3)
  pkgs+=(groff-base bash-completion)
elif [ "${1:-}" = "--package" ]; then
  pkgs+=(debhelper dpkg-dev groff-base)
elif [ "${1:-}" = "--chroot" ]; then
  pkgs+=(debhelper dpkg-dev groff-base debootstrap)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
