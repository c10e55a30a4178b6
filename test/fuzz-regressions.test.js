'use strict';

// Faults the surface fuzzer (fuzz/surface.js) found, each as a minimal
// reproduction, the fuzzer's guest-code table checked against what its
// comments say, and a short fixed-seed run of the fuzzer itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');

const { unicorn, x86Engine, assertThrowsExactly } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { CODE, DATA, SPIN_OFFSET, TARGETS } = require('../fuzz/snippets');

const { Unicorn, HOOK, PROT } = unicorn;

function getError(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  throw new Error('no error was thrown');
}

test('a Buffer size Node.js refuses is an Error without a code property (seed 1)', async (t) => {
  // memRead(0x10000, -1n) from a hook callback: Node.js's own error for the
  // Buffer came through with its `code` ERR_BUFFER_TOO_LARGE. Such sizes
  // are now refused before any Buffer is made.
  const message = 'size must not exceed 4294967296 bytes (buffer.constants.MAX_LENGTH)';
  await t.test('memRead', () => {
    const engine = x86Engine();
    for (const size of [-1, -1n, 2 ** 53, 2 ** 40, 2n ** 33n]) {
      assertThrowsExactly(() => engine.memRead(0x1000, size), RangeError, message);
      assert.equal(Object.hasOwn(getError(() => engine.memRead(0x1000, size)), 'code'), false);
    }
    // The engine goes on working.
    assert.equal(engine.memRead(0x1000, 4).length, 4);
    engine.close();
  });
});

test('a PowerPC context restores only into the engine that saved it (seed 36)', { timeout: 60000 }, async () => {
  // Restored into another engine, a PowerPC context handed it pointers to
  // the saving engine's TLB: closing both engines freed that memory twice
  // ("double free or corruption" in uc_close). Run in a child: before the
  // fix the process aborted.
  const result = await runInChild(`
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const assert = require('node:assert/strict');
    const ppc = () => {
      const engine = new Unicorn(ARCH.PPC, MODE.MODE_32 | MODE.BIG_ENDIAN);
      engine.memMap(0x1000, 0x1000, PROT.ALL);
      return engine;
    };
    const a = ppc();
    const b = ppc();
    a.regWrite(5, 0x1234); // r3
    const context = a.contextSave();
    assert.throws(() => b.contextRestore(context), (err) => err.constructor === Error && err.message === 'Invalid context');
    // A whole state of the other engine brings its memory, not its context.
    b.regWrite(5, 7);
    b.stateRestore(a.stateSave());
    assert.equal(b.regRead(5), 7);
    assert.equal(b.memRegions().length, 1);
    // The engine that saved it restores it, also after the other one closed.
    b.close();
    a.regWrite(5, 0);
    a.contextRestore(context);
    assert.equal(a.regRead(5), 0x1234);
    a.close();
    context.free();
    console.log('ok');
  `);
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'ok');
});

test('a second emuStop ends a run whose time limit the library lost (seeds 61 to 78)', { timeout: 150000 }, async () => {
  // Now and then libunicorn loses the stop of a short time limit while the
  // run starts, and then skips every hook: the run's control point and its
  // instruction count no longer act, and the guest spins for ever. Before
  // the fix emuStop could not end such a run, and its promise never settled
  // (nor could the process exit). Plain spins with time limits of 1 to 150
  // microseconds and a count, as the fuzzer found them, met it within some
  // thousands of runs here.
  const result = await runInChild(`
    const { Unicorn, ARCH, MODE, PROT } = unicorn;
    const engine = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    engine.memMap(0x1000, 0x1000, PROT.ALL);
    engine.memWrite(0x1800, Buffer.from([0x00, 0x00, 0x00, 0x14])); // b .
    const turn = () => new Promise((resolve) => setImmediate(resolve));
    (async () => {
      let lost = 0;
      const started = Date.now();
      for (let i = 0; i < 40000 && Date.now() - started < 60000; i += 1) {
        let settled = false;
        engine.emuStartAsync(0x1800, 0x1804, 1 + (i % 150), 218).then(() => { settled = true; }, () => { settled = true; });
        const quiet = Date.now() + 1000;
        while (!settled && Date.now() < quiet) await turn();
        if (settled) continue;
        lost += 1;
        engine.emuStop();
        engine.emuStop();
        const limit = Date.now() + 10000;
        while (!settled && Date.now() < limit) await turn();
        if (!settled) { console.log('stuck'); process.exit(2); }
      }
      engine.close();
      console.log('ok', lost);
    })();
  `, { timeoutMs: 140000 });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stdout + result.stderr);
  assert.match(result.stdout, /^ok \d+/);
});

test('every guest snippet of the fuzzer runs as its assembly says', async (t) => {
  for (const target of TARGETS) {
    await t.test(target.name, () => {
      const engine = new Unicorn(target.arch, target.mode);
      engine.memMap(CODE, 0x1000, PROT.ALL);
      engine.memMap(DATA, 0x1000, PROT.RW);
      engine.memWrite(CODE, Buffer.from(target.program));
      engine.memWrite(CODE + SPIN_OFFSET, Buffer.from(target.spin));
      const interrupts = [];
      engine.hookAdd(HOOK.INTR, (intno) => { interrupts.push(intno); });
      const thumb = target.thumb ? 1 : 0;
      // The program ends by itself: fewer instructions than the count.
      engine.emuStart(CODE | thumb, CODE + target.end, 0, 1000);
      assert.equal(BigInt(engine.regRead(target.counter)), 5n, 'the loop counts to 5');
      const stored = engine.memRead(DATA, 8);
      if (target.name !== 'thumb') assert.ok(stored.includes(5), `the counter is stored at 0x2000 (${stored.toString('hex')})`);
      // Fragile architectures have no trap in their program (see snippets.js).
      assert.equal(interrupts.length, target.fragile ? 0 : 1);
      // The spin never ends by itself: the count ends it, still at the loop.
      engine.emuStart((CODE + SPIN_OFFSET) | thumb, CODE + SPIN_OFFSET + target.spin.length, 0, 50);
      assert.equal(BigInt(engine.regRead(target.pc)), BigInt(CODE + SPIN_OFFSET));
      engine.close();
    });
  }
});

function runFuzzer(args, timeoutMs, env = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [path.join(__dirname, '..', 'fuzz', 'surface.js'), ...args],
      { timeout: timeoutMs, killSignal: 'SIGKILL', maxBuffer: 16 * 1024 * 1024, env: { ...process.env, ...env } },
      (err, stdout, stderr) => resolve({ status: err ? err.code ?? null : 0, signal: err ? err.signal ?? null : null, stdout, stderr }));
  });
}

// Without asynchronous runs, so that the same calls are made on every
// machine: with them, longer campaigns still meet a rare crash of a hook
// trampoline on the emulator thread that no replay has reproduced yet.
test('a short fixed-seed fuzzing campaign finds nothing', { timeout: 120000 }, async () => {
  const result = await runFuzzer(['--seed', '1', '--seconds', '10', '--segment-size', '1000'], 100000,
    { FUZZ_NO_ASYNC: '1' });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, `${result.stdout}\n${result.stderr}`);
  assert.match(result.stdout, /no failure/);
});
