# rosidl_generate_interfaces(<pkg> <file>... [DEPENDENCIES <pkg>...])
#
# Generates the C++ interface headers of <pkg> from .msg, .srv and .action
# files (paths relative to the calling folder) and makes the header-only
# library target <pkg> (alias <pkg>::<pkg>). Installs the headers, the
# definition files under share/<pkg>/<kind>/ and a package configuration, so
# that another project finds the package with find_package(<pkg>) and may
# generate interfaces of its own that use its types.
#
# Works inside this workspace (with its tobrin_* helpers) and in an outside
# project that found rosidl_default_generators.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY ROSIDL_GENERATOR_DIR "${CMAKE_CURRENT_LIST_DIR}/../generator")

# The generator runs under Debian's interpreter when it is there.
if(EXISTS /usr/bin/python3)
  set_property(GLOBAL PROPERTY ROSIDL_PYTHON /usr/bin/python3)
else()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set_property(GLOBAL PROPERTY ROSIDL_PYTHON "${Python3_EXECUTABLE}")
endif()

# Where a known interface package keeps its msg/ folder, and what it uses.
# Set by rosidl_generate_interfaces in this build and by the installed
# configuration of a package found with find_package.
function(_rosidl_known_package pkg out_dir out_deps)
  get_property(dir GLOBAL PROPERTY ROSIDL_SHARE_DIR_${pkg})
  if(NOT dir)
    find_package(${pkg} REQUIRED)
    get_property(dir GLOBAL PROPERTY ROSIDL_SHARE_DIR_${pkg})
    if(NOT dir)
      message(FATAL_ERROR "rosidl_generate_interfaces: package '${pkg}' is not an interface package")
    endif()
  endif()
  get_property(deps GLOBAL PROPERTY ROSIDL_DEPENDENCIES_${pkg})
  set(${out_dir} "${dir}" PARENT_SCOPE)
  set(${out_deps} "${deps}" PARENT_SCOPE)
endfunction()

