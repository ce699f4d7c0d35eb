#!/usr/bin/env bash
# Builds the release binary and runs the service from the repository root, so that it uses
# ./korvane.db and ./migrations. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target korvane
exec ./build/release/cmd/korvane/korvane
