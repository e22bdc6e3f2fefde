#!/usr/bin/env bash
# Builds KIVO under a sanitizer, in a build folder of its own, and runs tests
# there.
#
#   bash scripts/sanitize.sh address     every test under AddressSanitizer and
#                                        UndefinedBehaviorSanitizer (build-asan/)
#   bash scripts/sanitize.sh thread      the threaded tests under ThreadSanitizer
#                                        (build-tsan/): queue runner, bridge,
#                                        runtime, compute pool, downloads and
#                                        file transfers, chat streaming, ComfyUI
#                                        event stream, the service worker
#                                        loop, settings and store
#
# Options before any ctest arguments:
#   --target T    build only T (repeatable) instead of the mode's default set
#   --build-only  build, run nothing
# Anything else goes to ctest, e.g.  bash scripts/sanitize.sh address
# --target entities_json_tests -R RenderJson  (an -E given here replaces the
# script's own exclusions below).
#
# KIVO_JOBS sets the parallel jobs (build and ctest). A finding fails its test
# with the sanitizer's report in the test output. Third-party code that the
# sanitizers cannot follow is suppressed by the files in cmake/sanitizers/,
# each entry with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

mode="${1:-}"
case "$mode" in
  address|thread) shift ;;
  *) echo "usage: $0 address|thread [--target T]... [--build-only] [ctest arguments]" >&2; exit 2 ;;
esac

targets=()
build_only=false
while [ $# -gt 0 ]; do
  case "$1" in
    --target) targets+=("$2"); shift 2 ;;
    --build-only) build_only=true; shift ;;
    *) break ;;
  esac
done

jobs="${KIVO_JOBS:-$(nproc)}"
supp="$root/cmake/sanitizers"
if [ "$mode" = address ]; then
  build_dir="${KIVO_SANITIZE_BUILD_DIR:-build-asan}"
  [ ${#targets[@]} -eq 0 ] && targets=(all)
else
  build_dir="${KIVO_SANITIZE_BUILD_DIR:-build-tsan}"
  # Every test program that starts threads, in its own code or in the code
  # it tests; single-thread programs stay out.
  [ ${#targets[@]} -eq 0 ] && targets=(
    queue_runner_tests queue_wake_tests render_dispatch_tests backend_engines_tests
    bridge_tests file_commands_tests image_commands_tests
    runtime_tests
    llm_sampling_tests llm_decoder_tests llm_gguf_model_tests gguf_file_tests tensor_tests tokenizer_tests
    hub_tests huggingface_tests service_client_tests service_progress_tests network_loops_tests
    chat_handler_tests chat_tiny_model_tests
    comfyui_client_tests comfyui_client_stream_tests
    handlers_tests store_tests files_tests system_info_tests companions_tests trace_recorder_tests)
fi

# The interface's npm packages must be in place before its Vite build runs.
if [ -f ui/package.json ] && [ -f scripts/install-ui-deps.sh ]; then
  bash scripts/install-ui-deps.sh
fi
# Benchmarks stay out (no tests), and so does the desktop window (GTK and
# WebKitGTK loaded into the checked program) with its tests under Xvfb.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_SANITIZE="$mode" \
  -DKIVO_BUILD_BENCH=OFF -DKIVO_WINDOW=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
$build_only && exit 0

# Reports are fatal (UBSan's through halt_on_error, ASan's and TSan's by
# nature or exit code); leaks are checked at exit.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=7:suppressions=$supp/tsan.supp:${TSAN_OPTIONS:-}"

# Tests of targets not built in this folder show as <target>_NOT_BUILT; the
# README run-command test builds the normal tree and stays out, and so do the
# interface's browser tests and the kill test (both run the whole program)
# unless the whole program was built.
# The allocator tests (and the render that checks what it leaves with the
# allocator) check the jemalloc that sanitizer builds leave out, and the
# window tests under Xvfb the window module left out above.
exclude='_NOT_BUILT$|^readme_run_command$|^TensorAllocatorTest\.|^LocalEnginesTest\.ARenderLeavesNoFreedMemoryWithTheAllocator$|^UnderXvfb\.'
[ "${targets[*]}" = all ] || exclude="$exclude|^ui_|^kill_test$"
# Attention's numeric cases run only inside OpenMP regions, which TSan cannot
# check (see tsan.supp), and take many minutes each when instrumented.
[ "$mode" = thread ] && exclude="$exclude|^TensorAttentionTest\."
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -E "$exclude" "$@"
