#!/usr/bin/env bash
# Installs the compiler the fuzz harnesses need (clang 16 with its libFuzzer and sanitizer
# runtimes) from Debian's archive when it is missing. Idempotent: with everything present it
# changes nothing and makes no network call.
#
# Clang 16, not 14: libstdc++ 12's std::expected needs destructors chosen by their
# constraints, which clang 14 lacks; see fuzz/CMakeLists.txt.
set -euo pipefail

packages=(clang-16 libclang-rt-16-dev cmake ninja-build)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
