# Process-tree helpers for the benchmarks that measure a program with its web and network
# processes. Sourced, not run.

tree_pids() {  # a process and all its descendants
  local p=$1
  echo "$p"
  for c in $(pgrep -P "$p" || true); do tree_pids "$c"; done
}

stop_tree() {  # ends a run and waits until its web and network processes are gone too
  local pids p
  pids=$(tree_pids "$1")
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 1 100); do
    local alive=
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
    [[ -z "$alive" ]] && return
    sleep 0.05
  done
}

ticks() {  # CPU ticks (user + system) of the whole tree so far
  local total=0 t
  for p in $(tree_pids "$1"); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

pss_kib() {
  local total=0 v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
