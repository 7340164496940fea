# tobrin_add_package_dirs(<dir>...): adds the listed package folders, relative
# to the current source folder, in the order given. A listed folder joins the
# build once it has a CMakeLists.txt; until then it is reported as skipped.
# So that a typo in the list or in a folder name cannot hide a component,
# configuring fails for
#   - a listed folder that holds sources but no CMakeLists.txt, and
#   - a folder with a CMakeLists.txt, up to three levels down, that is neither
#     listed nor inside a listed folder (build trees are left out).
include_guard(GLOBAL)

function(tobrin_add_package_dirs)
  set(root "${CMAKE_CURRENT_SOURCE_DIR}")
  set(skipped "")
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${root}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
      continue()
    endif()
    if(IS_DIRECTORY "${root}/${dir}")
      file(GLOB_RECURSE sources RELATIVE "${root}/${dir}"
        "${root}/${dir}/*.c" "${root}/${dir}/*.cc" "${root}/${dir}/*.cpp" "${root}/${dir}/*.h"
        "${root}/${dir}/*.hpp" "${root}/${dir}/*.cmake" "${root}/${dir}/*.msg"
        "${root}/${dir}/*.srv" "${root}/${dir}/*.action" "${root}/${dir}/*.py")
      if(sources)
        list(GET sources 0 first)
        message(FATAL_ERROR
          "Package folder ${dir} holds sources (${first}) but no CMakeLists.txt")
      endif()
    endif()
    list(APPEND skipped ${dir})
  endforeach()

  file(GLOB found RELATIVE "${root}"
    "${root}/*/CMakeLists.txt" "${root}/*/*/CMakeLists.txt" "${root}/*/*/*/CMakeLists.txt")
  foreach(file IN LISTS found)
    get_filename_component(dir "${file}" DIRECTORY)
    string(REGEX REPLACE "/.*" "" top "${dir}")
    if(top MATCHES "^\\." OR EXISTS "${root}/${top}/CMakeCache.txt")
      continue()  # hidden folders and build trees
    endif()
    set(covered FALSE)
    foreach(listed IN LISTS ARGN)
      string(FIND "${dir}/" "${listed}/" at)
      if(at EQUAL 0)
        set(covered TRUE)
        break()
      endif()
    endforeach()
    if(NOT covered)
      message(FATAL_ERROR
        "Folder ${dir} has a CMakeLists.txt but is not a listed package folder")
    endif()
  endforeach()

  if(skipped)
    list(JOIN skipped ", " text)
    message(STATUS "Listed package folders without a CMakeLists.txt, skipped: ${text}")
  endif()
endfunction()
