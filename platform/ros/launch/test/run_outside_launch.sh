#!/bin/bash
# Installs the workspace, builds an ordinary ROS 2 package with a launch file
# against the install, and runs the launch file with the installed `ros2`
# found through setup.bash, as a user would.
#   run_outside_launch.sh <workspace build dir> <package source> <scratch dir>
set -euo pipefail
build="$1"; source_dir="$2"; scratch="$3"
rm -rf "${scratch}"
mkdir -p "${scratch}"
cmake --install "${build}" --prefix "${scratch}/prefix" > /dev/null
source "${scratch}/prefix/setup.bash"
cmake -S "${source_dir}" -B "${scratch}/build" -DCMAKE_PREFIX_PATH="${scratch}/prefix" \
  -DCMAKE_INSTALL_PREFIX="${scratch}/demo" -DBUILD_TESTING=OFF > "${scratch}/configure.log"
cmake --build "${scratch}/build" -j2 > "${scratch}/build.log"
cmake --install "${scratch}/build" > /dev/null
export AMENT_PREFIX_PATH="${scratch}/demo:${AMENT_PREFIX_PATH}"
test "$(command -v ros2)" = "${scratch}/prefix/bin/ros2"

log="${scratch}/launch.log"
ros2 launch demo_launch_nodes talker_listener.launch.yaml robot_ns:=robot1 > "${log}" 2>&1 &
launch=$!
heard="\[listener-2\] \[INFO\] \[[0-9.]*\] \[[a-z0-9_.]*listener\]: I heard: 'Hello from the parameter file [0-9]*' on /robot1/chatter"
for _ in $(seq 1 300); do
  if grep -q "${heard}" "${log}" || ! kill -0 "${launch}" 2> /dev/null; then break; fi
  sleep 0.1
done
status=0
# The node list shows both nodes in the namespace while they run.
ros2 node list > "${scratch}/nodes.log" || status=1
kill -INT "${launch}" 2> /dev/null || status=1
wait "${launch}" || status=1
cat "${log}"
grep -q "${heard}" "${log}" || { echo "listener heard nothing"; status=1; }
grep -q "\[talker-1\] \[INFO\] \[[0-9.]*\] \[[a-z0-9_.]*talker\]: Publishing: 'Hello from the parameter file 0'" "${log}" \
  || { echo "talker did not use its parameter file"; status=1; }
test "$(grep -c "process has finished cleanly" "${log}")" = 2 || { echo "not both stopped cleanly"; status=1; }
cat "${scratch}/nodes.log"
grep -qx "/robot1/talker" "${scratch}/nodes.log" || status=1
grep -qx "/robot1/listener" "${scratch}/nodes.log" || status=1
exit ${status}
