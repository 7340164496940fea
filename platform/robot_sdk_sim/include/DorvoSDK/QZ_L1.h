/* Dorvo robot controller SDK, level-1 C interface.
 *
 * Every function has a plain, unmangled name beginning QZ_L1_. Unless a
 * function says otherwise it returns 0 on success and a non-zero QZ_ERR_ code
 * otherwise. Angles are degrees, the lift is in millimetres, time-outs are
 * milliseconds. The feedback records below are owned by the SDK and rewritten
 * in place by its controller thread. */
#ifndef DORVO_SDK_QZ_L1_H
#define DORVO_SDK_QZ_L1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version codes hold major, minor and patch in bits 16-23, 8-15 and 0-7. */
#define QZ_SDK_VERSION_MAJOR 4
#define QZ_SDK_VERSION_MINOR 7
#define QZ_SDK_VERSION_PATCH 1
#define QZ_VERSION_CODE(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
#define QZ_SDK_VERSION \
  QZ_VERSION_CODE(QZ_SDK_VERSION_MAJOR, QZ_SDK_VERSION_MINOR, QZ_SDK_VERSION_PATCH)

/* Robot identity codes reported by QZ_L1_Fbk_GetRobotType. */
#define QZ_ROBOT_TYPE_ZUN 1
#define QZ_ROBOT_TYPE_BRENLO 2
#define QZ_ROBOT_TYPE_PELK 3

/* Controllable objects. */
typedef enum QZObjType
{
  QZ_OBJ_LEFT_ARM = 0,
  QZ_OBJ_RIGHT_ARM = 1,
  QZ_OBJ_HEAD = 2,
  QZ_OBJ_BODY = 3,
  QZ_OBJ_LIFT = 4
} QZObjType;
#define QZ_OBJ_COUNT 5

/* Object states as read back by QZ_L1_Fbk_CurrentState and in StateCtr. */
#define QZ_STATE_IDLE 0
#define QZ_STATE_POSITION 1
#define QZ_STATE_JOINT_IMPEDANCE 2
#define QZ_STATE_COLLABORATIVE_RELEASE 3 /* a switch target; read back as joint impedance */
#define QZ_STATE_PD 11
#define QZ_STATE_FAULT 100  /* servo or controller fault; QZ_L1_State_ResetError clears it */
#define QZ_STATE_LOCKED 200 /* the controller refuses every command of this object */

/* Failure codes. QZ_L1_System_Link and QZ_L1_Fbk_GetSystemMsg report
 * failures as negative values; every other function as a positive code. */
#define QZ_OK 0
#define QZ_ERR_NOT_LINKED 1
#define QZ_ERR_INVALID_ARGUMENT 2
#define QZ_ERR_TIMEOUT 3
#define QZ_ERR_REFUSED 4
#define QZ_ERR_WRONG_STATE 5
#define QZ_ERR_FAULT 6
#define QZ_ERR_LINK_FAILED (-1)

/* Time-outs the controller expects for state changes and error resets. */
#define QZ_SWITCH_TIMEOUT_MS 2000
#define QZ_RESET_TIMEOUT_MS 1000

#define QZ_ARM_JOINTS 7
#define QZ_HEAD_JOINTS 3
#define QZ_BODY_JOINTS 6
#define QZ_LIFT_JOINTS 2
#define QZ_GAIN_COUNT 7   /* K and D arrays; the body uses six and a trailing 0 */
#define QZ_TOOL_VALUES 10 /* mass, centre of mass, inertia */
#define QZ_SERVO_CODES 7  /* QZ_L1_State_GetServoErrorCode always writes seven */
#define QZ_SYSTEM_MSG_SIZE 1024
#define QZ_TERMINAL_PACKET_SIZE 64
#define QZ_TERMINAL_CHANNELS 2

/* Frame serial value while the controller rewrites the records. A reader
 * copies a record and accepts the copy only when the serial it saw before and
 * after the copy is the same and is not this value. */
#define QZ_FRAME_SERIAL_UPDATING INT32_MIN

/* State block of one object (8 bytes). */
typedef struct StateCtr
{
  uint16_t current_state;
  uint16_t commanded_state;
  uint32_t state_error; /* 0 = no error */
} StateCtr;

/* One arm's part of the real-time record (344 bytes). */
typedef struct QZArmRT
{
  StateCtr state; /* +0 */
  uint8_t reserved0[28];
  float cmd_pos[7]; /* +36  last accepted position command, degrees */
  uint8_t reserved1[64];
  float pos[7];          /* +128 measured positions, degrees */
  float vel[7];          /* +156 measured velocities, degrees per second */
  float ctrl_cmd_pos[7]; /* +184 setpoint of the controller's interpolator, degrees */
  float eff[7];          /* +212 joint efforts, Nm */
  uint8_t reserved2[104];
} QZArmRT;

/* Real-time record, QZ_L1_Fbk_GetRT. Both records are rewritten together,
 * one frame at a time, under frame_serial. */
typedef struct QZ_L1_RTFeedback
{
  int32_t frame_serial; /* 0    advances with every controller frame */
  float imu_acc[3];     /* 4    base linear acceleration, m/s^2 */
  float imu_gyro[3];    /* 16   base angular velocity, degrees per second */
  uint8_t reserved0[52];
  StateCtr head_state;   /* 80 */
  float head_cmd_pos[3]; /* 88   degrees */
  uint8_t reserved1[4];
  float head_pos[3];   /* 104  degrees */
  QZArmRT left_arm;    /* 116 */
  QZArmRT right_arm;   /* 460 */
  StateCtr body_state; /* 804 */
  uint8_t reserved2[4];
  float body_cmd_pos[6]; /* 816  degrees */
  uint8_t reserved3[8];
  float body_pos[6]; /* 848  degrees */
  float body_vel[6]; /* 872  degrees per second */
  float body_eff[6]; /* 896  Nm */
  uint8_t reserved4[24];
  StateCtr lift_state;   /* 944 */
  float lift_cmd_pos[2]; /* 952  millimetres */
  uint8_t reserved5[4];
  float lift_pos[2]; /* 964  millimetres */
  uint8_t reserved6[52];
} QZ_L1_RTFeedback; /* 1024 bytes */

