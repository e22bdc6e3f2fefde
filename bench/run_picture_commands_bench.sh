#!/usr/bin/env bash
# Picture commands through the bridge of running kivo programs, one or more
# builds compared in one run (bench/picture_commands_bench.cpp says what is
# measured). Builds the benchmark, prints the machine, then its table:
#
#   bash bench/run_picture_commands_bench.sh before=/path/to/old/app/kivo after=build/app/kivo \
#        [--rounds 15] [--blur-rounds 5]
#
# Without a program, this build's own kivo. A kivo build copied elsewhere
# takes its modules (libkivo_engines.so, libkivo_window.so, ...) with it.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${KIVO_BUILD_DIR:-$source_dir/build}"
programs=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds|--blur-rounds) options+=("$1" "$2"); shift 2 ;;
    *) programs+=(--program "$1"); shift ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=(--program "this=$build_dir/app/kivo")
cmake --build "$build_dir" -j "${KIVO_JOBS:-3}" --target bench_picture_commands >/dev/null
echo "date $(date -u '+%F %T UTC'), host nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), available $(awk '/MemAvailable/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
echo "libvips $(pkg-config --modversion vips), bench built from $(git -C "$source_dir" rev-parse --short HEAD 2>/dev/null || echo '?')"
exec "$build_dir/bench/bench_picture_commands" "${programs[@]}" "${options[@]}"
