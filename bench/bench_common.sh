# Sourced by the benchmark scripts: the tuned python3-torch anchor (jemalloc
# preloaded, decay off), run() keeping each program's output and peak RSS,
# and the header that says what machine and which builds a run measured.
# run() writes into $work, which the script sets up before calling it.

jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
[ -f "$jemalloc" ] || { echo "missing $jemalloc (Debian libjemalloc2)" >&2; exit 1; }
anchor=(env LD_PRELOAD="$jemalloc" MALLOC_CONF="dirty_decay_ms:-1,muzzy_decay_ms:-1" /usr/bin/python3)

# run <label> <command...>: output to $work/<label>.out, peak RSS (KiB) to $work/<label>.rss
run() {
  local label="$1"; shift
  echo "=== $label: $*"
  /usr/bin/time -f "%M" -o "$work/$label.rss" "$@" 2>&1 | tee "$work/$label.out"
}

# print_header <threads> <source dir>
print_header() {
  echo "date $(date -u '+%F %T UTC'), host nproc $(nproc), threads $1, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), available $(awk '/MemAvailable/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "ours: $(git -C "$2" rev-parse --short HEAD 2>/dev/null || echo '?'), jemalloc linked; anchor: python3-torch $(/usr/bin/python3 -c 'import torch; print(torch.__version__)'), LD_PRELOAD=$jemalloc MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1"
}
