# Workspace helpers: every package lays out a ROS-style prefix, both in the
# build tree (${TOBRIN_BUILD_PREFIX}, so tests and `scripts/run` work without
# installing) and under CMAKE_INSTALL_PREFIX:
#   share/<pkg>/...                                   package data, package.xml, cmake config
#   share/ament_index/resource_index/packages/<pkg>   the package marker
#   lib/<pkg>/<program>                               programs
#   lib/lib<name>.so, include/...                     libraries and headers
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(TOBRIN_BUILD_PREFIX "${CMAKE_BINARY_DIR}/prefix" CACHE INTERNAL "ROS-style prefix inside the build tree")
file(MAKE_DIRECTORY "${TOBRIN_BUILD_PREFIX}/share/ament_index/resource_index/packages"
                    "${TOBRIN_BUILD_PREFIX}/lib")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${TOBRIN_BUILD_PREFIX}/lib")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/archive")
# Programs live in lib/<pkg>/, libraries in lib/.
set(CMAKE_INSTALL_RPATH "$ORIGIN:$ORIGIN/..")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)

# Every target of the workspace, generated interface code included, builds
# with the same warnings; TOBRIN_WERROR turns them into errors (CI, reviews).
option(TOBRIN_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wpedantic)
if(TOBRIN_WERROR)
  add_compile_options(-Werror)
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# tobrin_package(<pkg>): registers the package in the resource index and
# installs its package.xml when the folder has one.
function(tobrin_package pkg)
  file(WRITE "${TOBRIN_BUILD_PREFIX}/share/ament_index/resource_index/packages/${pkg}" "")
  file(MAKE_DIRECTORY "${TOBRIN_BUILD_PREFIX}/share/${pkg}" "${TOBRIN_BUILD_PREFIX}/lib/${pkg}")
  install(FILES "${TOBRIN_BUILD_PREFIX}/share/ament_index/resource_index/packages/${pkg}"
          DESTINATION share/ament_index/resource_index/packages)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/package.xml")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/package.xml"
         "${TOBRIN_BUILD_PREFIX}/share/${pkg}/package.xml" SYMBOLIC)
    install(FILES package.xml DESTINATION share/${pkg})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOBRIN_PACKAGES ${pkg})
endfunction()

