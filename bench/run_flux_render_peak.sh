#!/usr/bin/env bash
# A whole FLUX-schnell render through the real program, the way a user's
# render runs: `kivo --headless` started with a new HOME whose hub cache holds
# random files at real shapes (tools/flux/real_size_schnell_files.py: the Q8_0
# GGUF transformer, the float16 T5-XXL, CLIP-L, the autoencoder), one
# FLUX_SCHNELL_Q render put in its queue, and the process watched until the
# render ends. Prints the wall and CPU time (user + sys of all its threads)
# of each phase, the process's peak RSS (VmHWM), each phase's highest sampled
# RSS split into anonymous and file-backed (mapped weights) memory, and checks
# the PNG. On a busy machine compare CPU times, not wall times.
#
#   bench/run_flux_render_peak.sh [--size 1024] [--steps 4] [--threads N] [--files DIR] [--keep-files] [--log FILE]
#
# --files DIR: the hub cache the tool made before; without it one is made in
# a temporary folder (~23 GB, several minutes) and removed at the end unless
# --keep-files. --threads N: the program runs on N cores (taskset), so its
# thread pools are sized N. --log FILE keeps the program's output, each line
# with the time it was seen, and between its lines the samples taken every
# 0.2 s ("RSS total anonymous file-backed" in KiB, then CPU clock ticks). The render maps ~13 GB: run it under the shared
# lock, e.g.
#   flock /work/wt/bench.lock bench/run_flux_render_peak.sh --files /work/scratch-flux/schnell-files
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${KIVO_BUILD_DIR:-$ROOT/build}"
SIZE=1024
STEPS=4
THREADS=""
FILES=""
KEEP=0
KEEP_LOG=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --size) SIZE="$2"; shift 2 ;;
    --steps) STEPS="$2"; shift 2 ;;
    --threads) THREADS="$2"; shift 2 ;;
    --files) FILES="$2"; shift 2 ;;
    --keep-files) KEEP=1; shift ;;
    --log) KEEP_LOG="$2"; shift 2 ;;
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

