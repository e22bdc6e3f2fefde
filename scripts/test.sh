#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-test-data.sh
# The benchmark programs too: the README tells how to build them.
bash scripts/build.sh --target all benches
# Each parser fuzz target a few seconds on its corpus (its own clang build).
bash scripts/fuzz.sh
build_dir="${KIVO_BUILD_DIR:-build}"
ctest --test-dir "$build_dir" --output-on-failure -j "${KIVO_JOBS:-$(nproc)}"
