# program_parameters: the one table of a program's parameters that its node
# declares from and its --help prints; shared by every program.
tobrin_add_library(tobrin_qp_controller program_parameters SHARED
  src/program_parameters/parameter_table.cpp)
target_link_libraries(program_parameters PUBLIC rclcpp::rclcpp)
target_compile_options(program_parameters PRIVATE -Wall -Wextra -Wpedantic)

tobrin_add_gtest(program_parameters_test
  SOURCES test/program_parameters/parameter_table_test.cpp
  LIBS program_parameters
  TIMEOUT 60)
