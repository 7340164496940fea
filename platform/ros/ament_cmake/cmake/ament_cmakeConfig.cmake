# find_package(ament_cmake): the ROS 2 package functions, and the prefix
# this file lives in on the search path of later find_package calls.
get_filename_component(_ament_cmake_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
list(PREPEND CMAKE_PREFIX_PATH "${_ament_cmake_prefix}")
list(REMOVE_DUPLICATES CMAKE_PREFIX_PATH)
set(ament_cmake_FOUND TRUE)
set(ament_cmake_PREFIX "${_ament_cmake_prefix}")
include("${CMAKE_CURRENT_LIST_DIR}/ament_cmake_functions.cmake")
unset(_ament_cmake_prefix)
