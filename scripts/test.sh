#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs the suite.
# Usage: scripts/test.sh [preset]   (default, asan or tsan; "default" when omitted)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/setup.sh
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the build's jobs and the tests run at once.
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --timeout 300