WORK="$(mktemp -d /tmp/kivo-flux-peak-XXXXXX)"
KIVO_PID=""
MADE_FILES=""
cleanup() {
  if [[ -n "$KEEP_LOG" && -f "$WORK/kivo.log" ]]; then
    sort -s -n -k1,1 "$WORK/kivo.log" "$WORK/rss.log" > "$KEEP_LOG" 2>/dev/null || cp "$WORK/kivo.log" "$KEEP_LOG"
  fi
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
  [[ "$KEEP" == 1 ]] && { FILES="$(mktemp -d /tmp/kivo-flux-files-XXXXXX)"; MADE_FILES="$FILES"; }
  mkdir -p "$FILES"
  FREE_KB=$(df --output=avail -k "$FILES" | tail -1)
  if (( FREE_KB < 24 * 1024 * 1024 )); then
    echo "the files need ~23 GB, $(dirname "$FILES") has $((FREE_KB / 1048576)) GiB free" >&2
    exit 1
  fi
  /usr/bin/python3 "$ROOT/tools/flux/real_size_schnell_files.py" "$FILES"
  [[ "$KEEP" == 1 ]] && echo "files kept in $FILES"
fi
FILES="$(cd "$FILES" && pwd)"
SNAP=snapshots/0123456789abcdef0123456789abcdef01234567
for f in models--city96--FLUX.1-schnell-gguf/$SNAP/flux1-schnell-Q8_0.gguf \
         models--comfyanonymous--flux_text_encoders/$SNAP/t5xxl_fp16.safetensors \
         models--google--t5-v1_1-xxl/$SNAP/config.json \
         models--lmz--mt5-tokenizers/$SNAP/t5-v1_1-xxl.tokenizer.json \
         models--openai--clip-vit-large-patch14/$SNAP/model.safetensors \
         models--openai--clip-vit-large-patch14/$SNAP/tokenizer.json \
         models--kivo-art--FLUX.1-schnell/$SNAP/ae.safetensors; do
  [[ -f "$FILES/$f" ]] || { echo "missing $FILES/$f (make it with tools/flux/real_size_schnell_files.py)" >&2; exit 1; }
done

# The new HOME's hub cache: the tool's folders with each file linked, so the
# kept files are only read.
HOME_DIR="$WORK/home"
HUB="$HOME_DIR/.cache/huggingface/hub"
mkdir -p "$HUB"
cp -rs "$FILES"/models--* "$HUB/"

# The render goes into the queue before the program starts: the store holds
# its database for itself while it runs.
QUEUE_DB="$HOME_DIR/KIVO/config/render-queue-v0.9.13.db"
OUT_PNG="$WORK/render.png"
mkdir -p "$(dirname "$QUEUE_DB")"
ID=$("$QUEUE_TOOL" add "$QUEUE_DB" --out "$OUT_PNG" --model=flux-schnell --size="$SIZE" --steps="$STEPS" |
     sed -n 's/^ID //p')
[[ -n "$ID" ]] || { echo "could not queue the render" >&2; exit 1; }

LOG="$WORK/kivo.log"
RUN=(env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin SHELL=/bin/sh HF_HUB_OFFLINE=1 LANG=C.UTF-8)
if [[ -n "$THREADS" ]]; then RUN+=(taskset -c "0-$((THREADS - 1))"); fi
# Each output line with the time it was seen, to place the phases.
"${RUN[@]}" "$KIVO" --headless > >(while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done > "$LOG") 2>"$WORK/kivo.err" &
KIVO_PID=$!

# The line that starts each phase (the driver's own output), in order. The
# T5 phase ends at CLIP's first output, so it holds the release of T5's
# mapping; CLIP-L's mapping costs nothing until its first pass.
PHASES='
  / in flux run$/                   { mark("settings") }
  / device Cpu and dtype /          { mark("load autoencoder") }
  / Getting T5 from /               { mark("T5 encoder") }
  /^[0-9.]+ tokens [0-9]/           { mark("CLIP-L") }
  /^[0-9.]+ CLIP /                  { mark("noise") }
  / model files \[/                 { mark("load transformer") }
  / img in sampler /                { mark("sampling") }
  / img before unpack /             { mark("decode") }
  / final image$/                   { mark("write") }
'
phase_of_log() {
  awk 'function mark(name) { p = name }'"$PHASES"'END { print (p == "" ? "start" : p) }' "$LOG"
}

# Per phase: the highest RSS sampled, with its anonymous and file-backed
# (mapped weights) parts at that moment.
declare -A PHASE_MAX=() PHASE_PARTS=()
PEAK_SEEN=0
PEAK_PHASE=start
while kill -0 "$KIVO_PID" 2>/dev/null; do
  read -r RSS ANON MAPPED < <(awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
    END { print r + 0, a + 0, f + 0 }' "/proc/$KIVO_PID/status" 2>/dev/null || echo 0 0 0)
  CPU=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$KIVO_PID/stat" 2>/dev/null || echo 0)
  printf '%s RSS %s %s %s %s\n' "$(date +%s.%N)" "$RSS" "$ANON" "$MAPPED" "$CPU" >> "$WORK/rss.log"
  PHASE=$(phase_of_log)
  if (( RSS > ${PHASE_MAX[$PHASE]:-0} )); then PHASE_MAX[$PHASE]=$RSS; PHASE_PARTS[$PHASE]="$ANON $MAPPED"; fi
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
  grep -i -E "error|fail|bounced" "$LOG" "$WORK/kivo.err" | tail -20 >&2 || true
  exit 1
fi
# The sampler writes latent previews to the same path: the final picture is
# the one at the full size.
PNG_SIZE=$(/usr/bin/python3 -c '
import struct, sys
head = open(sys.argv[1], "rb").read(24)
assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG"
print("%dx%d" % struct.unpack(">II", head[16:24]))' "$OUT_PNG" 2>/dev/null || echo none)
if [[ "$PNG_SIZE" != "${SIZE}x${SIZE}" ]]; then
  echo "the render wrote no ${SIZE}x${SIZE} PNG (found: $PNG_SIZE)" >&2
  exit 1
fi

gib() { awk -v k="$1" 'BEGIN { printf "%.2f GiB", k / 1048576 }'; }
echo "FLUX-schnell render ${SIZE}x${SIZE}, ${STEPS} steps, Q8_0 transformer, f16 T5-XXL; cores $(nproc)${THREADS:+, program on $THREADS}; load $(cut -d' ' -f1-3 /proc/loadavg)"
# CPU time at a moment: interpolated between the samples around it.
awk -v start="$START" -v end="$END" -v hz="$(getconf CLK_TCK)" '
  FILENAME == ARGV[1] { st[ns] = $1; sc[ns] = $6 / hz; ns++; next }
  function mark(name) { if (!(name in at)) { at[name] = $1; order[n++] = name } }
  function cpu_at(t,   i) {
    if (ns == 0) return 0
    if (t <= st[0]) return sc[0]
    for (i = 1; i < ns; i++)
      if (st[i] >= t) return sc[i - 1] + (sc[i] - sc[i - 1]) * (t - st[i - 1]) / (st[i] - st[i - 1])
    return sc[ns - 1]
  }
  function row(name, a, b) { printf "  %-17s %7.1f s wall %8.1f s CPU\n", name, b - a, cpu_at(b) - cpu_at(a) }
  '"$PHASES"'
  END {
    printf "wall time of the render (runner start to its end): %.1f s, CPU time %.1f s\n", end - start,
      cpu_at(end) - cpu_at(start)
    prev = start; prev_name = "dispatch"
    for (i = 0; i < n; i++) { row(prev_name, prev, at[order[i]]); prev = at[order[i]]; prev_name = order[i] }
    row(prev_name, prev, end)
  }' "$WORK/rss.log" "$LOG"
echo "PNG written: ${PNG_SIZE}"
echo "peak RSS (VmHWM): $(gib "$HWM")"
echo "RSS of the idle program 3 s after the render: $(gib "$IDLE")"
echo "highest sampled RSS: $(gib "$PEAK_SEEN") during $PEAK_PHASE"
for phase in start settings "load autoencoder" "T5 encoder" CLIP-L noise "load transformer" sampling decode write; do
  if [[ -n "${PHASE_MAX[$phase]:-}" ]]; then
    read -r anon mapped <<< "${PHASE_PARTS[$phase]}"
    printf '  %-17s max RSS %s (anonymous %s, file-backed %s)\n' "$phase" "$(gib "${PHASE_MAX[$phase]}")" \
      "$(gib "$anon")" "$(gib "$mapped")"
  fi
done
exit 0
