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
echo "demo: building the example application (preset default; the first build takes a while)"
quietly cmake --preset default
quietly cmake --build --preset default -j "$jobs" --target velmo_demo
exec bash scripts/run-example.sh build/default/examples/velmo_demo "$@"
