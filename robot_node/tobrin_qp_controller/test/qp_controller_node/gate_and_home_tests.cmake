foreach(name absolute_input go_home home_recovery)
  tobrin_add_gtest(qp_controller_${name}_process_test
    SOURCES ${name}_process_test.cpp
    LIBS qp_controller_peers tobrin_test_support tobrin_msgs::tobrin_msgs std_srvs::std_srvs
      nlohmann_json::nlohmann_json
    TIMEOUT 180)
  target_compile_definitions(qp_controller_${name}_process_test PRIVATE
    TARNWELL_PATH="$<TARGET_FILE:tarnwell>"
    QP_CONFIG_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../../config"
    QP_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    DESCRIPTION_MJCF="${CMAKE_SOURCE_DIR}/tobrin_description/mjcf")
  add_dependencies(qp_controller_${name}_process_test tarnwell)
endforeach()