function(rosidl_generate_interfaces pkg)
  cmake_parse_arguments(ARG "ADD_LINTER_TESTS;SKIP_INSTALL" "LIBRARY_NAME" "DEPENDENCIES" ${ARGN})
  set(files "")
  set(kinds "")
  foreach(f IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(NOT f MATCHES "^(.*/)?[A-Z][A-Za-z0-9]*\\.(msg|srv|action)$")
      message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}): '${f}' is not a .msg, .srv or .action file")
    endif()
    list(APPEND kinds ${CMAKE_MATCH_2})
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${abs}")
      message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}): no file '${f}'")
    endif()
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${abs}")
    list(APPEND files "${rel}")
  endforeach()
  if(NOT files)
    message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}): no interface files given")
  endif()
  list(REMOVE_DUPLICATES kinds)

  # Actions use the goal identity, time stamp and status types.
  set(deps ${ARG_DEPENDENCIES})
  if("action" IN_LIST kinds)
    list(APPEND deps action_msgs unique_identifier_msgs builtin_interfaces)
  endif()
  list(REMOVE_DUPLICATES deps)
  list(REMOVE_ITEM deps ${pkg})

  # The generator needs every package reachable through the dependencies.
  set(closure "")
  set(queue ${deps})
  set(dep_args "")
  set(dep_files "")
  while(queue)
    list(POP_FRONT queue d)
    if(d IN_LIST closure)
      continue()
    endif()
    list(APPEND closure ${d})
    _rosidl_known_package(${d} dir sub)
    list(APPEND queue ${sub})
    list(APPEND dep_args --dep "${d}=${dir}")
    file(GLOB defs "${dir}/msg/*.msg")
    list(APPEND dep_files ${defs})
  endwhile()

  get_property(python GLOBAL PROPERTY ROSIDL_PYTHON)
  get_property(gen_dir GLOBAL PROPERTY ROSIDL_GENERATOR_DIR)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/rosidl_generator_cpp")
  set(command "${python}" "${gen_dir}/rosidl_generator_cpp.py"
      --package ${pkg} --source-dir "${CMAKE_CURRENT_SOURCE_DIR}" --output-dir "${out}"
      ${dep_args})
  execute_process(COMMAND ${command} --list-outputs ${files}
                  OUTPUT_VARIABLE outputs ERROR_VARIABLE error RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rosidl_generate_interfaces(${pkg}): ${error}")
  endif()
  set(sources "")
  foreach(f IN LISTS files)
    list(APPEND sources "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${command} ${files}
    DEPENDS ${sources} ${dep_files}
            "${gen_dir}/rosidl_generator_cpp.py" "${gen_dir}/rosidl_parser.py"
    COMMENT "Generating C++ interfaces of ${pkg}"
    VERBATIM)
  add_custom_target(${pkg}__rosidl_generator_cpp ALL DEPENDS ${outputs})

  add_library(${pkg} INTERFACE)
  add_library(${pkg}::${pkg} ALIAS ${pkg})
  add_dependencies(${pkg} ${pkg}__rosidl_generator_cpp)
  target_include_directories(${pkg} INTERFACE
    $<BUILD_INTERFACE:${out}>
    $<INSTALL_INTERFACE:include>)
  target_compile_features(${pkg} INTERFACE cxx_std_17)
  target_link_libraries(${pkg} INTERFACE rosidl_runtime_cpp::rosidl_runtime_cpp)
  foreach(d IN LISTS deps)
    target_link_libraries(${pkg} INTERFACE ${d}::${d})
  endforeach()

  set_property(GLOBAL PROPERTY ROSIDL_SHARE_DIR_${pkg} "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY ROSIDL_DEPENDENCIES_${pkg} "${deps}")
  set_property(GLOBAL APPEND PROPERTY ROSIDL_INTERFACE_PACKAGES ${pkg})

  # This workspace's tests check every package it generates.
  if(COMMAND rosidl_add_roundtrip_test)
    rosidl_add_roundtrip_test(${pkg} "${files}" "${dep_args}")
  endif()

  if(ARG_SKIP_INSTALL)
    return()
  endif()

  # The resource index lists a package's interface files, as ROS 2's does.
  string(REPLACE ";" "\n" index_text "${files}")
  set(index_file "${CMAKE_CURRENT_BINARY_DIR}/rosidl_interfaces/${pkg}")
  file(WRITE "${index_file}" "${index_text}\n")
  install(FILES "${index_file}" DESTINATION share/ament_index/resource_index/rosidl_interfaces)
  install(DIRECTORY "${out}/${pkg}" DESTINATION include)
  install(TARGETS ${pkg} EXPORT ${pkg}Targets INCLUDES DESTINATION include)

  # Lets a later find_package(<pkg>) tell this module where the definitions are.
  set(extras
"set_property(GLOBAL PROPERTY ROSIDL_SHARE_DIR_${pkg} \"\${CMAKE_CURRENT_LIST_DIR}/..\")
set_property(GLOBAL PROPERTY ROSIDL_DEPENDENCIES_${pkg} \"${deps}\")
")

  if(COMMAND tobrin_package)
    tobrin_package(${pkg})
    if(DEFINED TOBRIN_BUILD_PREFIX)
      file(MAKE_DIRECTORY "${TOBRIN_BUILD_PREFIX}/share/ament_index/resource_index/rosidl_interfaces")
      file(WRITE "${TOBRIN_BUILD_PREFIX}/share/ament_index/resource_index/rosidl_interfaces/${pkg}"
           "${index_text}\n")
    endif()
    foreach(kind IN LISTS kinds)
      tobrin_install_share(${pkg} DIRECTORY ${kind})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY TOBRIN_EXPORTS_${pkg} ${pkg})
    tobrin_export_package(${pkg} DEPENDS rosidl_runtime_cpp ${deps})
    file(APPEND "${CMAKE_CURRENT_BINARY_DIR}/${pkg}Config.cmake" "${extras}")
  else()
    foreach(kind IN LISTS kinds)
      install(DIRECTORY ${kind} DESTINATION share/${pkg})
    endforeach()
    set(marker "${CMAKE_CURRENT_BINARY_DIR}/ament_index_marker/${pkg}")
    file(WRITE "${marker}" "")
    install(FILES "${marker}" DESTINATION share/ament_index/resource_index/packages)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/package.xml")
      install(FILES package.xml DESTINATION share/${pkg})
    endif()
    install(EXPORT ${pkg}Targets NAMESPACE ${pkg}:: DESTINATION share/${pkg}/cmake)
    set(config "include(CMakeFindDependencyMacro)\n")
    foreach(d IN ITEMS rosidl_runtime_cpp ${deps})
      string(APPEND config "find_dependency(${d})\n")
    endforeach()
    string(APPEND config
"include(\"\${CMAKE_CURRENT_LIST_DIR}/${pkg}Targets.cmake\")
get_filename_component(${pkg}_PREFIX \"\${CMAKE_CURRENT_LIST_DIR}/../../..\" ABSOLUTE)
set(${pkg}_FOUND TRUE)
set(${pkg}_TARGETS ${pkg}::${pkg})
set(${pkg}_LIBRARIES ${pkg}::${pkg})
set(${pkg}_INCLUDE_DIRS \"\${${pkg}_PREFIX}/include\")
${extras}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${pkg}Config.cmake" "${config}")
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${pkg}Config.cmake" DESTINATION share/${pkg}/cmake)
  endif()
endfunction()

# rosidl_get_typesupport_target(<var> <pkg> <typesupport>): the target a
# program of the same project links to use <pkg>'s types. All type supports
# are the one header-only target here.
function(rosidl_get_typesupport_target var pkg typesupport)
  if(NOT TARGET ${pkg})
    message(FATAL_ERROR "rosidl_get_typesupport_target: no interfaces generated for '${pkg}'")
  endif()
  set(${var} ${pkg}::${pkg} PARENT_SCOPE)
endfunction()

# rosidl_target_interfaces(<target> <pkg> <typesupport>): the older spelling.
function(rosidl_target_interfaces target pkg typesupport)
  rosidl_get_typesupport_target(lib ${pkg} ${typesupport})
  target_link_libraries(${target} ${lib})
endfunction()
