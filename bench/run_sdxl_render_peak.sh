#!/usr/bin/env bash
# A whole SDXL render through the real program, the way a user's render runs:
# `kivo --headless` started with a new HOME whose hub cache holds random f16
# SDXL files at real shapes (tools/sdxl/real_size_sdxl_files.py), one render
# put in its queue, and the process watched until the render ends. Prints the
# wall time of each phase, the process's peak RSS (VmHWM) and the phase in
# which the sampled RSS peaked.
#
#   bench/run_sdxl_render_peak.sh [--size 1024] [--steps 2] [--threads N] [--files DIR] [--keep-files]
#
# --files DIR: model files made before (by the tool); without it they are made
# in a temporary folder (~7 GB, a minute or two) and removed at the end.
# --threads N: the program runs on N cores (taskset), so its thread pools are
# sized N. Over 3 GiB: run it under the shared lock, e.g.
#   flock /work/wt/bench.lock bench/run_sdxl_render_peak.sh --files /tmp/sdxl-files
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${KIVO_BUILD_DIR:-$ROOT/build}"
SIZE=1024
STEPS=2
THREADS=""
FILES=""
KEEP=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --size) SIZE="$2"; shift 2 ;;
    --steps) STEPS="$2"; shift 2 ;;
    --threads) THREADS="$2"; shift 2 ;;
    --files) FILES="$2"; shift 2 ;;
    --keep-files) KEEP=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

KIVO="$BUILD/app/kivo"
QUEUE_TOOL="$BUILD/bench/bench_queue_render"
for program in "$KIVO" "$QUEUE_TOOL"; do
  if [[ ! -x "$program" ]]; then
    echo "missing $program: KIVO_JOBS=2 bash scripts/build.sh --target kivo kivo_engines bench_queue_render" >&2
    exit 1
  fi
done

