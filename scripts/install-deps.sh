#!/usr/bin/env bash
# Installs from Debian's archive what building and serving need when any of it is missing:
# the compiler, CMake, Ninja, Boost, SQLite, libpq, OpenSSL, fmt, spdlog and git (which every
# job runs). With --test first, also what the tests need (GoogleTest, yaml-cpp, clang-format,
# Chromium, the PostgreSQL server, Node.js, promtool, ...). Any further arguments are more
# packages. Idempotent: with everything present it changes nothing and makes no network call.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libpq-dev libssl-dev libfmt-dev libspdlog-dev
)
if [ "${1:-}" = "--test" ]; then
  shift
  packages+=(
    libgtest-dev googletest libyaml-cpp-dev clang-format
    chromium
    postgresql-15  # the server the PostgreSQL tests start
    nodejs sqlite3 systemd
    prometheus  # promtool, which checks the /metrics output in a test
    # The Docker engine and registry the engine scenarios start themselves
    # (tests/support/docker_engine.h), htpasswd for the registry's password file, and what
    # their locally made base images are assembled from (busybox, nginx, Python with pip).
    docker.io docker-registry apache2-utils busybox-static nginx-light python3 python3-pip
  )
  # The browser and OpenAPI tests run on Node.js; a Node.js installed some other way (with its
  # own npm) is kept.
  if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
fi
packages+=("$@")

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
