#!/bin/bash
# Builds an ordinary ROS 2 talker/listener package outside the workspace
# against an install of the workspace's ROS packages, then runs the pair.
#   run_outside_project.sh <workspace build dir> <package source> <scratch dir>
set -euo pipefail
build="$1"; source_dir="$2"; scratch="$3"
rm -rf "${scratch}"
mkdir -p "${scratch}"
prefix="${scratch}/prefix"
for dir in platform/ros/ament_cmake platform/ros/rosidl platform/ros/interfaces platform/ros/rclcpp; do
  cmake --install "${build}/${dir}" --prefix "${prefix}" > /dev/null
done
cmake -S "${source_dir}" -B "${scratch}/build" -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_INSTALL_PREFIX="${scratch}/demo" -DBUILD_TESTING=OFF > "${scratch}/configure.log"
cmake --build "${scratch}/build" -j2 > "${scratch}/build.log"
cmake --install "${scratch}/build" > /dev/null
test -f "${scratch}/demo/share/ament_index/resource_index/packages/demo_nodes"
"${scratch}/demo/lib/demo_nodes/listener" > "${scratch}/listener.log" 2>&1 &
listener=$!
"${scratch}/demo/lib/demo_nodes/talker" --ros-args -r __node:=renamed_talker > "${scratch}/talker.log" 2>&1 &
talker=$!
status=0
for _ in $(seq 1 300); do
  if ! kill -0 "${listener}" 2> /dev/null; then break; fi
  sleep 0.1
done
if kill -0 "${listener}" 2> /dev/null; then
  kill "${listener}"; status=1
fi
wait "${listener}" || status=1
kill -INT "${talker}"
wait "${talker}" || status=1
cat "${scratch}/listener.log"
grep -q "I heard: 'Hello, world! " "${scratch}/listener.log" || status=1
grep -q "\[INFO\] \[[0-9]*\.[0-9]*\] \[renamed_talker\]: Publishing: " "${scratch}/talker.log" || status=1
exit ${status}
