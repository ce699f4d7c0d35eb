#!/usr/bin/env bash
# Runs the browser tests: installs the driver (npm ci, no browser download) into a copy of
# this folder under the build tree, then drives the system's Chromium. Exits 77 (skipped)
# when Chromium or Node.js is missing.
# Usage: run.sh <service binary> <source dir> <work dir> [test script, default cors.mjs]
set -euo pipefail
binary=$1 source=$2 work=$3 script=${4:-cors.mjs}
chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "SKIP: no Chromium at $chromium (scripts/install-deps.sh installs Debian's chromium)" >&2
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: Node.js and npm are needed (scripts/install-deps.sh installs them)" >&2
  exit 77
fi
here=$source/tests/browser
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
cd "$work"
exec node "$script" "$binary" "$source" "$chromium"
