#!/bin/sh
# help_test.sh <prefix> <package/program>...: `--help` and `-h` print the usage and the
# parameter table (or "Parameters: none") on stdout and exit 0 without any ROS set-up
# (ROS_DOMAIN_ID is made invalid, which any ROS start would refuse), with nothing on stderr.
set -u
prefix=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
for program in "$@"; do
  name=${program##*/}
  for flag in --help -h; do
    ROS_DOMAIN_ID=not-a-domain timeout 10 "$prefix/lib/$program" "$flag" > "$tmp/out" 2> "$tmp/err" < /dev/null
    status=$?
    rows=$(sed -n '/^Parameters/,$p' "$tmp/out" | grep -c '^  [^ ]')
    if [ "$status" -ne 0 ] || [ -s "$tmp/err" ] || ! head -1 "$tmp/out" | grep -q "^Usage: $name " ||
       ! grep -q '^Parameters' "$tmp/out" ||
       { [ "$rows" -lt 1 ] && ! grep -q '^Parameters: none$' "$tmp/out"; }; then
      echo "FAIL $program $flag: exit $status"
      sed 's/^/  | /' "$tmp/out" "$tmp/err" | head -8
      failures=$((failures + 1))
    else
      echo "ok   $program $flag"
    fi
  done
done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
