// Checks our CDR output and definition texts with an independent
// implementation: every sample that a dump program prints is read with
// @foxglove/rosmsg2-serialization from the definition text parsed by
// @foxglove/rosmsg, written back, and must come out byte for byte the same.
// Usage: node foxglove_check.js <program> <arguments that make it dump>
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

const lines = execFileSync(process.argv[2], process.argv.slice(3), { encoding: 'utf8', maxBuffer: 1 << 28 })
  .split('\n').filter((l) => l.length > 0);
let failures = 0;
let checked = 0;
for (const line of lines) {
  const entry = JSON.parse(line);
  const fail = (what) => {
    failures += 1;
    console.log(`FAIL ${entry.type}: ${what}`);
  };
  // The npm parser refuses an empty default of a numeric array ("uint8[] a []"),
  // which ROS 2 accepts; defaults do not change the wire, so drop those.
  const definition = entry.definition.replace(/^(\S+\[[^\]]*\]\s+\w+)\s+\[\s*\]/gm, '$1');
  let defs;
  try {
    defs = parse(definition, { ros2: true });
  } catch (e) {
    fail('definition does not parse: ' + e.message);
    continue;
  }
  let reader, writer;
  try {
    reader = new MessageReader(defs);
    writer = new MessageWriter(defs);
  } catch (e) {
    // A definition without fields (only constants, or nothing) is outside
    // what that library reads; on the wire it is the one placeholder byte.
    if (!entry.placeholder) {
      fail('definition refused: ' + e.message);
      continue;
    }
  }
  entry.samples.forEach((hex, i) => {
    checked += 1;
    if (entry.placeholder && hex !== '0001000000') {
      fail(`sample ${i}: message without fields is ${hex}, not 0001000000`);
      return;
    }
    if (!reader) return;
    try {
      const bytes = Buffer.from(hex, 'hex');
      const message = reader.readMessage(bytes);
      const again = Buffer.from(writer.writeMessage(message)).toString('hex');
      if (again !== hex) fail(`sample ${i}: ours ${hex}\n  theirs ${again}`);
    } catch (e) {
      fail(`sample ${i}: ${e.message}`);
    }
  });
}
console.log(`${checked} samples of ${lines.length} types checked, ${failures} failures`);
process.exit(failures === 0 && lines.length > 0 ? 0 : 1);