WORK="$(mktemp -d /tmp/kivo-render-peak-XXXXXX)"
KIVO_PID=""
MADE_FILES=""
cleanup() {
  if [[ -n "$KIVO_PID" ]] && kill -0 "$KIVO_PID" 2>/dev/null; then
    kill -TERM "$KIVO_PID" 2>/dev/null || true
    wait "$KIVO_PID" 2>/dev/null || true
  fi
  if [[ -n "$MADE_FILES" && "$KEEP" == 0 ]]; then rm -rf "$MADE_FILES"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if [[ -z "$FILES" ]]; then
  FILES="$WORK/files"
  MADE_FILES="$FILES"
  [[ "$KEEP" == 1 ]] && { FILES="$(mktemp -d /tmp/kivo-sdxl-files-XXXXXX)"; MADE_FILES="$FILES"; }
  /usr/bin/python3 "$ROOT/tools/sdxl/real_size_sdxl_files.py" "$FILES"
fi
for f in tokenizer.json text_encoder/model.safetensors text_encoder_2/model.safetensors \
         unet/diffusion_pytorch_model.safetensors vae/diffusion_pytorch_model.safetensors; do
  [[ -f "$FILES/$f" ]] || { echo "missing $FILES/$f (make it with tools/sdxl/real_size_sdxl_files.py)" >&2; exit 1; }
done
FILES="$(cd "$FILES" && pwd)"

# The hub cache of the new HOME, laid out as the hub client leaves it: a ref
# naming a commit, the commit's snapshot linking each file. The repositories
# are the ones a render that names none resolves to.
HOME_DIR="$WORK/home"
HUB="$HOME_DIR/.cache/huggingface/hub"
COMMIT=0123456789abcdef0123456789abcdef01234567
place() {  # repo file target
  local dir="$HUB/models--${1//\//--}"
  mkdir -p "$dir/refs" "$dir/snapshots/$COMMIT/$(dirname "$2")"
  printf '%s' "$COMMIT" > "$dir/refs/main"
  ln -sf "$3" "$dir/snapshots/$COMMIT/$2"
}
place openai/clip-vit-large-patch14 tokenizer.json "$FILES/tokenizer.json"
place laion/CLIP-ViT-bigG-14-laion2B-39B-b160k tokenizer.json "$FILES/tokenizer.json"
place SG161222/RealVisXL_V2.0 text_encoder/model.safetensors "$FILES/text_encoder/model.safetensors"
place SG161222/RealVisXL_V2.0 text_encoder_2/model.safetensors "$FILES/text_encoder_2/model.safetensors"
place cagliostrolab/animagine-xl-3.1 unet/diffusion_pytorch_model.safetensors \
  "$FILES/unet/diffusion_pytorch_model.safetensors"
place madebyollin/sdxl-vae-fp16-fix diffusion_pytorch_model.safetensors \
  "$FILES/vae/diffusion_pytorch_model.safetensors"

# The render goes into the queue before the program starts: the store holds
# its database for itself while it runs.
QUEUE_DB="$HOME_DIR/KIVO/config/render-queue-v0.9.13.db"
OUT_PNG="$WORK/render.png"
mkdir -p "$(dirname "$QUEUE_DB")"
ID=$("$QUEUE_TOOL" add "$QUEUE_DB" --out "$OUT_PNG" --size="$SIZE" --steps="$STEPS" | sed -n 's/^ID //p')
[[ -n "$ID" ]] || { echo "could not queue the render" >&2; exit 1; }

LOG="$WORK/kivo.log"
RUN=(env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin SHELL=/bin/sh HF_HUB_OFFLINE=1 LANG=C.UTF-8)
if [[ -n "$THREADS" ]]; then RUN+=(taskset -c "0-$((THREADS - 1))"); fi
# Each output line with the time it was seen, to place the phases.
"${RUN[@]}" "$KIVO" --headless > >(while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$LOG") 2>"$WORK/kivo.err" &
KIVO_PID=$!

# The phase a line starts (driver and dispatch output).
phase_of_log() {
  awk '
    /kivo-core run-sdxl generate$/ { p = "text encoders" }
    /Loading unet weights/          { p = "load UNet" }
    /starting sampling/             { p = "sampling" }
    /Building the autoencoder/      { p = "load VAE" }
    /VAE DECODE/                    { p = "VAE decode" }
    /^[0-9.]+ writing file/         { p = "write" }
    END { print (p == "" ? "start" : p) }' "$LOG"
}

declare -A PHASE_MAX=()
PEAK_SEEN=0
PEAK_PHASE=start
while kill -0 "$KIVO_PID" 2>/dev/null; do
  RSS=$(awk '/^VmRSS:/ { print $2 }' "/proc/$KIVO_PID/status" 2>/dev/null || echo 0)
  PHASE=$(phase_of_log)
  if (( RSS > ${PHASE_MAX[$PHASE]:-0} )); then PHASE_MAX[$PHASE]=$RSS; fi
  if (( RSS > PEAK_SEEN )); then PEAK_SEEN=$RSS; PEAK_PHASE=$PHASE; fi
  grep -q -E "render is ok|in Queue bounced" "$LOG" 2>/dev/null && break
  sleep 0.2
done
HWM=$(awk '/^VmHWM:/ { print $2 }' "/proc/$KIVO_PID/status" 2>/dev/null || echo 0)
# What the idle program keeps once the render is over.
sleep 3
IDLE=$(awk '/^VmRSS:/ { print $2 }' "/proc/$KIVO_PID/status" 2>/dev/null || echo 0)
kill -TERM "$KIVO_PID" 2>/dev/null || true
wait "$KIVO_PID" 2>/dev/null || true
KIVO_PID=""
STATUS=$("$QUEUE_TOOL" status "$QUEUE_DB" "$ID" 2>/dev/null | sed -n 's/^STATUS \([A-Z]*\).*/\1/p' || true)
START=$(awk '/\* Set to render/ { print $1; exit }' "$LOG")
END=$(awk '/render is ok/ { print $1; exit }' "$LOG")

if [[ "$STATUS" != FINISHED ]]; then
  echo "the render ended with status '${STATUS:-?}'" >&2
  grep -i -E "error|fail" "$LOG" "$WORK/kivo.err" | tail -20 >&2 || true
  exit 1
fi

gib() { awk -v k="$1" 'BEGIN { printf "%.2f GiB", k / 1048576 }'; }
echo "SDXL render ${SIZE}x${SIZE}, ${STEPS} steps, f16 files; cores $(nproc)${THREADS:+, program on $THREADS}; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wall time of the render (runner start to its end): $(awk -v a="$START" -v b="$END" 'BEGIN { printf "%.1f s", b - a }')"
awk -v start="$START" -v end="$END" '
  function mark(name) { if (!(name in at)) { at[name] = $1; order[n++] = name } }
  /kivo-core run-sdxl generate$/ { mark("text encoders") }
  /Loading unet weights/          { mark("load UNet") }
  /starting sampling/             { mark("sampling") }
  /Building the autoencoder/      { mark("load VAE") }
  /VAE DECODE/                    { mark("VAE decode") }
  / writing file$/                { mark("write") }
  END {
    prev = start; prev_name = "dispatch"
    for (i = 0; i < n; i++) { printf "  %-14s %7.1f s\n", prev_name, at[order[i]] - prev; prev = at[order[i]]; prev_name = order[i] }
    printf "  %-14s %7.1f s\n", prev_name, end - prev
  }' "$LOG"
echo "peak RSS (VmHWM): $(gib "$HWM")"
echo "RSS of the idle program 3 s after the render: $(gib "$IDLE")"
echo "highest sampled RSS: $(gib "$PEAK_SEEN") during $PEAK_PHASE"
for phase in start "text encoders" "load UNet" sampling "load VAE" "VAE decode" write; do
  [[ -n "${PHASE_MAX[$phase]:-}" ]] && printf '  %-14s max RSS %s\n' "$phase" "$(gib "${PHASE_MAX[$phase]}")"
done
exit 0