/* One arm's part of the status record (9 bytes). */
typedef struct QZArmSG
{
  int8_t temperature[7]; /* +0   joint temperatures, degrees Celsius */
  uint8_t reserved0;
  uint8_t stopped; /* +8   1 = every joint of the arm at rest */
} QZArmSG;

/* Status record, QZ_L1_Fbk_GetSG. */
typedef struct QZ_L1_SGFeedback
{
  uint8_t reserved0[44];
  uint8_t head_temperature_be
    [2]; /* 44  head joints 1 and 2 temperatures as one 16-bit word, most significant byte first */
  uint8_t head_temperature_3; /* 46  head joint 3 temperature */
  uint8_t reserved1[341];
  QZArmSG left_arm; /* 388 */
  uint8_t reserved2[343];
  QZArmSG right_arm; /* 740 */
  uint8_t reserved3[119];
  int8_t body_temperature[6]; /* 868 */
  uint8_t reserved4[150];
} QZ_L1_SGFeedback; /* 1024 bytes */

/* ---- system ---- */
int QZ_L1_System_GetSDKVersion(void);
/* Returns the link latency in milliseconds, or a negative code. */
int QZ_L1_System_Link(uint8_t ip0, uint8_t ip1, uint8_t ip2, uint8_t ip3, int flags);
/* 1 = linked, 0 = not linked (also once an unlink took effect), 2 = link lost. */
int QZ_L1_System_GetLinkState(void);
int QZ_L1_System_Unlink(void);
int QZ_L1_System_GetControllerVersion(void);

/* ---- configuration ---- */
int QZ_L1_Config_SetPDCmdCycleTime(int cycle_time_ms);

/* ---- feedback ---- */
int QZ_L1_Fbk_GetRobotType(void);
/* Latest records, or null when there are none (not linked). */
const QZ_L1_RTFeedback * QZ_L1_Fbk_GetRT(void);
const QZ_L1_SGFeedback * QZ_L1_Fbk_GetSG(void);
int QZ_L1_Fbk_CurrentState(QZObjType obj);
/* > 0: that many bytes of text written (terminated), 0: no message, < 0: error. */
int QZ_L1_Fbk_GetSystemMsg(char * buffer, int size);

/* ---- runtime ---- */
int QZ_L1_Runtime_SetJointKD(
  int ctrl, QZObjType arm, const double k[QZ_GAIN_COUNT], const double d[QZ_GAIN_COUNT]);
int QZ_L1_Runtime_SetPD(
  int ctrl, QZObjType obj, const double k[QZ_GAIN_COUNT], const double d[QZ_GAIN_COUNT]);
/* Ratios in percent, 1 to 100. */
int QZ_L1_Runtime_SetSpeedRatio(int ctrl, QZObjType obj, int speed_ratio, int accel_ratio);
int QZ_L1_Runtime_SetToolD(int ctrl, QZObjType arm, const double tool[QZ_TOOL_VALUES]);
int QZ_L1_Runtime_SetToolKD(
  int ctrl, QZObjType arm, const double k[6], const double tool[QZ_TOOL_VALUES]);
/* Positions in degrees (lift: millimetres): 7 per arm, 2 for the head
 * (second joint, then first), up to 6 for the body, 2 for the lift. Accepted
 * only in position, joint impedance or PD state. */
int QZ_L1_Runtime_SetJointPosCmd(int ctrl, QZObjType obj, const double * positions);
int QZ_L1_Runtime_SetJointPosPDCmd(int ctrl, QZObjType obj, const double * positions);

/* ---- state ---- */
/* Each switch blocks until the object reached the state or timeout_ms passed. */
int QZ_L1_State_SwitchToIdle(QZObjType obj, int timeout_ms);
int QZ_L1_State_SwitchToCollaborativeRelease(QZObjType obj, int timeout_ms);
int QZ_L1_State_SwitchToPositionMode(
  QZObjType obj, int timeout_ms, int speed_ratio, int accel_ratio);
int QZ_L1_State_SwitchToPDMode(
  QZObjType obj, int timeout_ms, const double k[QZ_GAIN_COUNT], const double d[QZ_GAIN_COUNT],
  int speed_ratio, int accel_ratio);
int QZ_L1_State_SwitchToImpJointMode(
  QZObjType obj, int timeout_ms, const double k[QZ_GAIN_COUNT], const double d[QZ_GAIN_COUNT],
  int speed_ratio, int accel_ratio);
int QZ_L1_State_ResetError(QZObjType obj, int timeout_ms, uint32_t * system_error);
int QZ_L1_State_GetServoErrorCode(QZObjType obj, uint32_t codes[QZ_SERVO_CODES]);

/* ---- terminal channels (the controller's two device CAN buses) ----
 * A packet is the 32-bit CAN id in host byte order followed by the data. */
int QZ_L1_Terminal_SetData(
  int channel, int direction, int flags, const uint8_t * bytes, int count, int * status);
/* count: packets wanted (1). Returns the number of bytes written into buffer
 * (at most QZ_TERMINAL_PACKET_SIZE), 0 when the channel has nothing. */
int QZ_L1_Terminal_GetData(int channel, int flags, int * count, uint8_t * buffer, int * status);

#ifdef __cplusplus
}
#endif

#endif /* DORVO_SDK_QZ_L1_H */