# tobrin_install_share(<pkg> DIRECTORY <dir>... | FILES <file>... [DESTINATION <sub>])
# The build prefix links to the sources, so edits show without a rebuild.
function(tobrin_install_share pkg)
  cmake_parse_arguments(ARG "" "DESTINATION" "DIRECTORY;FILES" ${ARGN})
  set(dest "share/${pkg}")
  if(ARG_DESTINATION)
    set(dest "${dest}/${ARG_DESTINATION}")
  endif()
  file(MAKE_DIRECTORY "${TOBRIN_BUILD_PREFIX}/${dest}")
  foreach(item IN LISTS ARG_DIRECTORY ARG_FILES)
    get_filename_component(abs "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(name "${abs}" NAME)
    file(REMOVE_RECURSE "${TOBRIN_BUILD_PREFIX}/${dest}/${name}")
    file(CREATE_LINK "${abs}" "${TOBRIN_BUILD_PREFIX}/${dest}/${name}" SYMBOLIC)
  endforeach()
  if(ARG_DIRECTORY)
    install(DIRECTORY ${ARG_DIRECTORY} DESTINATION ${dest} USE_SOURCE_PERMISSIONS)
  endif()
  if(ARG_FILES)
    install(FILES ${ARG_FILES} DESTINATION ${dest})
  endif()
endfunction()

# tobrin_add_executable(<pkg> <name> <sources>...): a program in lib/<pkg>/.
function(tobrin_add_executable pkg name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TOBRIN_BUILD_PREFIX}/lib/${pkg}")
  install(TARGETS ${name} RUNTIME DESTINATION lib/${pkg})
endfunction()

# tobrin_add_library(<pkg> <name> [SHARED|STATIC|INTERFACE] <sources>...):
# a library exported as <pkg>::<name>; headers of <dir>/include are public.
function(tobrin_add_library pkg name)
  set(kind SHARED)
  set(srcs ${ARGN})
  list(GET srcs 0 first)
  if(first MATCHES "^(SHARED|STATIC|INTERFACE)$")
    set(kind ${first})
    list(REMOVE_AT srcs 0)
  endif()
  add_library(${name} ${kind} ${srcs})
  add_library(${pkg}::${name} ALIAS ${name})
  set(scope PUBLIC)
  if(kind STREQUAL "INTERFACE")
    set(scope INTERFACE)
  endif()
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_include_directories(${name} ${scope}
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:include>)
    install(DIRECTORY include/ DESTINATION include)
  endif()
  install(TARGETS ${name} EXPORT ${pkg}Targets
          LIBRARY DESTINATION lib ARCHIVE DESTINATION lib RUNTIME DESTINATION bin
          INCLUDES DESTINATION include)
  set_property(GLOBAL APPEND PROPERTY TOBRIN_EXPORTS_${pkg} ${name})
endfunction()

# tobrin_export_package(<pkg> [DEPENDS <pkg or CMake package>...]): writes
# share/<pkg>/cmake/<pkg>Config.cmake so that an outside project's
# find_package(<pkg>) gets the targets <pkg>::<name> and, as ROS packages do,
# <pkg>_LIBRARIES, <pkg>_INCLUDE_DIRS and <pkg>_TARGETS.
function(tobrin_export_package pkg)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_property(targets GLOBAL PROPERTY TOBRIN_EXPORTS_${pkg})
  set(deps "")
  foreach(dep IN LISTS ARG_DEPENDS)
    string(APPEND deps "find_dependency(${dep})\n")
  endforeach()
  set(qualified "")
  foreach(t IN LISTS targets)
    list(APPEND qualified "${pkg}::${t}")
  endforeach()
  set(config "${CMAKE_CURRENT_BINARY_DIR}/${pkg}Config.cmake")
  file(WRITE "${config}"
"include(CMakeFindDependencyMacro)
${deps}")
  if(targets)
    install(EXPORT ${pkg}Targets NAMESPACE ${pkg}:: DESTINATION share/${pkg}/cmake)
    file(APPEND "${config}" "include(\"\${CMAKE_CURRENT_LIST_DIR}/${pkg}Targets.cmake\")\n")
  endif()
  file(APPEND "${config}"
"get_filename_component(${pkg}_PREFIX \"\${CMAKE_CURRENT_LIST_DIR}/../../..\" ABSOLUTE)
set(${pkg}_FOUND TRUE)
set(${pkg}_TARGETS \"${qualified}\")
set(${pkg}_LIBRARIES \"${qualified}\")
set(${pkg}_INCLUDE_DIRS \"\${${pkg}_PREFIX}/include\")
")
  install(FILES "${config}" DESTINATION share/${pkg}/cmake)
endfunction()

# Each test gets its own DDS domain so that tests run in parallel without
# hearing each other, and a bounded time. There are more tests than usable
# domains, so the numbers come round again: tests that share a domain hold
# its lock and never run at the same time (two robot nodes in one domain
# answer each other's clients).
set_property(GLOBAL PROPERTY TOBRIN_NEXT_DOMAIN 1)
function(tobrin_next_domain out)
  get_property(domain GLOBAL PROPERTY TOBRIN_NEXT_DOMAIN)
  math(EXPR next "${domain} % 220 + 1")
  set_property(GLOBAL PROPERTY TOBRIN_NEXT_DOMAIN ${next})
  set(${out} ${domain} PARENT_SCOPE)
endfunction()

# tobrin_add_test(<name> COMMAND <cmd>... [TIMEOUT <s>] [ENVIRONMENT <k=v>...] [LABELS ...])
function(tobrin_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;WORKING_DIRECTORY" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  tobrin_next_domain(domain)
  add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    RESOURCE_LOCK "ros_domain_${domain}"
    ENVIRONMENT "ROS_DOMAIN_ID=${domain};AMENT_PREFIX_PATH=${TOBRIN_BUILD_PREFIX};TOBRIN_BUILD_PREFIX=${TOBRIN_BUILD_PREFIX};TOBRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${TOBRIN_BUILD_PREFIX}/lib/python3/site-packages;${ARG_ENVIRONMENT}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tobrin_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [TIMEOUT <s>] [ENVIRONMENT ...])
function(tobrin_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  set(extra "")
  if(ARG_TIMEOUT)
    set(extra TIMEOUT ${ARG_TIMEOUT})
  endif()
  tobrin_add_test(${name} COMMAND $<TARGET_FILE:${name}> ${extra}
                  ENVIRONMENT ${ARG_ENVIRONMENT} LABELS ${ARG_LABELS})
endfunction()

# setup.bash of the build prefix and of the installed prefix.
configure_file("${CMAKE_CURRENT_LIST_DIR}/templates/setup.bash" "${TOBRIN_BUILD_PREFIX}/setup.bash" COPYONLY)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/templates/setup.bash" DESTINATION .)
