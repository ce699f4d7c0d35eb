#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what `cmake --install` put there.
#   install_test.sh install <build dir> <source dir>: the tree, the unit's paths, and the
#     installed service starting from the unit's working directory with its migrations;
#   install_test.sh verify <build dir> <source dir>: `systemd-analyze verify` on the
#     installed unit (exit 77, a skip, where systemd-analyze is absent).
set -euo pipefail
mode=$1 build=$2 src=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = verify ] && ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not found (Debian package systemd); the unit was not verified" >&2
  exit 77
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/korvane.service
[ -f "$unit" ] || fail "no unit at lib/systemd/system/korvane.service"

if [ "$mode" = verify ]; then
  # Clean means no output at all: systemd-analyze prints every finding, warnings included.
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify printed: $out"
  echo "systemd-analyze verify: clean"
  exit 0
fi

[ -x "$prefix/bin/korvane" ] || fail "no executable bin/korvane"
diff -r "$src/migrations" "$prefix/share/korvane/migrations" || fail "migrations differ"
cmp "$src/packaging/korvane.env" "$prefix/share/korvane/korvane.env" || fail "korvane.env differs"
grep -qx "ExecStart=$prefix/bin/korvane" "$unit" || fail "ExecStart does not name the installed binary"
grep -qx "WorkingDirectory=$prefix/share/korvane" "$unit" || fail "WorkingDirectory is not the data dir"
# Apart from the two paths, the installed unit is the repository's.
sed -e "s|$prefix/bin/korvane|/usr/local/bin/korvane|" -e "s|$prefix/share/korvane|/usr/local/share/korvane|" \
  "$unit" | cmp - "$src/packaging/korvane.service" || fail "the unit differs beyond its paths"
"$prefix/bin/korvane" --version | grep -Eq '^korvane [0-9]+\.[0-9]+\.[0-9]+ \(' || fail "--version"

# The installed service starts where the unit starts it and finds its migrations.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
state=$prefix/state
mkdir "$state"
(cd "$prefix/share/korvane" && exec env -i PATH=/usr/bin:/bin DB_PATH="$state/korvane.db" \
  HTTP_PORT="$port" MAX_WORKERS=0 "$prefix/bin/korvane" 2>"$state/log") &
pid=$!
ok=
for _ in $(seq 1 200); do
  if reply=$(exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /health HTTP/1.0\r\n\r\n' >&3 && cat <&3) 2>/dev/null; then
    case $reply in *'{"status":"ok"}'*) ok=1; break ;; esac
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || fail "the installed service did not stop with exit 0: $(cat "$state/log")"
[ -n "$ok" ] || fail "the installed service did not answer /health: $(cat "$state/log")"
grep -q 'Running migration: 001_create_repos.sql' "$state/log" || fail "no migration ran: $(cat "$state/log")"
echo "install: ok"
