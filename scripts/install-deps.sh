#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's archive when any is missing, plus
# any packages named as arguments. Idempotent: with everything present it changes nothing
# and makes no network call.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config clang-format
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libfmt-dev libspdlog-dev
  libgtest-dev googletest libyaml-cpp-dev
  libssl-dev chromium
  libpq-dev postgresql-15  # PostgreSQL: the client library, and the server the tests start
  nodejs sqlite3 systemd
  prometheus  # promtool, which checks the /metrics output in a test
  "$@"
)

# The browser test's driver runs on Node.js; a Node.js installed some other way (with its own
# npm) is kept.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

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
