#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# calling apt-get only when one of them is missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkg-config libglib2.0-dev libjson-glib-dev
          libgtest-dev libgmock-dev libbenchmark-dev valgrind libclang-rt-14-dev
          binutils)
if [[ "${1:-}" == "--minimal" ]]; then
  packages=(cmake ninja-build g++ pkg-config libglib2.0-dev libjson-glib-dev
            libgtest-dev libgmock-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} )); then
  echo "Installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "error: missing packages and not root; install them with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
