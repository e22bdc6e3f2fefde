#!/usr/bin/env bash
# FLUX at FLUX-dev shapes, ours against the python3-torch eager anchor in one
# run, printed as one table with the figures a closing note needs (times,
# peak RSS, nproc, threads, load, versions):
# - one double-stream and one single-stream block at 1024² (4096 image + 512
#   text tokens, width 3072, 24 heads): bfloat16 weights, and Q8_0 weights
#   from a GGUF file (the anchor has no Q8_0: its row is torch's bfloat16);
# - the autoencoder decode of a 1024² latent (float32);
# - one whole transformer forward at 1024² from a random-weight FLUX-dev Q8_0
#   GGUF (ours only; about 12.7 GB, written to the scratch folder and deleted
#   at the end unless --model names an existing file).
#
#   bash bench/run_flux_benchmarks.sh [--threads=N] [--txt=512] [--image=1024] [--scratch=DIR]
#                                     [--model=FILE.gguf] [--only=blocks|ae|forward] [--profile]
#
# The anchor runs with jemalloc preloaded and its decay off (as
# run_sdxl_benchmarks.sh does); ours links jemalloc. Each program runs alone,
# one after the other; "process peak" is the whole process's peak RSS (GNU
# time), "case peak" what the timed case added on top of the weights it had
# loaded. Needs about 16 GB of free memory for the forward and 14 GB of free
# disk in the scratch folder. Build first: KIVO_JOBS=3 bash scripts/build.sh --target benches
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${KIVO_BUILD_DIR:-$source_dir/build}"
threads="$(nproc)"
txt=512
image=1024
scratch="${TMPDIR:-/tmp}"
model=""
only=""
profile=""
for arg in "$@"; do
  case "$arg" in
    --threads=*) threads="${arg#*=}" ;;
    --txt=*) txt="${arg#*=}" ;;
    --image=*) image="${arg#*=}" ;;
    --scratch=*) scratch="${arg#*=}" ;;
    --model=*) model="${arg#*=}" ;;
    --only=*) only="${arg#*=}" ;;
    --profile) profile="--profile=1" ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done

source "$source_dir/bench/bench_common.sh"
# run() with the CPU time too: "<user s> <sys s> <peak KiB>" in .rss (the
# peak last, as run() leaves it), so that a busy machine's figures can be
# compared by CPU time.
run() {
  local label="$1"; shift
  echo "=== $label: $*"
  /usr/bin/time -f "%U %S %M" -o "$work/$label.rss" "$@" 2>&1 | tee "$work/$label.out"
}
bench="$build_dir/bench/bench_flux"
[ -x "$bench" ] || { echo "missing $bench: build the benches target" >&2; exit 1; }
wants() { [ -z "$only" ] || [ "$only" = "$1" ]; }

work="$(mktemp -d "$scratch/kivo-flux-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

print_header "$threads" "$source_dir"
echo "shapes: image ${image}² ($(( (image / 16) * (image / 16) )) image + $txt text tokens), FLUX-dev widths"

if wants blocks; then
  run blocks_ours "$bench" --threads="$threads" --image="$image" --txt="$txt" --what=blocks $profile
  /usr/bin/python3 "$source_dir/tools/flux/flux_block_gguf.py" "$work/blocks_q8_0.gguf"
  run qblocks_ours "$bench" --threads="$threads" --image="$image" --txt="$txt" --what=gguf-blocks \
    --gguf="$work/blocks_q8_0.gguf" $profile
  rm -f "$work/blocks_q8_0.gguf"
  run blocks_anchor "${anchor[@]}" "$source_dir/bench/flux_bench.py" --threads "$threads" --image "$image" \
    --txt "$txt" --what blocks
fi
if wants ae; then
  run ae_ours "$bench" --threads="$threads" --image="$image" --what=ae $profile
  run ae_anchor "${anchor[@]}" "$source_dir/bench/flux_bench.py" --threads "$threads" --image "$image" --what ae
