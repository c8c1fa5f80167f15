#!/usr/bin/env bash
# Installs dependencies, builds tavro in Release mode and installs it into the PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF
cmake --build build-release -j"$(nproc)"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO cmake --install build-release --prefix /usr/local
echo "installed: $(command -v tavro)"
