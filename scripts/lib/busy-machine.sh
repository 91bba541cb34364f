# A small, busy machine: this shell and everything it starts from now on run on
# two cores only (MIVEX_BUSY_CORES, 0,1 by default), beside a CPU load on the same
# cores that lasts as long as the shell. The load's pid goes to busy_load_pid;
# stop_busy_load ends it.
busy_load_pid=""

start_busy_load() {
  local cores=${MIVEX_BUSY_CORES:-0,1} load=${MIVEX_BUSY_LOAD:-60}
  command -v stress-ng >/dev/null || { echo "--busy needs stress-ng" >&2; return 1; }
  taskset -cp "$cores" $$ >/dev/null
  stress-ng --cpu 2 --cpu-load "$load" --taskset "$cores" --quiet &
  busy_load_pid=$!
  echo "busy: pinned to cores $cores beside stress-ng --cpu 2 --cpu-load $load (pid $busy_load_pid)"
}

stop_busy_load() {
  [ -n "$busy_load_pid" ] || return 0
  kill "$busy_load_pid" 2>/dev/null || true
  wait "$busy_load_pid" 2>/dev/null || true
  busy_load_pid=""
}
