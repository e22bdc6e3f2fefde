#!/usr/bin/env bash
# SDXL UNet forward and autoencoder decode, ours against the tuned
# python3-torch anchor, in one run, printed side by side with the figures a
# closing note needs (times, peak RSS, nproc, threads, load, versions).
#
#   bash bench/run_sdxl_benchmarks.sh [--latent=64] [--vae-latent=64] [--threads=N] [--profile]
#                                     [--only=unet|vae|startup]
#
# The anchor runs the same network the way the public reference network
# computes it (bfloat16 attention products) with jemalloc preloaded and its
# decay off. Each program runs alone, one after the other; its peak RSS is
# the process's (GNU time). Build first: KIVO_JOBS=3 bash scripts/build.sh --target benches
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${KIVO_BUILD_DIR:-$source_dir/build}"
latent=64
vae_latent=64
threads="$(nproc)"
profile=""
only=""
for arg in "$@"; do
  case "$arg" in
    --latent=*) latent="${arg#*=}" ;;
    --vae-latent=*) vae_latent="${arg#*=}" ;;
    --threads=*) threads="${arg#*=}" ;;
    --profile) profile="--profile" ;;
    --only=*) only="${arg#*=}" ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done

source "$source_dir/bench/bench_common.sh"
[ "$only" = "startup" ] || for program in bench_sdxl_unet bench_sdxl_vae; do
  [ -x "$build_dir/bench/$program" ] || { echo "missing $build_dir/bench/$program: build the benches target" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

print_header "$threads" "$source_dir"

if [ -z "$only" ] || [ "$only" = "startup" ]; then
  [ -x "$build_dir/app/kivo" ] && run startup /usr/bin/python3 "$source_dir/bench/kivo_startup_bench.py" --runs 10 --kivo "$build_dir/app/kivo"
fi
if [ -z "$only" ] || [ "$only" = "unet" ]; then
  run unet_ours "$build_dir/bench/bench_sdxl_unet" --threads="$threads" --latent="$latent" --benchmark_filter=bf16 \
    --benchmark_out="$work/unet_ours.json" --benchmark_out_format=json $profile
  run unet_anchor "${anchor[@]}" "$source_dir/bench/sdxl_unet_bench.py" --dtype bf16 --threads "$threads" --latent "$latent"
fi
if [ -z "$only" ] || [ "$only" = "vae" ]; then
  run vae_ours "$build_dir/bench/bench_sdxl_vae" --threads="$threads" --latent="$vae_latent" --dtype=bf16 $profile
  run vae_anchor "${anchor[@]}" "$source_dir/bench/sdxl_vae_bench.py" --dtype bf16 --threads "$threads" --latent "$vae_latent"
fi

/usr/bin/python3 - "$work" "$latent" "$vae_latent" "$threads" "$only" <<'PY'
import json, os, re, sys
work, latent, vae_latent, threads, only = sys.argv[1:6]

def text(label):
    path = os.path.join(work, label + ".out")
    return open(path).read() if os.path.exists(path) else ""

def peak_gib(label):
    try:
        return int(open(os.path.join(work, label + ".rss")).read().split()[-1]) / 1048576
    except (OSError, ValueError, IndexError):
        return float("nan")

def seconds(pattern, label):
    m = re.search(pattern, text(label))
    return float(m.group(1)) if m else float("nan")

rows = []
if only in ("", "unet"):
    try:
        ours = json.load(open(os.path.join(work, "unet_ours.json")))["benchmarks"][0]
        unet_ours = ours["real_time"]
    except (OSError, KeyError, IndexError, ValueError):
        unet_ours = float("nan")
    unet_anchor = seconds(r"warm forward ([0-9.]+) s", "unet_anchor")
    rows.append(("UNet forward bf16, latents [2, 4, %s, %s] (%s² image)" % (latent, latent, int(latent) * 8),
                 unet_ours, peak_gib("unet_ours"), unet_anchor, peak_gib("unet_anchor")))
if only in ("", "vae"):
    vae_ours = seconds(r"sdxl_vae_decode/bf16[^:]*: ([0-9.]+) s", "vae_ours")
    vae_anchor = seconds(r"sdxl_vae_decode/bf16[^:]*: ([0-9.]+) s", "vae_anchor")
    rows.append(("autoencoder decode bf16, latents [1, 4, %s, %s] (%s² image)" % (vae_latent, vae_latent, int(vae_latent) * 8),
                 vae_ours, peak_gib("vae_ours"), vae_anchor, peak_gib("vae_anchor")))

print()
print("| work | ours | ours peak RSS | tuned torch (jemalloc, decay off) | torch peak RSS | ours / torch |")
print("|---|---|---|---|---|---|")
for work_name, o, op, a, ap in rows:
    print("| %s | %.2f s | %.2f GiB | %.2f s | %.2f GiB | %.2f× |" % (work_name, o, op, a, ap, o / a if a == a and a else float("nan")))
startup = re.search(r"median ([0-9]+) ms", text("startup"))
if startup:
    print("headless start to \"KIVO server started\" (new HOME, median of 10): %s ms" % startup.group(1))
print("threads %s on nproc %d; load average now %s" % (threads, os.cpu_count(), open("/proc/loadavg").read().split()[0]))
PY
