// Encodes the messages of sample_messages.cpp with @foxglove/rosmsg2-serialization
// from the definition texts our headers carry, and compares with our bytes.
// Usage: node foxglove_samples.js <sample_messages program>
'use strict';

const { execFileSync } = require('child_process');

let parse, MessageReader, MessageWriter;
try {
  ({ parse } = require('@foxglove/rosmsg'));
  ({ MessageReader, MessageWriter } = require('@foxglove/rosmsg2-serialization'));
} catch (e) {
  console.log('SKIP: npm validators not installed (scripts/test installs them): ' + e.message);
  process.exit(77);
}

const time = (sec, nanosec) => ({ sec, nanosec });
const header = (frame_id = '', stamp = time(0, 0)) => ({ stamp, frame_id });
const point = (x = 0, y = 0, z = 0) => ({ x, y, z });
const quat = (x = 0, y = 0, z = 0, w = 1) => ({ x, y, z, w });
const pose = (position = point(), orientation = quat()) => ({ position, orientation });
const jointState = (h = header(), name = [], position = [], velocity = [], effort = []) =>
  ({ header: h, name, position, velocity, effort });
const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));

const expected = {
  joint_command_envelope: {
    header: header('base_link', time(1700000000, 123456789)),
    source: 3,
    owner_epoch: '1700000000000000000-17-42',
    selection_revision: 12n,
    sequence: 99n,
    upstream_ik_epoch: 'ik',
    upstream_ik_revision: 4n,
    upstream_verified: true,
    valid_groups: 3,
    left_positions: range(7, (i) => 0.1 * (i + 1)),
    right_positions: range(7, (i) => -0.2 * (i + 1)),
    body_positions: [0, 0, 0, 0, 0, 0.75],
    head_positions: [-0.125, 0, 0],
    authorized_arms: 3,
    arm_rearm_ns: [1000n, 18446744073709551615n],
    arm_sample_ns: [1700000000123456789n, 0n],
    input_sequence: 7n,
  },
  ik_input_envelope: {
    request: {
      header: header('world', time(5, 0)),
      left_hand_pose: pose(point(0.4, 0, 0), quat(0, 0, -0.5, 0.5)),
      right_hand_pose: pose(),
      left_elbow_pose: pose(),
      right_elbow_pose: pose(),
      torso_pose: pose(),
      head_pose: pose(),
      pelvis_pose: pose(),
      left_foot_pose: pose(),
      right_foot_pose: pose(),
      left_knee_pose: pose(),
      right_knee_pose: pose(point(0, 0, -1.25)),
      available: range(11, (i) => i === 0 || i === 10),
      joint_state: jointState(header(), ['a', 'bb'], [1.0, -1.0], [], [3.5]),
    },
    target_semantics: 1,
    source: -2,
    owner_epoch: 'ep',
    selection_revision: 1n,
    sequence: 2n,
    provenance_verified: true,
  },
  eef_command: {
    header: header(),
    session_id: '{"proof":1}',
    joint_source: 1,
    ik_source: 2,
    left: { header: header('base_link'), pose: pose(point(0, 0.3, 0)) },
    right: { header: header(), pose: pose(point(), quat(1, 0, 0, 0)) },
    valid: [true, false],
  },
  vr_controller: {
    header: header(),
    left_hand_pose: pose(),
    right_hand_pose: pose(),
    left_con_axes: [0.5, -0.25],
    left_con_buttons: [],
    right_con_axes: [],
    right_con_buttons: [1, 0, -7],
  },
  joint_temperatures: { header: header(), name: ['j1', 'j2', 'j3'], temperature: [40, -5, 127] },
  get_robot_faults_response: {
    success: true,
    error_code: -9n,
    message: 'two faults',
    faults: [
      { component: 'left_arm', current_state: 3, commanded_state: 4, state_error_code: 4000000000,
        servo_error_codes: [1, 2, 3], has_fault: true },
      { component: 'head', current_state: 0, commanded_state: 0, state_error_code: 0,
        servo_error_codes: [], has_fault: false },
    ],
  },
  move_state: {
    header: header(),
    speed: { linear: point(), angular: point(0, 0, 0.3) },
    odometry: pose(point(2.0, 0, 0), quat(0, 0, 0, 1.57)),
    is_soft_auto: true,
    is_hard_auto: false,
    is_joystick_on: false,
    is_handle_on: false,
    is_parking_mode: true,
    is_avoid: false,
    avoid_points: [point(), point(-0.5, 0, 0)],
  },
};

const lines = execFileSync(process.argv[2], { encoding: 'utf8' }).split('\n').filter((l) => l);
let failures = 0;
const seen = new Set();
for (const line of lines) {
  const entry = JSON.parse(line);
  seen.add(entry.sample);
  const want = expected[entry.sample];
  if (!want) {
    console.log(`FAIL ${entry.sample}: no expected value here`);
    failures += 1;
    continue;
  }
  const defs = parse(entry.definition, { ros2: true });
  const theirs = Buffer.from(new MessageWriter(defs).writeMessage(want)).toString('hex');
  if (theirs !== entry.cdr) {
    console.log(`FAIL ${entry.sample} (${entry.type}):\n  ours   ${entry.cdr}\n  theirs ${theirs}`);
    failures += 1;
  }
  // Their reader must also accept our bytes whole.
  new MessageReader(defs).readMessage(Buffer.from(entry.cdr, 'hex'));
}
for (const name of Object.keys(expected)) {
  if (!seen.has(name)) {
    console.log(`FAIL ${name}: not printed by the sample program`);
    failures += 1;
  }
}
console.log(`${lines.length} samples, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
