'use strict';

// The example fuzzer (examples/fuzzer): from a fixed seed it finds the
// parser's planted out-of-bounds write within a fixed number of inputs,
// reports the input and the faulting address, and the input replays.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { unicorn } = require('./helpers/engine');
const { fuzz, harness, TABLE, SEED_INPUT } = require('../examples/fuzzer/fuzz');

const { ERR, MEM } = unicorn;
const PAST_THE_TABLE = BigInt(TABLE + 64); // the first byte of the unmapped page
const FUZZER = path.join(__dirname, '..', 'examples', 'fuzzer', 'fuzz.js');
// From seed 1 it takes 35,392 inputs here; the bound leaves room should a
// run on a busy machine reach its time limit (such inputs are set aside, so
// the search can take another path).
const MOST_INPUTS = 200_000;
// The checks of known inputs, which all end within microseconds, allow for a
// loaded machine holding a run back past the fuzzer's 10 ms.
const CHECK_LIMIT_US = 10_000_000;

describe('the example fuzzer', () => {
  it('runs the parser as its source says, from the snapshot each time', () => {
    const target = harness({ timeLimitUs: CHECK_LIMIT_US });
    try {
      for (let i = 0; i < 3; i++) assert.deepEqual(target.run(SEED_INPUT), { outcome: 'ok', result: 3 });
      assert.deepEqual(target.run(Buffer.from('TLV2')), { outcome: 'ok', result: -1 });
      assert.deepEqual(target.run(Buffer.from('TLV1S\x09', 'latin1')), { outcome: 'ok', result: -2 });
      // The fill records count once the key allows them; a fill that stays in the table is no bug.
      assert.deepEqual(target.run(Buffer.from('TLV1K\x02OKF\x03\x10\x30\x01', 'latin1')), { outcome: 'ok', result: 2 });
    } finally {
      target.close();
    }
  });

  it(`finds the out-of-bounds write from seed 1 within ${MOST_INPUTS} inputs, and the input replays`, { timeout: 120000 }, () => {
    const found = fuzz({ seed: 1, iterations: MOST_INPUTS });
    assert.equal(found.found, true, `no crash in ${found.iterations} inputs`);
    assert.ok(found.iterations <= MOST_INPUTS);
    const fault = { kind: 'fault', error: ERR.UC_ERR_WRITE_UNMAPPED, address: PAST_THE_TABLE };
    assert.deepEqual(found.reason, fault);
    assert.deepEqual(found.access, { type: MEM.UC_MEM_WRITE_UNMAPPED, address: PAST_THE_TABLE, size: 1 });
    assert.equal(found.message, 'Emulation failed: Invalid memory write (UC_ERR_WRITE_UNMAPPED) (code: 7)');
    // It took the key to get there.
    assert.ok(found.input.includes(Buffer.from('K\x02OK', 'latin1')), found.input.toString('hex'));

    const target = harness({ timeLimitUs: CHECK_LIMIT_US });
    try {
      const again = target.run(found.input);
      assert.equal(again.outcome, 'crash');
      assert.deepEqual(again.reason, fault);
      assert.deepEqual(target.run(SEED_INPUT), { outcome: 'ok', result: 3 }, 'the snapshot is whole again');
    } finally {
      target.close();
    }
  });

  it('prints the crashing input and the faulting address', { timeout: 120000 }, async () => {
    const { stdout } = await new Promise((resolve, reject) => {
      execFile(process.execPath, [FUZZER, '--seed', '2', '--iterations', String(MOST_INPUTS)], { timeout: 110000 },
        (error, out, err) => (error ? reject(new Error(`${error.message}\n${err}`)) : resolve({ stdout: out })));
    });
    assert.match(stdout, /^crash after \d+ inputs \(.*seed 2, corpus \d+\)$/m);
    assert.match(stdout, /^input: 544c5631[0-9a-f]+ {2}".*"$/m);
    assert.match(stdout, /^faulting write at 0x31000 \(1 byte\), 64 bytes into a 64-byte table at 0x30fc0$/m);
  });
});
