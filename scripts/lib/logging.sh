# Shared by the scripts: long tool output goes to one log file, the terminal
# gets a short progress line, and a failure shows the log's tail.
# Source it, then call `log_init <file>` once and `log_step <label> <cmd>...`.

log_init() {
  export TOBRIN_LOG=$1
  mkdir -p "$(dirname "$TOBRIN_LOG")"
  : >"$TOBRIN_LOG"
  echo "Build log: $TOBRIN_LOG"
}

# Prints "label: NN%" from the "[ NN%]" markers of the build output: on a
# terminal as one line rewritten in place, elsewhere once per 10%.
_log_progress() {
  local label=$1 line pct shown=-1
  local tty=0
  [[ -t 1 ]] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$TOBRIN_LOG"
    if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      pct=${BASH_REMATCH[1]}
      if ((tty)); then
        ((pct != shown)) && printf '\r  %s: %3d%%' "$label" "$pct"
        shown=$pct
      elif ((pct / 10 != shown / 10 || shown < 0)); then
        printf '  %s: %d%%\n' "$label" "$pct"
        shown=$pct
      fi
    fi
  done
  ((tty)) && printf '\r\033[K'
  return 0
}

# log_step <label> <command>...: runs the command with its output in the log.
log_step() {
  local label=$1
  shift
  local started=$SECONDS status=0
  [[ -t 1 ]] || echo "  $label ..."
  set +e
  "$@" 2>&1 | _log_progress "$label"
  status=${PIPESTATUS[0]}
  set -e
  if ((status != 0)); then
    echo "  $label failed (exit $status); the end of $TOBRIN_LOG:" >&2
    tail -n 40 "$TOBRIN_LOG" >&2
    return "$status"
  fi
  echo "  $label: done in $((SECONDS - started)) s"
}
