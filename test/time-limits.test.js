'use strict';

// Time limits, kept by the module's watchdog: endless loops of every kind
// end at their limit in both run kinds, no stop reaches a later run, limits
// at the edges of their range, many short limited runs in a row, a resumed
// run that keeps its deadline, and a watchdog that holds one entry per
// engine however many runs it has kept. How far past their limit runs end
// is measured by the benchmark (bench: time-limits), not here.
//
// Every case whose failure would be a synchronous run that never returns
// runs in a child process.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { runInChild } = require('./helpers/child');
const { ENDLESS, FINITE_END, finiteCode, engineWith, timedRun, BASE } = require('./helpers/loops');
const { track } = require('./helpers/waiting');
const testing = require('./helpers/testing');

const KINDS = ['emuStart', 'emuStartAsync'];
// Instrumented builds (the sanitizers, the race check) make the module's own
// calls several times slower: limits meant to outlast a short run grow.
const SLOWER = process.env.TINDRAL_SANITIZE === '1' || process.env.TINDRAL_RACE_CHECK === '1' ? 5 : 1;
const LOOPS = path.join(__dirname, 'helpers', 'loops.js');
const QUERY_TIMEOUT = 4; // UC_QUERY_TIMEOUT

// Runs `body` (the text of an async function body that returns a
// JSON-able result) in a child process with the loop helpers in scope.
async function inChild(body, timeoutMs = 60000) {
  const result = await runInChild(`
    const { ENDLESS, FINITE_END, finiteCode, engineWith, timedRun, BASE } = require(${JSON.stringify(LOOPS)});
    const { X86_REG } = unicorn;
    (async () => { ${body} })().then((value) => console.log(JSON.stringify(value)), (error) => {
      console.error(error);
      process.exit(1);
    });
  `, { timeoutMs });
  assert.equal(result.signal, null, `the child was killed by ${result.signal} (a run that never ended?): ${result.stderr}`);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

describe('endless loops end at their time limit', () => {
  const LIMIT_US = 20_000;
  for (const kind of KINDS) {
    it(`in ${kind}`, { timeout: 120000 }, async () => {
      const results = await inChild(`
        const results = {};
        for (const [name, loop] of Object.entries(ENDLESS)) {
          const uc = engineWith(loop.code);
          const seen = { interrupts: 0 };
          loop.prepare(uc, seen);
          const run = await timedRun(uc, ${JSON.stringify(kind)}, [BASE, BASE + 0x800, ${LIMIT_US}]);
          results[name] = { ...run, timedOut: uc.query(${QUERY_TIMEOUT}), progress: loop.progress(uc, seen) };
          uc.close();
        }
        return results;
      `);
      assert.deepEqual(Object.keys(results), Object.keys(ENDLESS));
      for (const [name, run] of Object.entries(results)) {
        assert.deepEqual(run.reason, { kind: 'timeLimit' }, name);
        assert.equal(run.error, null, name);
        assert.equal(run.timedOut, 1, `${name}: query(UC_QUERY_TIMEOUT)`);
        assert.equal(run.progress, true, `${name}: the loop ran`);
        assert.ok(run.micros >= LIMIT_US, `${name}: ended after ${run.micros} us, before its limit`);
      }
    });
  }
});

describe('no stop reaches the next run', () => {
  // Long enough (some milliseconds) that a repeated stop of the watchdog, or
  // the library's leftover one, would land inside it.
  const ITERATIONS = 3_000_000;
  // Longer than the short run's limit (2 to 7 ms; 10 to 34 ms in
  // instrumented builds).
  const LONG_ITERATIONS = 20_000_000;

  for (const kind of KINDS) {
    it(`${kind}: a run after one that ended by its limit runs to its end`, { timeout: 120000 }, async () => {
      const results = await inChild(`
        const kind = ${JSON.stringify(kind)};
        const spin = engineWith(ENDLESS['jmp $'].code);
        const finite = engineWith(finiteCode(${ITERATIONS}));
        const out = [];
        for (let round = 0; round < 20; round++) {
          const limited = await timedRun(spin, kind, [BASE, BASE + 0x800, 1 + (round % 50)]);
          // The same engine right after, and another engine: without a limit,
          // and with one far away.
          spin.memWrite(BASE + 0x100, Buffer.from(finiteCode(${ITERATIONS})));
          const same = await timedRun(spin, kind, [BASE + 0x100, BASE + 0x100 + 12, round % 2 === 0 ? 0 : 60_000_000]);
          const sameRax = Number(spin.regRead(X86_REG.RAX));
          spin.regWrite(X86_REG.RAX, 0);
          finite.regWrite(X86_REG.RAX, 0);
          const other = await timedRun(finite, kind, [BASE, FINITE_END, round % 2 === 0 ? 60_000_000 : 0]);
          out.push({ limited: limited.reason.kind, same: same.reason.kind, sameRax, other: other.reason.kind,
            otherRax: Number(finite.regRead(X86_REG.RAX)) });
        }
        spin.close();
        finite.close();
        return out;
      `);
      for (const [round, result] of results.entries()) {
        assert.deepEqual(result, { limited: 'timeLimit', same: 'until', sameRax: ITERATIONS, other: 'until', otherRax: ITERATIONS },
          `round ${round}`);
      }
    });

    it(`${kind}: the deadline of a run that ended early does not stop the next one`, { timeout: 120000 }, async () => {
      const results = await inChild(`
        const kind = ${JSON.stringify(kind)};
        const uc = engineWith(finiteCode(${LONG_ITERATIONS}));
        uc.memWrite(BASE + 0x100, Buffer.from(finiteCode(1)));
        // Both translated before the rounds: the short run must not reach its limit.
        await timedRun(uc, kind, [BASE + 0x100, BASE + 0x100 + 12]);
        const out = [];
        for (let round = 0; round < 20; round++) {
          // Ends at once; its deadline comes while the next run is under way.
          const limit = ${2000 * SLOWER} + round * ${250 * SLOWER};
          const short = await timedRun(uc, kind, [BASE + 0x100, BASE + 0x100 + 12, limit]);
          uc.regWrite(X86_REG.RAX, 0);
          const next = await timedRun(uc, kind, [BASE, FINITE_END]);
          out.push({ short: short.reason.kind, shortMicros: short.micros, limit, next: next.reason.kind,
            rax: Number(uc.regRead(X86_REG.RAX)) });
        }
        uc.close();
        return out;
      `);
      for (const [round, { short, shortMicros, limit, ...rest }] of results.entries()) {
        assert.deepEqual(rest, { next: 'until', rax: LONG_ITERATIONS }, `round ${round}`);
        // On a loaded machine the scheduler may keep the short run from its
        // few instructions past its own limit; then its deadline is spent
        // and did not come during the next run.
        if (short !== 'until') {
          assert.equal(short, 'timeLimit', `round ${round}`);
          assert.ok(shortMicros >= limit, `round ${round}: stopped after ${shortMicros} us, before its ${limit} us`);
        }
      }
      assert.ok(results.some(({ short }) => short === 'until'), 'no short run ended before its limit: nothing was tested');
    });
  }
});

describe('limits at the edges of their range', () => {
  // As good as none: 2^50 microseconds and beyond (about 35 years), a
  // negative Number (taken modulo 2^64); 2^50 - 1 is the longest that is
  // kept, which no test outlives either.
  const NONE = [
    ['2^64 - 1', '2n ** 64n - 1n'],
    ['2^64 - 1 as -1', '-1'],
    ['2^63', '2n ** 63n'],
    ['2^53 as a Number', '2 ** 53'],
    ['2^50', '2n ** 50n'],
    ['2^50 - 1, the longest kept', '2n ** 50n - 1n'],
    ['0', '0'],
  ];
  const FINITE = 200_000;

  for (const kind of KINDS) {
    it(`${kind}: limits of decades or none let the run go on until it ends`, { timeout: 120000 }, async () => {
      const results = await inChild(`
        const kind = ${JSON.stringify(kind)};
        const out = {};
        for (const [label, limit] of [${NONE.map(([label, limit]) => `[${JSON.stringify(label)}, ${limit}]`).join(', ')}]) {
          const uc = engineWith(finiteCode(${FINITE}));
          const run = await timedRun(uc, kind, [BASE, FINITE_END, limit]);
          const rax = Number(uc.regRead(X86_REG.RAX));
          // With a count as well: the count ends the run.
          const counted = await timedRun(uc, kind, [BASE, FINITE_END, limit, 7]);
          out[label] = { reason: run.reason.kind, rax, counted: counted.reason.kind, timedOut: uc.query(${QUERY_TIMEOUT}) };
          uc.close();
        }
        return out;
      `);
      for (const [label] of NONE) {
        assert.deepEqual(results[label], { reason: 'until', rax: FINITE, counted: 'count', timedOut: 0 }, label);
      }
    });
  }

  it('emuStartAsync: a run with a limit of decades ends by emuStop', { timeout: 30000 }, async () => {
    const uc = engineWith(ENDLESS['jmp $'].code);
    try {
      for (const limit of [2n ** 64n - 1n, 2n ** 50n - 1n, 2 ** 53]) {
        const run = track(uc.emuStartAsync(BASE, BASE + 0x800, limit));
        await sleep(20);
        assert.equal(run.settled, false, `${limit}: the run ended by itself`);
        uc.emuStop();
        await run.promise;
        assert.deepEqual(uc.stopReason, { kind: 'emuStop' }, String(limit));
      }
    } finally {
      uc.close();
    }
  });

  for (const kind of KINDS) {
    it(`${kind}: a limit of 1 microsecond ends an endless loop, and a long finite one`, { timeout: 60000 }, async () => {
      const results = await inChild(`
        const kind = ${JSON.stringify(kind)};
        const out = [];
        for (const name of Object.keys(ENDLESS)) {
          const uc = engineWith(ENDLESS[name].code);
          ENDLESS[name].prepare(uc, { interrupts: 0 });
          out.push((await timedRun(uc, kind, [BASE, BASE + 0x800, 1])).reason.kind);
          uc.close();
        }
        const uc = engineWith(finiteCode(100_000_000));
        const run = await timedRun(uc, kind, [BASE, FINITE_END, 1n]);
        out.push(run.reason.kind, Number(uc.regRead(X86_REG.RAX)) < 100_000_000);
        uc.close();
        return out;
      `);
      assert.deepEqual(results, [...Object.keys(ENDLESS).map(() => 'timeLimit'), 'timeLimit', true]);
    });
  }
});

describe('many short limited runs in a row all end', () => {
  for (const kind of KINDS) {
    it(`${kind}: 1 to 50 microseconds over each endless loop`, { timeout: 180000 }, async () => {
      const runs = kind === 'emuStart' ? 3000 : 1000;
      const results = await inChild(`
        const kind = ${JSON.stringify(kind)};
        const out = {};
        for (const [name, loop] of Object.entries(ENDLESS)) {
          const uc = engineWith(loop.code);
          loop.prepare(uc, { interrupts: 0 });
          const kinds = {};
          for (let i = 0; i < ${runs}; i++) {
            const run = await timedRun(uc, kind, [BASE, BASE + 0x800, 1 + (i % 50)]);
            const key = run.error === null ? run.reason.kind : run.error;
            kinds[key] = (kinds[key] || 0) + 1;
          }
          out[name] = kinds;
          uc.close();
        }
        return out;
      `, 170000);
      for (const name of Object.keys(ENDLESS)) assert.deepEqual(results[name], { timeLimit: runs }, name);
    });
  }
});

describe('a run resumed after a breakpoint went in keeps its deadline', () => {
  it('emuStartAsync: the limit counts from the start of the run, not from the resume', { timeout: 30000 }, async () => {
    const LIMIT_MS = 300;
    const uc = engineWith(ENDLESS['a two-block loop'].code);
    try {
      const started = Date.now();
      const run = track(uc.emuStartAsync(BASE, BASE + 0x800, LIMIT_MS * 1000));
      await sleep(200);
      assert.equal(run.settled, false);
      uc.breakpointAdd(0x5000); // never reached: the run stops, installs its hook, and goes on
      await run.promise;
      const elapsed = Date.now() - started;
      assert.deepEqual(uc.stopReason, { kind: 'timeLimit' });
      assert.ok(elapsed >= LIMIT_MS, `ended after ${elapsed} ms`);
      // A limit restarted at the resume would end the run after 500 ms at the earliest.
      assert.ok(elapsed < LIMIT_MS + 190, `ended after ${elapsed} ms`);
    } finally {
      uc.close();
    }
  });
});

describe('the watchdog holds one entry per engine, however many runs it kept', () => {
  it('short runs under a long limit, on two engines; closing them drops their entries', { timeout: 60000 }, () => {
    const before = testing.watchdogEntries();
    const engines = [engineWith(finiteCode(1)), engineWith(finiteCode(1))];
    try {
      for (let i = 0; i < 20_000; i++) engines[i % 2].emuStart(BASE, FINITE_END, 60_000_000);
      // Each returned long before its deadline; before, every run left an
      // entry behind until its deadline (minutes of them at fuzzing rates).
      assert.ok(testing.watchdogEntries() - before <= 2, `${testing.watchdogEntries() - before} entries`);
      for (const uc of engines) assert.deepEqual(uc.stopReason, { kind: 'until', address: BigInt(FINITE_END) });
    } finally {
      for (const uc of engines) uc.close();
    }
    assert.equal(testing.watchdogEntries(), before);
  });
});

describe('a stop asked for while a callback moves the program counter', () => {
  // The library drops every stop asked for between a write of the program
  // counter from a callback and its resuming at the new address: its own
  // time limit's, the watchdog's, and emuStop's from the callback itself.
  // A synchronous run with such callbacks carries the control point, which
  // makes the stop again at the next block. Before, the emuStop below never
  // ended its run, and a time limit's stop landed only after many of the
  // watchdog's repeats (up to hundreds of milliseconds late).
  for (const kind of KINDS) {
    it(`${kind}: emuStop from the callback ends the run`, { timeout: 60000 }, async () => {
      const result = await inChild(`
        const uc = engineWith(ENDLESS['a loop through an interrupt handler'].code);
        let calls = 0;
        uc.hookAdd(unicorn.HOOK.INTR, () => {
          calls += 1;
          uc.regWrite(X86_REG.RIP, BigInt(BASE));
          if (calls === 3) uc.emuStop();
        });
        const run = await timedRun(uc, ${JSON.stringify(kind)}, [BASE, BASE + 0x800]);
        const rip = Number(uc.regRead(X86_REG.RIP));
        uc.close();
        return { reason: run.reason, calls, rip };
      `, 20000);
      assert.deepEqual(result, { reason: { kind: 'emuStop' }, calls: 3, rip: BASE });
    });
  }
});
