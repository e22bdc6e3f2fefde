#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into ./build-fuzz (only
# them and the parser sources they need) and runs each on its seed corpus,
# fuzz/corpus/<target>/, for a few seconds: every seed (crash inputs found
# earlier among them) runs first, so a regression fails the run.
#
#   bash scripts/fuzz.sh                  every target, KIVO_FUZZ_SECONDS (3) each
#   bash scripts/fuzz.sh tokenizer gguf_file
#   KIVO_FUZZ_SECONDS=300 bash scripts/fuzz.sh json_text   a longer campaign
#   bash scripts/fuzz.sh --build-only
#
# New inputs go to build-fuzz/corpus/<target>/ (kept between runs, never
# into the repository); a crash leaves its input in build-fuzz/artifacts/
# and fails the script. Add such an input to fuzz/corpus/<target>/ once the
# fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KIVO_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${KIVO_JOBS:-$(nproc)}"
seconds="${KIVO_FUZZ_SECONDS:-3}"

build_only=false
targets=()
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=true ;;
    *) targets+=("$arg") ;;
  esac
done

cmake -S . -B "$build_dir" -G Ninja -DKIVO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# Every configured target unless some are named (a target whose code is not
# in the tree yet is not configured).
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < "$build_dir/fuzz/targets.txt"
fi
cmake --build "$build_dir" -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")
$build_only && exit 0

# Longest input tried per target: bounded so a few seconds see many inputs
# (and the slower parsers, tokenizers above all, stay fast per input).
max_len_of() {
  case "$1" in
    gguf_file|chat_gguf|png_metadata|hub_answers|weights_config|interface_sessions|picture_decode) echo 65536 ;;
    tokenizer) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

mkdir -p "$build_dir/artifacts"
failed=()
for target in "${targets[@]}"; do
  work="$build_dir/corpus/$target"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  dict=()
  case "$target" in
    gguf_file|chat_gguf|mp4_metadata|png_metadata|render_bincode|picture_decode|picture_worker_messages|picture_orientation) ;;
    bridge_head|bridge_body) dict=(-dict=fuzz/dict/http_head.dict) ;;
    *) dict=(-dict=fuzz/dict/json.dict) ;;
  esac
  echo "fuzz: $target for ${seconds}s"
  if ! "$build_dir/fuzz/fuzz_$target" "$work" "${seeds[@]}" "${dict[@]}" \
      -max_total_time="$seconds" -max_len="$(max_len_of "$target")" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$build_dir/artifacts/$target-" -print_final_stats=0 \
      >"$build_dir/artifacts/$target.log" 2>&1; then
    grep -E "check failed|ERROR:|SUMMARY:|^ +#[0-9]+ .* in (kivo|kivo_|comfyui|LLVMFuzzer)|Test unit written" \
      "$build_dir/artifacts/$target.log" | head -n 30
    failed+=("$target")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: faults in ${failed[*]} (inputs in $build_dir/artifacts/)"
  exit 1
fi
