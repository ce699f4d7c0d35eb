#!/usr/bin/env bash
# Builds the release binary (the service alone, no tests) and runs it from the repository root,
# so that it uses ./korvane.db and ./migrations. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release -DKORVANE_TESTS=OFF >/dev/null
cmake --build --preset release --target korvane
exec ./build/release/cmd/korvane/korvane
