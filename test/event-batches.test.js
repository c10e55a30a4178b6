'use strict';

// Queued hook events are delivered in batches: long bursts that fill many
// batches, events queued while a batch is being delivered, a hook deleted
// by one of its own callbacks in the middle of a batch, the share of
// deliveries per turn of the event loop, and the end of asynchronous runs
// behind a long backlog.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { setImmediate: nextTurn } = require('node:timers/promises');
const { unicorn, x86Engine, BASE, INC_RAX_3, INC_END } = require('./helpers/engine');
const { recordHook, turnsUntil, turns } = require('./helpers/events');

const { HOOK, MEM, PROT } = unicorn;

const DATA = 0x2000;

// Counts ECX down from `n`, storing it at 0x2000 each time round.
function countdown(n) {
  return [
    0xb9, n & 0xff, (n >> 8) & 0xff, 0x00, 0x00, // 0x1000  mov ecx, n
    0x89, 0x0c, 0x25, 0x00, 0x20, 0x00, 0x00, //    0x1005  loop: mov dword ptr [0x2000], ecx
    0xff, 0xc9, //                                  0x100c  dec ecx
    0x75, 0xf5, //                                  0x100e  jnz loop
  ];
}
const COUNTDOWN_END = BASE + 0x10;

function countdownEngine(n) {
  const engine = x86Engine(countdown(n));
  engine.memMap(DATA, 0x1000, PROT.RW);
  return engine;
}

// Runs `body(engine)` and closes the engine however it ends: an engine left
// open with hooks would keep the test process alive after a failure.
async function closing(engine, body) {
  try {
    await body(engine);
  } finally {
    engine.close();
  }
}

// What each kind of hook receives from countdown(n), in order.
const KINDS = {
  code: {
    type: HOOK.CODE,
    expected: (n) => [[0x1000n, 5], ...Array.from({ length: n }, () => [[0x1005n, 7], [0x100cn, 2], [0x100en, 2]]).flat()],
    strip: (call) => call.slice(0, 2),
  },
  block: {
    type: HOOK.BLOCK,
    // The first block runs from the mov ecx to the first jnz; the loop body
    // is a block of its own.
    expected: (n) => [[0x1000n, 16], ...Array.from({ length: n - 1 }, () => [0x1005n, 11])],
    strip: (call) => call,
  },
  memory: {
    type: HOOK.MEM_WRITE,
    expected: (n) => Array.from({ length: n }, (_, i) => [MEM.UC_MEM_WRITE, 0x2000n, 4, BigInt(n - i)]),
    strip: (call) => call,
  },
};

describe('bursts of events', () => {
  for (const [kind, { type, expected, strip }] of Object.entries(KINDS)) {
    it(`a ${kind} hook gets a burst of thousands of events whole and in order`, { timeout: 60000 }, async () => {
      const n = 1500; // code: 4501 events, many batches, chunks and turns
      await closing(countdownEngine(n), async (engine) => {
        const hook = recordHook(engine, type);
        engine.emuStart(BASE, COUNTDOWN_END);
        const want = expected(n);
        assert.ok(await turnsUntil(() => hook.calls.length >= want.length));
        await turns();
        assert.deepEqual(hook.calls.map(strip), want);
      });
    });
  }

  it('sequence numbers of a long burst count up by one, across two code hooks', { timeout: 60000 }, async () => {
    await closing(countdownEngine(1500), async (engine) => {
      const first = recordHook(engine, HOOK.CODE);
      const second = recordHook(engine, HOOK.CODE);
      engine.emuStart(BASE, COUNTDOWN_END);
      assert.ok(await turnsUntil(() => first.calls.length === 4501 && second.calls.length === 4501));
      const sequences = [...first.calls, ...second.calls].map((call) => call[2])
        .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      assert.ok(sequences.every((s, i) => s === sequences[0] + BigInt(i)));
      for (const { calls } of [first, second]) {
        assert.ok(calls.every((call, i) => i === 0 || call[2] > calls[i - 1][2]));
      }
    });
  });

  it('a long burst is delivered over several turns of the event loop, up to 1000 events per turn', { timeout: 60000 }, async () => {
    await closing(countdownEngine(1500), async (engine) => {
      const hook = recordHook(engine, HOOK.CODE);
      engine.emuStart(BASE, COUNTDOWN_END);
      const seen = [];
      while (hook.calls.length < 4501 && seen.length < 100) {
        await nextTurn();
        seen.push(hook.calls.length);
      }
      assert.equal(hook.calls.length, 4501);
      seen.forEach((count, i) => assert.ok(count - (i === 0 ? 0 : seen[i - 1]) <= 1000, `per turn: ${seen}`));
    });
  });
});

describe('events queued while a batch is delivered', () => {
  it('a run started by a callback queues behind the rest of the batch', { timeout: 30000 }, async () => {
    await closing(x86Engine(INC_RAX_3), async (engine) => {
      const calls = [];
      engine.hookAdd(HOOK.CODE, (address, size, sequence) => {
        calls.push([address, sequence]);
        // The second run's events join the drain under way.
        if (calls.length === 1) engine.emuStart(BASE, BASE + 6); // 0x1000 inc rax; 0x1003 inc rax
      });
      engine.emuStart(BASE, INC_END);
      assert.ok(await turnsUntil(() => calls.length >= 5));
      await turns();
      const first = calls[0][1];
      assert.deepEqual(calls, [
        [0x1000n, first], [0x1003n, first + 1n], [0x1006n, first + 2n], // the first run
        [0x1000n, first + 3n], [0x1003n, first + 4n], //                   the run from the callback
      ]);
    });
  });

  it('many short asynchronous runs each settle after their own events', { timeout: 60000 }, async () => {
    await closing(countdownEngine(2), async (engine) => { // code: 7 events, memory: 2, per run
      const code = recordHook(engine, HOOK.CODE);
      const writes = recordHook(engine, HOOK.MEM_WRITE);
      for (let run = 1; run <= 200; run++) {
        await engine.emuStartAsync(BASE, COUNTDOWN_END);
        assert.equal(code.calls.length, 7 * run);
        assert.equal(writes.calls.length, 2 * run);
      }
    });
  });

  it('an asynchronous run with a long backlog settles only after all of it', { timeout: 60000 }, async () => {
    await closing(countdownEngine(3000), async (engine) => {
      const code = recordHook(engine, HOOK.CODE);
      const blocks = recordHook(engine, HOOK.BLOCK);
      await engine.emuStartAsync(BASE, COUNTDOWN_END);
      assert.equal(code.calls.length, 9001);
      assert.equal(blocks.calls.length, 3000);
      assert.deepEqual(code.calls.at(-1).slice(0, 2), [0x100en, 2]);
    });
  });
});

