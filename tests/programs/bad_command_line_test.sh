#!/bin/sh
# bad_command_line_test.sh <prefix> <package/program>...: a program given a parameter file it cannot
# read, a parameter file that is not a map, or a malformed ROS argument exits with code 1 and one
# FATAL line naming the cause, before it joins the ROS graph (no abort, no core dump).
set -u
prefix=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf -- '- just\n- a list\n' > "$tmp/list.yaml"
failures=0
check() {
  program=$1
  what=$2
  shift 2
  "$prefix/lib/$program" "$@" > "$tmp/out" 2> "$tmp/err" < /dev/null
  status=$?
  fatal=$(grep -c 'FATAL' "$tmp/err")
  if [ "$status" -ne 1 ] || [ "$fatal" -ne 1 ] || ! grep -q "$what" "$tmp/err" || grep -q 'terminate called' "$tmp/err"; then
    echo "FAIL $program $*: exit $status, $fatal FATAL lines"
    sed 's/^/  | /' "$tmp/err" | head -5
    failures=$((failures + 1))
  else
    echo "ok   $program $*"
  fi
}
for program in "$@"; do
  [ -x "$prefix/lib/$program" ] || { echo "FAIL not installed: $program"; failures=$((failures + 1)); continue; }
  check "$program" "$tmp/missing.yaml" --ros-args --params-file "$tmp/missing.yaml"
  check "$program" "is not a map" --ros-args --params-file "$tmp/list.yaml"
  check "$program" "novalue" --ros-args -p novalue
done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
