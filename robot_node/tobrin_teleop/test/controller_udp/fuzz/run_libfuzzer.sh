#!/bin/sh
# Builds one headlink fuzz target with clang, libFuzzer, AddressSanitizer and
# UBSan, then runs it a fixed number of times from its seeds with a fixed
# random seed.
# Usage: run_libfuzzer.sh CLANGXX SOURCE_DIR OUT_DIR TARGET RUNS
set -eu
clangxx=$1 src=$2 out=$3 target=$4 runs=$5
fuzz="$src/test/controller_udp/fuzz"
lib="$src/src/controller_udp"
# A fresh corpus each run, so that every run starts from the seeds alone.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$clangxx" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$fuzz" -I"$lib" "$fuzz/${target}_fuzz.cpp" "$lib/headset_protocol.cpp" "$lib/hand_packet.cpp" \
  "$lib/body_packet.cpp" "$lib/discovery_table.cpp" "$lib/rtudp_receiver.cpp" -o "$out/${target}_libfuzzer"
"$out/${target}_libfuzzer" -runs="$runs" -seed=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/$target-" "$corpus" "$out/seeds-$target"
