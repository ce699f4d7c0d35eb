#!/usr/bin/env bash
# The manifest schema check, run by CTest: renders every variant (variants.cc) with the
# variants tool into a scratch directory and validates each document against Kubernetes' own
# schemas (validate.mjs). Needs node and this directory's npm modules (`npm ci` here;
# scripts/test.sh runs it); without them the test is skipped (exit 77) with a line saying why.
#   run.sh <variants tool> <scratch directory>
set -euo pipefail
cd "$(dirname "$0")"
skip() { echo "SKIP: $*" >&2; exit 77; }
command -v node >/dev/null || skip "node not found (Debian package nodejs)"
for module in kubernetes-models yaml; do
  [ -f "node_modules/$module/package.json" ] || skip "npm module $module missing: run npm ci in tests/k8s"
done
"$1" "$2"
exec node validate.mjs "$2"
