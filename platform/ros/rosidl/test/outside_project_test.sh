#!/usr/bin/env bash
# Installs the interface packages of this workspace into a fresh prefix and
# builds an outside project against it with plain find_package calls.
# Usage: outside_project_test.sh <workspace source dir> <scratch dir>
set -euo pipefail
src=$1
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch/ws"
# A workspace of only the interface packages, without their tests.
cat > "$scratch/ws/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(interfaces_only LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 17)
list(APPEND CMAKE_MODULE_PATH "$src/cmake")
include(TobrinWorkspace)
foreach(dir platform/ros/rosidl platform/ros/interfaces tobrin_msgs move)
  add_subdirectory("$src/\${dir}" "\${dir}")
endforeach()
CMAKE
cmake -S "$scratch/ws" -B "$scratch/ws-build" -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$scratch/prefix" >"$scratch/ws.log" 2>&1 || { cat "$scratch/ws.log"; exit 1; }
cmake --build "$scratch/ws-build" -j 4 >>"$scratch/ws.log" 2>&1 || { cat "$scratch/ws.log"; exit 1; }
cmake --install "$scratch/ws-build" >>"$scratch/ws.log" 2>&1 || { cat "$scratch/ws.log"; exit 1; }

test -f "$scratch/prefix/share/tobrin_msgs/msg/IKRequest.msg"
test -f "$scratch/prefix/share/move/action/MoveRelative.action"
test -f "$scratch/prefix/include/tobrin_msgs/msg/ik_request.hpp"
test -f "$scratch/prefix/share/ament_index/resource_index/packages/tobrin_msgs"
grep -qx "msg/IKRequest.msg" "$scratch/prefix/share/ament_index/resource_index/rosidl_interfaces/tobrin_msgs"

cmake -S "$here/outside_project" -B "$scratch/user-build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_INSTALL_PREFIX="$scratch/user-prefix" >"$scratch/user.log" 2>&1 || { cat "$scratch/user.log"; exit 1; }
cmake --build "$scratch/user-build" -j 4 >>"$scratch/user.log" 2>&1 || { cat "$scratch/user.log"; exit 1; }
cmake --install "$scratch/user-build" >>"$scratch/user.log" 2>&1 || { cat "$scratch/user.log"; exit 1; }
"$scratch/user-build/user_program" | grep -qx "user_interfaces/msg/Waypoint ok"
test -f "$scratch/user-prefix/share/user_interfaces/cmake/user_interfacesConfig.cmake"
test -f "$scratch/user-prefix/include/user_interfaces/action/follow.hpp"
echo "outside project built and ran"
