// Link, version and controller checks, profile identities and liveness.
#include <DorvoSDK/QZ_L1.h>
#include <DorvoSDK/dorvo_sim.h>

#include <chrono>
#include <thread>

#include "robot_link_fixture.hpp"
#include "tobrin_ros2_control/link_status.hpp"

namespace robot_link_test
{
namespace
{

using Strings = std::vector<std::string>;

// A version packs major, minor and patch into one byte each: 4 * 65536 + 7 * 256 + 1 = 263937 is
// 4.7.1. A negative number is an SDK error code and is printed as such, not unpacked.
TEST(FormatSdkVersion, Table)
{
  EXPECT_EQ(TobrinRobot::format_sdk_version(263937), "4.7.1");
  EXPECT_EQ(TobrinRobot::format_sdk_version(-3), "error:-3");
  EXPECT_EQ(TobrinRobot::format_sdk_version(0), "0.0.0");
  EXPECT_EQ(TobrinRobot::format_sdk_version(0x0407ff), "4.7.255");
  EXPECT_EQ(TobrinRobot::format_sdk_version(0x050000), "5.0.0");
}

// The parser returns the numbers it found, or an empty list when the text is malformed or a number
// is above 255. It doesn't insist on four of them, so the caller has to check the count.
TEST(ParseIp, Table)
{
  const struct
  {
    const char * text;
    std::vector<int> expected;
  } cases[] = {
    {"192.168.10.2", {192, 168, 10, 2}},
    {"192.168.10.2.", {192, 168, 10, 2}},  // a trailing dot adds no field
    {" 1.+2.3.4", {1, 2, 3, 4}},           // leading space and sign
    {"0.0.0.0", {0, 0, 0, 0}},
    {"10.0.0", {10, 0, 0}},  // three numbers: init refuses them
    {"256.1.1.1", {}},
    {"1..2.3", {}},
    {".1.2.3", {}},
    {"1.2.3.4..", {}},
    {"a.b.c.d", {}},
    {"1.2.3.4 ", {}},
    {"1.2.3.-1", {}},
    {"1.2.3.0x4", {}},
    {"", {}},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(TobrinRobot::parse_ip(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(ControllerIdentity, EqualOnlyWhenAllSevenFieldsAre)
{
  const ControllerIdentity a{1, 263937, "1", "4.7.1", "4.7.1", "zun_kv9s_696_legacy", kDigest};
  ControllerIdentity b = a;
  EXPECT_TRUE(a == b);
  // This works as a change only while kDigest doesn't end in 0.
  b.model_digest.back() = '0';
  EXPECT_FALSE(a == b);
  // Starting again from a copy leaves the version as the one difference, so the second comparison
  // doesn't pass because of the altered digest.
  b = a;
  b.controller_version = 263938;
  EXPECT_TRUE(a != b);
}

// ---- profile identity ----

TEST_F(RobotLinkTest, ProfileIdentityTable)
{
  // The identity of a refused row is a filler and isn't compared. Ids must match in case, and the
  // v2 Pelk type accepts two ids, its own and the v3_750 one.
  const struct
  {
    const char * robot_type;
    const char * profile_id;
    bool accepted;
    int identity;
  } cases[] = {
    {"zun", "zun_kv9s_696_legacy", true, 1},
    {"zun", "zun_kv5s_615_user", true, 1},
    {"zun", "zun_kv9s_lite_750_kv9litestand", true, 1},
    {"zun", "zun_kv9s_696", false, 0},
    {"zun", "Dorvo_brenlo_v1", false, 0},
    {"Dorvo_Brenlo_v1", "Dorvo_brenlo_v1", true, 2},
    {"Dorvo_Brenlo_v4_809", "Dorvo_brenlo_v4_809", true, 2},
    {"Dorvo_Brenlo_v1", "Dorvo_Brenlo_v1", false, 0},  // the id needs the lower-case letter
    {"Dorvo_Pelk_v3_680", "Dorvo_pelk_v3_680", true, 3},
    {"Dorvo_Pelk_v3_680", "Dorvo_pelk_v3_750", false, 0},
    {"Dorvo_Pelk_v2", "Dorvo_pelk_v3_750", true, 3},
    {"Dorvo_Pelk_v2", "Dorvo_pelk_v2", true, 3},
    {"Dorvo_Pelk_v9", "Dorvo_pelk_v9", false, 0},
  };
  for (const auto & c : cases) {
    // A new link for each row keeps the status and identity of one row from showing up in the
    // next.
    TobrinRobot link;
    EXPECT_EQ(link.ConfigureProfile(c.robot_type, c.profile_id, kDigest, false, false), c.accepted)
      << c.robot_type << " " << c.profile_id;
    EXPECT_EQ(link.last_status, c.accepted ? "" : link_status::kProfileInvalid) << c.profile_id;
    if (c.accepted) {
      EXPECT_EQ(link.SdkRobotIdentity(), c.identity) << c.profile_id;
      EXPECT_EQ(link.zun_family, std::string(c.robot_type) == "zun");
    }
  }
}

TEST_F(RobotLinkTest, ProfileDigestAndInterferenceRefused)
{
  std::string upper(kDigest);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (auto & ch : upper) { ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); }
  const std::string digest(kDigest);
  // Four ways to miss the expected form: upper-case letters, one character short, one too many,
  // and empty.
  for (const std::string & bad : {upper, digest.substr(1), digest + "0", std::string()}) {
    EXPECT_FALSE(robot->ConfigureProfile("zun", "zun_kv9s_696_legacy", bad, false, false)) << bad;
    EXPECT_EQ(robot->last_status, link_status::kProfileInvalid);
  }
  // The profile and digest are the ones accepted elsewhere, so the fourth argument alone causes
  // this refusal and its separate status.
  EXPECT_FALSE(robot->ConfigureProfile("zun", "zun_kv9s_696_legacy", kDigest, true, false));
  EXPECT_EQ(robot->last_status, link_status::kInterferenceUnsupported);
  // a refused profile leaves the link unconfigured
  EXPECT_FALSE(robot->init("10.0.0.2", 5));
  // The refused init leaves the status alone, so the reason for the profile's refusal can still be
  // read.
  EXPECT_EQ(robot->last_status, link_status::kInterferenceUnsupported);
}

TEST_F(RobotLinkTest, ZunProfileDrivesArmsOnlyAtThirtyPercent)
{
  EXPECT_EQ(robot->ArmSpeedRatio(), 100);
  configure_zun();
  // Asking for the four groups doesn't override the profile: the request is cut down to the arms.
  // The speed ratio drops from its default of 100 to 30 on configuring.
  robot->SetActiveComponents(true, true, true, true);
  EXPECT_EQ(robot->ActiveComponents(), (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(robot->ArmSpeedRatio(), 30);
  EXPECT_EQ(robot->ArmAccelRatio(), 30);
}

TEST_F(RobotLinkTest, ProfileCannotChangeUnderALiveLink)
{
  link_zun();
  // Here the refusal leaves last_status empty, unlike an invalid profile on an unlinked robot,
  // which sets it. The caller has just the return value to go by.
  EXPECT_FALSE(robot->ConfigureProfile("Dorvo_Pelk_v2", "Dorvo_pelk_v2", kDigest, false, false));
  EXPECT_TRUE(robot->zun_family);
  EXPECT_EQ(robot->last_status, "");
}

// ---- connect sequence ----

TEST_F(RobotLinkTest, InitRefusedBeforeProfileAndWhileLinked)
{
  // The marker tells an untouched status from one that init reset or rewrote. Both early refusals
  // must leave it in place, and the first must not reach the SDK at all.
  robot->last_status = "MARK";
  EXPECT_FALSE(robot->init("10.0.0.2", 5));
  EXPECT_EQ(robot->last_status, "MARK");
  EXPECT_TRUE(sdk_calls().empty());
  link_zun();
  robot->last_status = "MARK";
  EXPECT_FALSE(robot->init("10.0.0.2", 5));
  EXPECT_EQ(robot->last_status, "MARK");
  EXPECT_TRUE(robot->is_connected());
}

// Every last-status code of the connect sequence against the controller that
// causes it.
TEST_F(RobotLinkTest, InitLastStatusTable)
{
  // The version rows sit on the edges. For Pelk, controllers 4.7.0 to 4.7.255 pass while 4.6.255
  // and 4.8.0 fail; the SDK itself is held tighter, as 4.7.0 is refused there. 16777216 is one
  // more than three bytes can hold. Zun accepts controller 5.0.0 and another robot type, so
  // neither of those checks applies to it.
  const struct
  {
    const char * sim;
    bool zun;
    bool ff_mode;
    const char * ip;
    bool linked_after;
    const char * status;
  } cases[] = {
    {"sdk_version = 4.7.0", false, false, "10.0.0.2", false, link_status::kSdkVersionMismatch},
    {"sdk_version = 4.8.1", true, false, "10.0.0.2", false, link_status::kSdkVersionMismatch},
    {"", false, false, "10.0.0", false, link_status::kRobotIpInvalid},
    {"", false, false, "10.0.0.256", false, link_status::kRobotIpInvalid},
    {"link_fail = 1", false, false, "10.0.0.2", false, link_status::kSdkLinkFailed},
    {"controller_version = 0", false, false, "10.0.0.2", false,
     link_status::kControllerVersionInvalid},
    {"controller_version = 16777216", true, false, "10.0.0.2", false,
     link_status::kControllerVersionInvalid},
    {"robot_type = 2", false, false, "10.0.0.2", false, link_status::kControllerFamilyMismatch},
    {"controller_version = 4.8.0", false, false, "10.0.0.2", false,
     link_status::kControllerVersionMismatch},
    {"controller_version = 4.6.255", false, false, "10.0.0.2", false,
     link_status::kControllerVersionMismatch},
    {"refuse_config = 1", false, false, "10.0.0.2", false, link_status::kSdkConfigurationFailed},
    {"refuse_config = 1", true, true, "10.0.0.2", false, link_status::kSdkConfigurationFailed},
    // admitted
    {"controller_version = 4.7.0", false, false, "10.0.0.2", true, ""},
    {"controller_version = 4.7.255", false, false, "10.0.0.2", true, ""},
    {"link_latency_ms = 0", false, false, "10.0.0.2.", true, ""},
    {"controller_version = 5.0.0\nrobot_type = 3", true, false, "10.0.0.2", true, ""},
    {"refuse_config = 1", true, false, "10.0.0.2", true, ""},  // nothing is sent without ff_mode
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.sim);
    // An admitted row leaves its robot linked, and a linked robot refuses both a new profile and a
    // new init, so each row needs its own.
    robot = std::make_unique<TobrinRobot>();
    robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
    // The row's settings follow the profile line. The robot_type row for Pelk thus changes what
    // the simulated controller reports while the robot keeps its Pelk profile.
    configure_sim(std::string(c.zun ? "profile = zun\n" : "profile = Dorvo_pelk_v3_680\n") + c.sim);
    if (c.zun) {
      configure_zun(c.ff_mode);
    } else {
      configure_pelk();
    }
    EXPECT_EQ(robot->init(c.ip, 10), c.linked_after);
    EXPECT_EQ(robot->last_status, c.status);
    EXPECT_EQ(robot->controller_verified, c.linked_after);
    EXPECT_EQ(robot->is_connected(), c.linked_after);
    // This asks the SDK and not the robot, so a failed init that merely forgot its link without
    // closing it would be caught.
    EXPECT_EQ(QZ_L1_System_GetLinkState(), c.linked_after ? 1 : 0);  // a failed check unlinks
  }
}

TEST_F(RobotLinkTest, InitCallOrderPerFamily)
{
  configure_sim("profile = Dorvo_pelk_v3_680");
  configure_pelk();
  // Calls logged while configuring are dropped, so the list below holds what init itself sends.
  clear_sdk_calls();
  ASSERT_TRUE(robot->init("10.0.0.2", 10));
  // The SDK version is checked before linking, and the controller's version and type before any
  // setting is sent, so an unsuitable controller receives no gains. Both arms get the same gains,
  // and the cycle time is the second argument of init.
  EXPECT_EQ(
    sdk_calls(), (Strings{
                   "QZ_L1_System_GetSDKVersion()",
                   "QZ_L1_System_Link(10,0,0,2,0)",
                   "QZ_L1_System_GetControllerVersion()",
                   "QZ_L1_Fbk_GetRobotType()",
                   "QZ_L1_Runtime_SetJointKD(1,0,[5,3,2,3,2,1,1],[0.4,0.3,0.2,0.3,0.2,0.1,0.1])",
                   "QZ_L1_Runtime_SetJointKD(1,1,[5,3,2,3,2,1,1],[0.4,0.3,0.2,0.3,0.2,0.1,0.1])",
                   "QZ_L1_Config_SetPDCmdCycleTime(10)",
                 }));
  EXPECT_EQ(robot->GetControllerVersion(), 263937);
  EXPECT_EQ(robot->GetSDKVersion(), 263937);

  robot = std::make_unique<TobrinRobot>();
  robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
  configure_sim("profile = zun");
  configure_zun(true);
  clear_sdk_calls();
  ASSERT_TRUE(robot->init("10.0.0.2", 5));
  // With ff_mode a zun robot gets the cycle time but no joint gains, so the runtime calls stay
  // empty.
  EXPECT_EQ(sdk_calls("QZ_L1_Config"), (Strings{"QZ_L1_Config_SetPDCmdCycleTime(5)"}));
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

TEST_F(RobotLinkTest, ZunAdmissionClearsAnEarlierFailure)
{
  configure_sim("profile = zun\nlink_fail = 1");
  configure_zun();
  EXPECT_FALSE(robot->init("10.0.0.2", 5));
  EXPECT_EQ(robot->last_status, link_status::kSdkLinkFailed);
  // The same robot is tried again without a new profile: a failed link keeps the configuration,
  // and success wipes the old status.
  ASSERT_EQ(dorvo_sim_set("link_fail", "0"), 0);
  EXPECT_TRUE(robot->init("10.0.0.2", 5));
  EXPECT_EQ(robot->last_status, "");
}

// The real SocketCAN socket cannot open on this host; init still succeeds.
TEST_F(RobotLinkTest, MissingCanInterfacesDoNotFailInit)
{
  robot->SetCanSocketProvider(std::make_shared<SocketCanProvider>());
  // The -1 shows that opening really fails here, so the init that follows is tested with the
  // interface missing.
  EXPECT_EQ(robot->open_can_socket("vcan0"), -1);
  link_zun();
  EXPECT_TRUE(robot->is_connected());
}

// ---- disconnect ----

TEST_F(RobotLinkTest, DisconnectNeverLinkedAndUnconfirmed)
{
  EXPECT_TRUE(robot->disconnect());
  link_pelk("unlink_unconfirmed = 1");
  EXPECT_FALSE(robot->disconnect());
  EXPECT_EQ(robot->last_status, link_status::kDisconnectUnconfirmed);
  // The controller stops counting as verified even though the link may still be up, so calls that
  // need a verified controller are refused from here on.
  EXPECT_FALSE(robot->controller_verified);
  // A single entry shows that the unlink isn't repeated when its confirmation fails to arrive.
  EXPECT_EQ(sdk_calls("QZ_L1_System_Unlink"), (Strings{"QZ_L1_System_Unlink()"}));
  // still linked: a new init is refused
  EXPECT_FALSE(robot->init("10.0.0.2", 10));
}

TEST_F(RobotLinkTest, DisconnectUnlinks)
{
  link_pelk();
  EXPECT_TRUE(robot->disconnect());
  EXPECT_FALSE(robot->is_connected());
  EXPECT_EQ(QZ_L1_System_GetLinkState(), 0);
  EXPECT_TRUE(robot->disconnect());
  // The second disconnect reports success without calling the SDK, so calling it twice does no
  // harm.
  EXPECT_EQ(sdk_calls("QZ_L1_System_Unlink").size(), 1u);
  // relinking after a confirmed unlink is allowed
  EXPECT_TRUE(robot->init("10.0.0.2", 10));
}

// ---- liveness ----

TEST_F(RobotLinkTest, CheckConnectionReasons)
{
  std::string reason;
  EXPECT_FALSE(robot->CheckConnection(&reason));
  EXPECT_EQ(reason, "reason=sdk_not_initialized");
  // The reason is optional, and a null pointer must not be written through.
  EXPECT_FALSE(robot->CheckConnection(nullptr));

  // Linking succeeds without the feedback record, so its absence first comes to light in the
  // liveness check.
  link_zun("null_rt = 1");
  EXPECT_FALSE(robot->CheckConnection(&reason));
  EXPECT_EQ(reason, "reason=zun_rt_missing");
  ASSERT_EQ(dorvo_sim_set("null_rt", "0"), 0);
  EXPECT_TRUE(robot->CheckConnection(&reason));
  ASSERT_EQ(dorvo_sim_set("link_lost", "1"), 0);
  EXPECT_FALSE(robot->CheckConnection(&reason));
  EXPECT_EQ(reason, "reason=sdk_link_unavailable sdk_link_state=2");
  // A lost link also changes is_connected, although disconnect was not called.
  EXPECT_FALSE(robot->is_connected());
}

TEST_F(RobotLinkTest, HundredRepeatedFramesPassTheHundredFirstFails)
{
  link_zun();
  ASSERT_EQ(dorvo_sim_set("frozen_serial", "1"), 0);
  // The serial is taken after freezing, so it is the one the checks below keep seeing.
  const int32_t serial = QZ_L1_Fbk_GetRT()->frame_serial;
  std::string reason;
  ASSERT_TRUE(robot->CheckConnection(&reason));  // first sight of the frozen serial
  // The first check merely stores the serial and isn't a repeat. The loop then uses up the 100
  // tolerated repeats, which makes the next check number 101 and the first to fail.
  for (int repeat = 1; repeat <= 100; ++repeat) {
    ASSERT_TRUE(robot->CheckConnection(&reason)) << "repeat " << repeat;
  }
  EXPECT_FALSE(robot->CheckConnection(&reason));
  EXPECT_EQ(
    reason, "reason=zun_frame_stale frame_serial=" + std::to_string(serial) + " repeated=101");
  // The count stays at 101 however often the check is repeated, so the reason text stays the same
  // while the controller is frozen.
  EXPECT_FALSE(robot->CheckConnection(&reason));
  EXPECT_EQ(
    reason, "reason=zun_frame_stale frame_serial=" + std::to_string(serial) + " repeated=101");

  ASSERT_EQ(dorvo_sim_set("frozen_serial", "0"), 0);
  // The serial moves on with the simulator's own ticks, so the test has to wait for a new one. The
  // deadline turns a simulator that never resumes into a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (QZ_L1_Fbk_GetRT()->frame_serial == serial && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One new serial is enough to recover: the repeat count doesn't carry over.
  EXPECT_TRUE(robot->CheckConnection(&reason));
}

// A frozen controller is no link for the other families either.
TEST_F(RobotLinkTest, OtherFamiliesWatchTheSerialToo)
{
  link_pelk("frozen_serial = 1");
  std::string reason;
  // Starting at 0 gives 101 passing checks, the first sight of the serial plus 100 repeats.
  for (int check = 0; check <= 100; ++check) {
    ASSERT_TRUE(robot->CheckConnection(&reason)) << "check " << check;
  }
  EXPECT_FALSE(robot->CheckConnection(&reason));
  // rfind with position 0 tests for a prefix, which leaves the serial number out of the
  // comparison.
  EXPECT_EQ(reason.rfind("reason=zun_frame_stale", 0), 0u) << reason;
  ASSERT_EQ(dorvo_sim_set("null_rt", "1"), 0);
  EXPECT_FALSE(robot->CheckConnection(&reason));
  // A missing record is reported ahead of the stale serial, and the zun wording is used for this
  // family too.
  EXPECT_EQ(reason, "reason=zun_rt_missing");
}

// When the check after linking fails and the unlink is not confirmed either,
// the caller still learns why init failed.
TEST_F(RobotLinkTest, FailedInitKeepsItsCauseOverAnUnconfirmedUnlink)
{
  // The two causes fail at different steps after linking, one at the type check and one when
  // settings are sent. Both have to clean up with an unlink that goes unconfirmed, whose own
  // status must not replace the cause.
  for (const auto & [sim, status] :
       {std::pair{"robot_type = 2", "CONTROLLER_FAMILY_MISMATCH"},
        std::pair{"refuse_config = 1", "SDK_CONFIGURATION_FAILED"}}) {
    SCOPED_TRACE(sim);
    robot = std::make_unique<TobrinRobot>();
    robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
    configure_sim(std::string("profile = Dorvo_pelk_v3_680\nunlink_unconfirmed = 1\n") + sim);
    configure_pelk();
    EXPECT_FALSE(robot->init("10.0.0.2", 10));
    EXPECT_EQ(robot->last_status, status);
  }
}

}  // namespace
}  // namespace robot_link_test
