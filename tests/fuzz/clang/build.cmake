# Configures and builds the libFuzzer targets with clang in their own folder.
# cmake -DSOURCE=<this folder> -DBINARY=<build folder> -DCLANGXX=<clang++>
#       -DPATHS=<fuzz_paths.cmake of the workspace build> -P build.cmake
foreach(v SOURCE BINARY CLANGXX PATHS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build.cmake needs -D${v}=...")
  endif()
endforeach()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -DCMAKE_CXX_COMPILER=${CLANGXX}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ_PATHS=${PATHS}
  COMMAND_ERROR_IS_FATAL ANY)
set(jobs 8)
if(DEFINED ENV{TOBRIN_FUZZ_JOBS})
  set(jobs $ENV{TOBRIN_FUZZ_JOBS})
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" -j ${jobs} COMMAND_ERROR_IS_FATAL ANY)
