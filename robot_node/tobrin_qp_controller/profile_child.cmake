# profile_child: runs a profile reader script under /usr/bin/python3 with a
# deadline, an output cap and a clean environment; shared by the programs
# that read the installed robot profile.
tobrin_add_library(tobrin_qp_controller profile_child SHARED src/profile_child/profile_child.cpp)
target_link_libraries(profile_child PRIVATE ament_index_cpp::ament_index_cpp)
target_compile_options(profile_child PRIVATE -Wall -Wextra)

tobrin_add_gtest(profile_child_test
  SOURCES test/profile_child/profile_child_test.cpp
  LIBS profile_child
  TIMEOUT 90)