fi
if wants forward; then
  file="$model"
  if [ -z "$file" ]; then
    free_kib="$(df -Pk "$work" | awk 'NR == 2 {print $4}')"
    if [ "$free_kib" -lt $((14 * 1024 * 1024)) ]; then
      echo "skipping the transformer forward: $((free_kib / 1048576)) GiB free in $work, the Q8_0 file needs about 13" >&2
    else
      file="$work/flux_dev_q8_0.gguf"
      echo "=== writing $file"
      /usr/bin/python3 "$source_dir/tools/flux/flux_dev_gguf.py" "$file"
    fi
  fi
  if [ -n "$file" ]; then
    run forward_ours "$bench" --threads="$threads" --image="$image" --txt="$txt" --what=forward --model="$file" $profile
    [ -n "$model" ] || rm -f "$file"
  fi
fi

/usr/bin/python3 - "$work" "$threads" <<'PY'
import os, re, sys
work, threads = sys.argv[1:3]

def text(label):
    path = os.path.join(work, label + ".out")
    return open(path).read() if os.path.exists(path) else ""

def process_gib(label):
    try:
        return int(open(os.path.join(work, label + ".rss")).read().split()[-1]) / 1048576
    except (OSError, ValueError, IndexError):
        return float("nan")

def cpu(label):
    """(user s, sys s) of the whole program, from GNU time."""
    try:
        fields = open(os.path.join(work, label + ".rss")).read().split()
        return float(fields[-3]), float(fields[-2])
    except (OSError, ValueError, IndexError):
        return float("nan"), float("nan")

def case(label, name):
    """(seconds, case peak MiB) of a line "<name>  X s   peak +Y MiB"."""
    m = re.search(re.escape(name) + r"\s+([0-9.]+) s(?:\s+peak \+([0-9.]+) MiB)?", text(label))
    if not m:
        return float("nan"), float("nan")
    return float(m.group(1)), float(m.group(2)) if m.group(2) else float("nan")

def fmt(value, unit, digits=2):
    return "—" if value != value else ("%.*f %s" % (digits, value, unit))

rows = []
for kind in ("double", "single"):
    a, _ = case("blocks_anchor", kind + " block bf16")
    o, op = case("blocks_ours", kind + " block bf16")
    q, qp = case("qblocks_ours", kind + " block gguf")
    if o == o or a == a:
        rows.append(("%s block bf16" % kind, o, op, process_gib("blocks_ours"), a, process_gib("blocks_anchor")))
    if q == q:
        rows.append(("%s block Q8_0 (anchor: torch bf16)" % kind, q, qp, process_gib("qblocks_ours"), a,
                     process_gib("blocks_anchor")))
o, op = case("ae_ours", "autoencoder decode f32")
a, _ = case("ae_anchor", "autoencoder decode f32")
if o == o or a == a:
    rows.append(("autoencoder decode f32", o, op, process_gib("ae_ours"), a, process_gib("ae_anchor")))
o, op = case("forward_ours", "transformer forward gguf")
if o == o:
    rows.append(("transformer forward, Q8_0 FLUX-dev GGUF (no anchor)", o, op, process_gib("forward_ours"),
                 float("nan"), float("nan")))

print()
print("| work | ours | ours case peak | ours process peak | torch eager (jemalloc, decay off) | torch process peak | ours / torch |")
print("|---|---|---|---|---|---|---|")
for name, o, op, opp, a, ap in rows:
    ratio = o / a if (o == o and a == a and a) else float("nan")
    print("| %s | %s | %s | %s | %s | %s | %s |" % (name, fmt(o, "s"), fmt(op, "MiB", 0), fmt(opp, "GiB"),
                                                 fmt(a, "s"), fmt(ap, "GiB"), fmt(ratio, "×")))
print("threads %s on nproc %d; load average now %s" % (threads, os.cpu_count(), open("/proc/loadavg").read().split()[0]))
print()
print("| program (whole run, warm-up included) | user CPU | sys CPU |")
print("|---|---|---|")
for label in ("blocks_ours", "qblocks_ours", "blocks_anchor", "ae_ours", "ae_anchor", "forward_ours"):
    user, system = cpu(label)
    if user == user:
        print("| %s | %s | %s |" % (label, fmt(user, "s", 1), fmt(system, "s", 1)))
PY
