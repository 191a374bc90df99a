#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libicu-dev zlib1g-dev libelf-dev libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
    qt6-base-dev fonts-liberation
    binutils-mips-linux-gnu gcc-mips-linux-gnu
    xvfb xauth
    help2man man-db groff-base shared-mime-info desktop-file-utils libglib2.0-bin
    clang libclang-rt-14-dev clang-format clang-tidy-16 iwyu
    python3 python3-numpy
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
