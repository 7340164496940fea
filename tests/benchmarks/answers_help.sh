#!/bin/sh
# answers_help.sh <program>: the program exists, `--help` exits 0 and prints
# a usage line.
set -u
program=$1
[ -x "$program" ] || { echo "not installed: $program"; exit 1; }
out=$("$program" --help 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "--help exited with $status"; exit 1; }
printf '%s\n' "$out" | grep -qi '^usage: ' || { echo "no usage line"; exit 1; }
