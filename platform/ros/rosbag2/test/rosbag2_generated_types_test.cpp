// Bags of the generated interface types: typed writes and reads, and the
// schema text that a generic (type-erased) write finds in the installed .msg
// files equals the generated definition text, so both kinds of recording
// store the same schema.
#include <gtest/gtest.h>

#include <string>

#include "bag_test_support.hpp"
#include "validator_runner.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/message_definitions.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/float32.hpp"

using bag_test::ScratchDir;

TEST(BagGeneratedTypes, InstalledDefinitionsEqualGeneratedOnes)
{
  // Before any typed write registers its text.
  for (const auto & [type, generated] :
       {std::pair<std::string, std::string>{
          "sensor_msgs/msg/JointState",
          rosidl_runtime_cpp::MessageTypeSupport<sensor_msgs::msg::JointState>::definition()},
        {"std_msgs/msg/Float32",
         rosidl_runtime_cpp::MessageTypeSupport<std_msgs::msg::Float32>::definition()}}) {
    EXPECT_EQ(rosbag2_storage::find_message_definition(type), generated) << type;
  }
}

TEST(BagGeneratedTypes, TypedRoundTrip)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  {
    rosbag2_cpp::Writer writer;
    writer.open(uri);
    for (int i = 0; i < 20; ++i) {
      sensor_msgs::msg::JointState js;
      js.name = {"Joint1_L", "Joint2_L"};
      js.position = {0.1 * i, -0.1 * i};
      writer.write(js, "/hand_left/joint_commands", 100 + i);
      std_msgs::msg::Float32 f;
      f.data = 0.5f * static_cast<float>(i);
      writer.write(f, "/control/gripperValueL", 100 + i);
    }
    writer.close();
  }
  rosbag2_cpp::Reader reader;
  reader.open(uri);
  const auto topics = reader.get_all_topics_and_types();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].type, "sensor_msgs/msg/JointState");
  EXPECT_EQ(topics[1].type, "std_msgs/msg/Float32");
  reader.set_filter({{"/control/gripperValueL"}});
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(reader.has_next());
    EXPECT_EQ(reader.read_next<std_msgs::msg::Float32>().data, 0.5f * static_cast<float>(i));
  }
  EXPECT_FALSE(reader.has_next());
  reader.close();

  // The reference decoder reads the nested type (Header, Time) from the schema.
  nlohmann::json report;
  std::string errors;
  ASSERT_TRUE(bag_test::run_validator(dir / "bag/bag_0.mcap", dir / "err.txt", report, errors))
    << errors;
  ASSERT_EQ(report["decoded"]["/hand_left/joint_commands"].size(), 3u);
  const auto & js = report["decoded"]["/hand_left/joint_commands"][2];
  EXPECT_EQ(js["name"], nlohmann::json::array({"Joint1_L", "Joint2_L"}));
  EXPECT_EQ(js["position"], nlohmann::json::array({0.2, -0.2}));
  EXPECT_EQ(js["header"]["frame_id"], "");
  EXPECT_EQ(report["decoded"]["/control/gripperValueL"][1]["data"], 0.5);
}
