#!/usr/bin/env bash
# The demo: installs what is missing, builds the example application and runs it against a local
# server stack made for the run (scripts/run-example.sh), which it stops again however the run
# ends. Prints the example's transcript; exits with the example's status.
# Usage: scripts/demo.sh [example options...]   (see build/default/examples/velmo_demo --help)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"

# The build's own output only when it fails: the transcript is what the demo is about.
quietly() {
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "demo: failed: $*" >&2
    exit 1
  fi
  rm -f "$log"
}

# The build's progress from the build tool's "[done/total]" lines: one line kept up to date on a
# terminal, else a line at every tenth of the way.
progress() {
  local line done total="" percent tenth shown=-1
  while IFS= read -r line; do
    # "[0/n]" announces a step (regenerating the build files) rather than finishing one.
    [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]] || continue
    done="${BASH_REMATCH[1]}"
    # A new count starts over (the build tool first regenerating the build files, say).
    if [ "${BASH_REMATCH[2]}" != "$total" ] && [ "$shown" -gt 0 ]; then shown=0; fi
    total="${BASH_REMATCH[2]}"
    percent=$((done * 100 / total))
    if [ -t 1 ]; then
      printf '\rdemo: built %d of %d steps (%d%%)' "$done" "$total" "$percent"
      shown=0
    else
      tenth=$((percent / 10))
      if [ "$tenth" -gt "$shown" ]; then
        echo "demo: built $done of $total steps ($percent%)"
        shown="$tenth"
      fi
    fi
  done
  if [ -t 1 ] && [ "$shown" -ge 0 ]; then echo; fi
}

# A build showing its progress; its own output only when it fails.
with_progress() {
  local log status=0
  log="$(mktemp)"
  "$@" 2>&1 | tee "$log" | progress || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "demo: failed: $*" >&2
    exit 1
  fi
  rm -f "$log"
}

echo "demo: building the example application (preset default, $jobs jobs; the first build takes a while)"
quietly cmake --preset default
with_progress cmake --build --preset default -j "$jobs" --target velmo_demo
exec bash scripts/run-example.sh build/default/examples/velmo_demo "$@"
