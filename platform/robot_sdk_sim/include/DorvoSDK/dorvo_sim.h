/* Control surface of the simulated Dorvo controller behind libDorvoSDK.so.
 *
 * Not part of the vendor SDK: tests and launch files use it to configure the
 * simulated robot and to inject faults. The same settings can be given as a
 * file named by DORVO_SIM_CONFIG ("key = value" lines, '#' comments; the file
 * is read again when it changes) and as environment variables
 * DORVO_SIM_<KEY> (key upper-cased, '.' as '_'), which win over the file.
 *
 * Keys (defaults in brackets):
 *   profile                 robot profile id or robot type; sets robot_type [zun]
 *   robot_type              identity code reported by the controller [from profile]
 *   sdk_version             "4.7.1" or a version code [4.7.1]
 *   controller_version      "4.7.1" or a version code [4.7.1]
 *   link_latency_ms         result of a successful link [1]
 *   link_fail               1: QZ_L1_System_Link returns link_fail_code [0]
 *   link_fail_code          [-1]
 *   link_lost               1: the link state reads 2 (lost) [0]
 *   unlink_unconfirmed      1: the link state stays 1 after an unlink [0]
 *   null_rt, null_sg        1: the record getter returns null [0]
 *   frozen_serial           1: the controller stops rewriting the records [0]
 *   tick_ms                 controller frame period [2]
 *   switch_latency_ms       time a state switch takes [50]
 *   refuse_switch           objects ("0,1" or "all") whose switches fail [none]
 *   refuse_switch_code      [4 = QZ_ERR_REFUSED]
 *   refuse_commands         1: position commands return QZ_ERR_REFUSED [0]
 *   refuse_config           1: cycle time, gains and ratios are refused [0]
 *   servo_fault             "obj[:servo[:code]]" list; the object enters state 100 [none]
 *   locked                  objects held in state 200 [none]
 *   reset_fails             1: QZ_L1_State_ResetError fails [0]
 *   servo_query_fails       "obj[:code]" list or "all": the servo error query of each
 *                           fails with its code [3 = QZ_ERR_TIMEOUT] [none]
 *   system_msg              text returned by QZ_L1_Fbk_GetSystemMsg [none]
 *   system_msg_error        negative result of QZ_L1_Fbk_GetSystemMsg [0 = off]
 *   start_pose.<obj>        start positions, degrees (lift mm), comma separated
 *   initial_state.<obj>     state after linking, any state number [0]
 *   max_velocity            joint velocity bound, degrees/s (lift mm/s) [60]
 *   max_acceleration        joint acceleration bound, degrees/s^2 (lift mm/s^2) [240]
 *   temperature             base joint temperature, degrees Celsius [34]
 *   terminal_echo           1: every packet sent on a channel comes back on it [0]
 *   call_log                1: record SDK calls (dorvo_sim_call_log) [1]
 *   call_log_file           also append every recorded call to this file [none]
 *   call_log_stamps         1: each line of that file begins with the call's system
 *                           clock time in ns and a space [0]
 */
#ifndef DORVO_SDK_DORVO_SIM_H
#define DORVO_SDK_DORVO_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Unlinks, forgets every setting, the call log and the terminal queues, and
 * applies the settings of text (same format as the file), then the
 * environment's. Returns 0, or -1 naming the first bad line in the call log. */
int dorvo_sim_configure(const char * text);
/* Changes one setting of the running controller (fault injection). 0 or -1. */
int dorvo_sim_set(const char * key, const char * value);

/* Recorded SDK calls, one per line ("QZ_L1_State_SwitchToIdle(0,2000)=0").
 * The polling reads (records, link state, object state, terminal) are not
 * recorded. Copies at most size-1 bytes and terminates; returns the full length. */
size_t dorvo_sim_call_log(char * buffer, size_t size);
void dorvo_sim_clear_call_log(void);

/* Device side of the terminal channels: queue a packet that the computer will
 * read with QZ_L1_Terminal_GetData, and take the oldest packet the computer
 * sent with QZ_L1_Terminal_SetData (returns its length, 0 when none). */
int dorvo_sim_terminal_inject(int channel, const uint8_t * bytes, int count);
int dorvo_sim_terminal_take(int channel, uint8_t * bytes, int capacity);

/* Frames the controller has produced since it was linked. */
int64_t dorvo_sim_frames(void);

#ifdef __cplusplus
}
#endif

#endif /* DORVO_SDK_DORVO_SIM_H */
