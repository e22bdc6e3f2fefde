#!/usr/bin/env bash
# Runs the README's run command as a new user would: `bash scripts/run.sh`
# (install step, build of kivo, then kivo itself) in a temporary HOME without
# a display, waits for the program to serve, stops it with SIGTERM and checks
# what it left.
# Usage: run_command_check.sh <build dir>
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$(cd "${1:?usage: run_command_check.sh <build dir>}" && pwd)"
# Kivo's own start, counted from its exec: the install check, configure and
# build before it take what the machine gives them (the test's own time bound
# covers them), and on a busy machine most of 300 s.
deadline_s=300
interface_line='^KIVO interface: http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open\?token=[^[:space:]]+$'
headless_line='^KIVO server started\. \*\* Headless mode$'
kivo="$(readlink -f "$build_dir")/app/kivo"  # as /proc names it

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- output of the run command ---" >&2
  cat "$work/out" >&2 || true
  exit 1
}

# run_once <served line> <line it must not serve with> <expected args fragment> [arguments for kivo...]
# (the lines as extended regexes)
run_once() {
  local served="$1" wrong="$2" expected="$3"; shift 3
  rm -rf "$work/home" && mkdir -p "$work/home"
  : > "$work/out"
  # As on a machine without a desktop: the program has no display to open a window on.
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" KIVO_BUILD_DIR="$build_dir" \
    bash "$source_dir/scripts/run.sh" "$@" > "$work/out" 2>&1 &
  pid=$!
  local begun=$SECONDS started="" end=""
  until grep -qE "$served" "$work/out"; do
    if grep -qE "$wrong" "$work/out"; then fail "served in the wrong mode: $(grep -E "$wrong" "$work/out" | head -1)"; fi
    kill -0 "$pid" 2>/dev/null || fail "the run command ended before kivo served"
    # The script execs kivo last: the process is kivo from then on.
    if [ -z "$end" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$kivo" ]; then
      started=$SECONDS
      end=$((SECONDS + deadline_s))
    fi
    [ -z "$end" ] || [ "$SECONDS" -lt "$end" ] || fail "kivo did not serve within ${deadline_s} s of its start"
    sleep 0.1
  done
  [ -n "$started" ] || started=$SECONDS
  echo "kivo started $((started - begun)) s after the run command, and served $((SECONDS - started)) s later"
  grep -qF "$expected" "$work/out" || fail "no line with '$expected'"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "kivo ended with $status after SIGTERM"
  for db in system-v0.9.25.db render-queue-v0.9.13.db; do
    [ -f "$work/home/KIVO/config/$db" ] || fail "no $db in the app folder"
  done
  for folder in renders img2img temp resized network-renders network-img2img models loras; do
    [ -d "$work/home/KIVO/$folder" ] || fail "no $folder folder in the app folder"
  done
  if grep -q "^installing:" "$work/out"; then fail "the install step ran although nothing was missing"; fi
}

# Without arguments KIVO starts as a user starts it: with no display, it says
# why there is no window and serves the interface at the address it prints.
run_once "$interface_line" "$headless_line" "No window: "
# Arguments go to kivo: --headless serves the queue only, with no interface address.
run_once "$headless_line" "^KIVO interface:" "download_images: Some(false)" --headless --download-images false
grep -qF "args Args { headless: true" "$work/out" || fail "--headless did not reach kivo"
if grep -q "^KIVO interface:" "$work/out"; then fail "--headless printed an interface address"; fi
echo "the run command installs nothing more, builds kivo and serves the interface; --headless serves the queue only"
