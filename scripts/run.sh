#!/usr/bin/env bash
# Installs what is missing, builds KIVO and runs it as a user starts it: its
# window on a desktop, else the interface served to a browser at the address
# it prints. Arguments go to kivo (`--headless` serves the queue only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh --target kivo
build_dir="${KIVO_BUILD_DIR:-build}"
exec "$build_dir/app/kivo" "$@"
