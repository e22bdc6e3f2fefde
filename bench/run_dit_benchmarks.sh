#!/usr/bin/env bash
# The DiT benchmarks side by side: one MMDiT joint block at SD3.5 Large shapes
# and one Z-Image main layer, ours against the python3-torch eager anchor in
# the same run, then attention memory at 1024² (joint and Z-Image attention,
# blocked against the whole score matrix). Prints a table with the figures a
# closing note needs (times, peak RSS, nproc, threads, load, versions).
#
#   bash bench/run_dit_benchmarks.sh [--threads=N] [--profile] [--only=mmdit|zimage|attention]
#
# The anchor runs with jemalloc preloaded and its decay off. Each program runs
# alone, one after the other; its peak RSS is the process's (GNU time). The
# whole-matrix joint attention holds about 6 GiB of float32 scores (twice
# that with the softmax): run under the shared lock on a busy machine,
#   flock /work/wt/bench.lock bash bench/run_dit_benchmarks.sh
# Build first: KIVO_JOBS=2 bash scripts/build.sh --target bench_dit
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${KIVO_BUILD_DIR:-$source_dir/build}"
threads="$(nproc)"
profile=""
only=""
for arg in "$@"; do
  case "$arg" in
    --threads=*) threads="${arg#*=}" ;;
    --profile) profile="--profile=1" ;;
    --only=*) only="${arg#*=}" ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done

source "$source_dir/bench/bench_common.sh"
ours="$build_dir/bench/bench_dit"
[ -x "$ours" ] || { echo "missing $ours: build the bench_dit target" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

print_header "$threads" "$source_dir"

for what in mmdit zimage; do
  if [ -z "$only" ] || [ "$only" = "$what" ]; then
    run "${what}_ours" "$ours" --threads="$threads" --what="$what" $profile
    run "${what}_anchor" "${anchor[@]}" "$source_dir/bench/dit_bench.py" --threads "$threads" --what "$what"
  fi
done
if [ -z "$only" ] || [ "$only" = "attention" ]; then
  run attention_ours "$ours" --threads="$threads" --what=attention
fi

/usr/bin/python3 - "$work" "$threads" "$only" <<'PY'
import os, re, sys
work, threads, only = sys.argv[1:4]

def text(label):
    path = os.path.join(work, label + ".out")
    return open(path).read() if os.path.exists(path) else ""

def process_peak(label):
    try:
        return "%.2f GiB" % (int(open(os.path.join(work, label + ".rss")).read().split()[-1]) / 1048576)
    except (OSError, ValueError, IndexError):
        return "?"

def case(label, name):
    m = re.search(re.escape(name) + r"\s+([0-9.]+) s(?:\s+peak \+([0-9]+) MiB)?", text(label))
    if not m:
        return float("nan"), "?"
    return float(m.group(1)), ("+%s MiB" % m.group(2)) if m.group(2) else "-"

def anchor_case(label, name):
    m = re.search(re.escape(name) + r"\s+([0-9.]+) s", text(label))
    return float(m.group(1)) if m else float("nan")

print()
print("| work | ours | ours case peak | ours process peak | torch eager bf16 (jemalloc, decay off) | torch process peak | ours / torch |")
print("|---|---|---|---|---|---|---|")
rows = [("mmdit", "MMDiT joint block, SD3.5 Large (2432 wide, 38 heads, 4096 + 333 tokens, batch 2)", "mmdit joint block", "mmdit joint block"),
        ("zimage", "Z-Image main layer (3840 wide, 30 heads, 4096 + 128 tokens)", "z-image block", "z-image block")]
for what, title, ours_name, anchor_name in rows:
    if only not in ("", what):
        continue
    o, o_peak = case(what + "_ours", ours_name)
    a = anchor_case(what + "_anchor", anchor_name)
    print("| %s | %.3f s | %s | %s | %.3f s | %s | %.2f× |" % (title, o, o_peak, process_peak(what + "_ours"), a,
                                                            process_peak(what + "_anchor"), o / a if a == a and a else float("nan")))
if only in ("", "zimage"):
    o, o_peak = case("zimage_ours", "z-image forward, 1 layer(s)")
    print("| Z-Image one-layer transformer forward (ours only) | %.3f s | %s | | | | |" % (o, o_peak))

if only in ("", "attention"):
    print()
    print("| attention at 1024² (bf16 in) | blocked | blocked peak | whole matrix (f32) | whole peak | whole-matrix scores |")
    print("|---|---|---|---|---|---|")
    for name in ("joint", "z-image"):
        b, b_peak = case("attention_ours", name + " attention blocked")
        w, w_peak = case("attention_ours", name + " attention whole")
        m = re.search(re.escape(name) + r" attention (\[[^\]]*\]): whole score matrix ([0-9.]+) GiB", text("attention_ours"))
        print("| %s %s | %.3f s | %s | %.3f s | %s | %s GiB |" % (name, m.group(1) if m else "", b, b_peak, w, w_peak, m.group(2) if m else "?"))
print("threads %s on nproc %d; load average now %s" % (threads, os.cpu_count(), open("/proc/loadavg").read().split()[0]))
PY
