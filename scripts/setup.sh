#!/usr/bin/env bash
# Installs what the project needs from Debian's packages. Idempotent: installs only what is missing.
set -euo pipefail
packages=(g++-multilib cmake ninja-build googletest nlohmann-json3-dev sigrok-cli lrzsz
          python3 python3-serial socat clang libclang-rt-14-dev libcli11-dev
          g++-mingw-w64-i686-win32)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}"
