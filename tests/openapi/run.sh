#!/usr/bin/env bash
# The OpenAPI tests, run by CTest from this directory:
#   run.sh lint                     redocly lint of api/openapi.json
#   run.sh replies <korvane binary> <endpoint table tool>
#                                   the service's real replies against the document
# Both need node and this directory's npm modules (`npm ci` here; scripts/test.sh runs it);
# without them the test is skipped (exit 77) with a line saying why.
set -euo pipefail
cd "$(dirname "$0")"
skip() { echo "SKIP: $*" >&2; exit 77; }
command -v node >/dev/null || skip "node not found (Debian package nodejs)"
for module in @redocly/cli ajv ajv-formats; do
  [ -f "node_modules/$module/package.json" ] || skip "npm module $module missing: run npm ci in tests/openapi"
done
case $1 in
  lint) exec node node_modules/@redocly/cli/bin/cli.js lint --config redocly.yaml \
          --format=stylish ../../api/openapi.json ;;
  replies)
    command -v sqlite3 >/dev/null || skip "sqlite3 not found (Debian package sqlite3)"
    command -v git >/dev/null || skip "git not found (Debian package git)"
    exec node check_replies.mjs "$2" ../.. "$3" ;;
  *) echo "usage: run.sh lint | replies <binary> <endpoint table tool>" >&2; exit 2 ;;
esac