describe('a hook deleted by its own callback in the middle of a batch', () => {
  const ways = {
    hookDel: (engine, handle) => engine.hookDel(handle),
    close: (engine) => engine.close(),
  };
  for (const [kind, { type }] of Object.entries(KINDS)) {
    for (const [way, remove] of Object.entries(ways)) {
      it(`a ${kind} hook removed by ${way} from its 10th callback gets nothing more`, { timeout: 30000 }, async () => {
        await closing(countdownEngine(100), async (engine) => {
          const others = recordHook(engine, HOOK.CODE);
          let calls = 0;
          const handle = engine.hookAdd(type, () => {
            calls += 1;
            if (calls === 10) remove(engine, handle);
          });
          engine.emuStart(BASE, COUNTDOWN_END);
          assert.ok(await turnsUntil(() => calls >= 10));
          await turns();
          assert.equal(calls, 10);
          // After hookDel the engine's other hook goes on.
          if (way === 'hookDel') assert.ok(await turnsUntil(() => others.calls.length === 301));
        });
      });
    }
  }

  it('a callback deleting another hook of the engine stops that hook\'s deliveries too', { timeout: 30000 }, async () => {
    // More events than a hook gets in one turn: the victim cannot have had
    // them all before the other hook's first callback.
    await closing(countdownEngine(1500), async (engine) => {
      let victim = 0;
      const victimHandle = engine.hookAdd(HOOK.CODE, () => { victim += 1; });
      let killer = 0;
      engine.hookAdd(HOOK.CODE, () => {
        killer += 1;
        if (killer === 1) engine.hookDel(victimHandle);
      });
      engine.emuStart(BASE, COUNTDOWN_END);
      assert.ok(await turnsUntil(() => killer === 4501));
      const seen = victim;
      await turns();
      assert.equal(victim, seen);
      assert.ok(victim < 4501);
    });
  });
});

describe('bounded backlogs', () => {
  const { runInChild } = require('./helpers/child');

  it('an asynchronous run waits while a hook\'s backlog is long: memory stays bounded, and a stop drains at most that backlog', { timeout: 90000 }, async () => {
    // A code hook on `jmp $` produces events far faster than this callback
    // takes them; without back-pressure resident memory grows by hundreds
    // of MiB a second and the promise settles long after emuStop().
    const child = await runInChild(`
      const e = fixtures.x86Engine([0xeb, 0xfe]); // 0x1000  jmp $
      let calls = 0;
      let mix = 0;
      e.hookAdd(unicorn.HOOK.CODE, () => {
        calls += 1;
        for (let i = 0; i < 100; i++) mix ^= i; // a callback slower than the guest
      });
      const before = process.memoryUsage().rss;
      const run = e.emuStartAsync(0x1000, 0x2000);
      setTimeout(() => {
        const grown = process.memoryUsage().rss - before;
        const atStop = calls;
        e.emuStop();
        run.then(() => {
          console.log(JSON.stringify({ grown, after: calls - atStop, reason: e.stopReason.kind }));
          e.close();
        });
      }, 1500);
    `, { timeoutMs: 60000 });
    assert.equal(child.status, 0, child.stderr);
    const { grown, after, reason } = JSON.parse(child.stdout);
    assert.equal(reason, 'emuStop');
    // The bound of queued events costs some tens of MiB; the sanitizer's
    // redzones and quarantine (scripts/sanitize.sh) double that.
    const allowed = (process.env.TINDRAL_SANITIZE === '1' ? 384 : 128) * 2 ** 20;
    assert.ok(grown < allowed, `resident memory grew by ${(grown / 2 ** 20).toFixed(0)} MiB`);
    // What was queued when the stop came, and no more than the bound.
    assert.ok(after <= 2 ** 20 + 2 * 1024, `${after} callbacks after emuStop`);
  });

  it('a synchronous run ends once a hook holds more events than it may, with a clear error', { timeout: 90000 }, async () => {
    const child = await runInChild(`
      const e = fixtures.x86Engine([0xeb, 0xfe]); // 0x1000  jmp $
      const hook = e.hookAdd(unicorn.HOOK.CODE, () => {});
      try {
        e.emuStart(0x1000, 0x2000);
        console.log('returned');
      } catch (err) {
        console.log(err.message);
      }
      console.log(JSON.stringify(e.stopReason));
      e.hookDel(hook); // drops what is queued
      e.close();
    `, { timeoutMs: 60000 });
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(child.stdout.trim().split('\n'), [
      'Emulation stopped: a hook queued 8388608 events, the most a synchronous run may hold (its callbacks run only after emuStart returns); use emuStartAsync, a count or a time limit',
      '{"kind":"backlog"}',
    ]);
  });
});
