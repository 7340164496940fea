#!/bin/sh
# bad_command_line_test.sh <prefix> <package/program>...: a program given a parameter file it cannot
# read, a parameter file that is not a map, or a malformed ROS argument exits with code 1 and one
# FATAL line naming the cause, before it joins the ROS graph (no abort, no core dump). Among the
# files: a few hundred bytes of nested YAML aliases that would expand to 10^8 parameters, and a
# node key of 1.2 MB of "**" tokens; both are refused within the test's time.
set -u
prefix=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf -- '- just\n- a list\n' > "$tmp/list.yaml"
{
  printf '/**:\n  ros__parameters:\n    bomb:\n'
  printf '      l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10}\n'
  for level in 1 2 3 4 5 6 7 8; do
    p="*l$((level - 1))"
    printf '      l%d: &l%d {a: %s, b: %s, c: %s, d: %s, e: %s, f: %s, g: %s, h: %s, i: %s, j: %s}\n' \
      "$level" "$level" "$p" "$p" "$p" "$p" "$p" "$p" "$p" "$p" "$p" "$p"
  done
} > "$tmp/aliases.yaml"
{
  printf '? '
  head -c 1200000 /dev/zero | tr '\0' '.' | sed 's|\.\.\.|/**|g'
  printf '/no_such_node\n:\n  ros__parameters:\n    a: 1\n'
} > "$tmp/stars.yaml"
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
  check "$program" "Invalid command line: parameter file '$tmp/aliases.yaml' expands to more than" \
    --ros-args --params-file "$tmp/aliases.yaml"
  check "$program" "Invalid command line: node key of more than 4096 bytes" \
    --ros-args --params-file "$tmp/stars.yaml"
done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
