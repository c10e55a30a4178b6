'use strict';

// What hooks do to the life of the process: a registered hook keeps the
// process alive until it is deleted or its engine closed, and an exception
// thrown by a hook callback is an uncaught exception of the process. Each
// case runs in a child process.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { runInChild } = require('./helpers/child');

// Appended to each liveness script: a timer that does not itself keep the
// process alive. It fires only if something else does.
const WATCH = `
  setTimeout(() => { console.log('still alive'); process.exit(0); }, 3000).unref();
`;

const SETUP = `
  const { HOOK } = unicorn;
  const engine = fixtures.x86Engine([
    0x48, 0xff, 0xc0, // inc rax
    0x0f, 0x05, //       syscall
  ]);
`;

// [label, script, whether the process stays alive]
const cases = [
  ['an engine without hooks', '', false],
  ['a code hook', 'engine.hookAdd(HOOK.CODE, () => {});', true],
  ['a block hook', 'engine.hookAdd(HOOK.BLOCK, () => {});', true],
  ['a memory hook', 'engine.hookAdd(HOOK.MEM_ALL, () => {});', true],
  ['an invalid-memory hook', 'engine.hookAdd(HOOK.UC_HOOK_MEM_INVALID, () => {});', true],
  ['an interrupt hook', 'engine.hookAdd(HOOK.INTR, () => {});', true],
  ['an instruction hook', 'engine.hookAdd(HOOK.INSN, () => {}, 1, 0, 699);', true],
  ['a code hook whose events of a run were delivered', `
    let calls = 0;
    engine.hookAdd(HOOK.CODE, () => { calls += 1; });
    engine.emuStart(0x1000, 0x1005);
    setImmediate(() => console.log('calls', calls));
  `, true],
  ['a code hook after an asynchronous run', `
    engine.hookAdd(HOOK.CODE, () => {});
    engine.emuStartAsync(0x1000, 0x1005).then(() => console.log('settled'));
  `, true],
  ['a deleted hook', 'engine.hookDel(engine.hookAdd(HOOK.CODE, () => {}));', false],
  ['a hook deleted by a BigInt handle', 'engine.hookDel(BigInt(engine.hookAdd(HOOK.INTR, () => {})));', false],
  ['hooks deleted with events of a run still queued', `
    const handles = [HOOK.CODE, HOOK.BLOCK, HOOK.MEM_ALL].map((type) => engine.hookAdd(type, () => {}));
    engine.emuStart(0x1000, 0x1005);
    for (const handle of handles) engine.hookDel(handle);
  `, false],
  ['hooks of a closed engine', `
    for (const type of [HOOK.CODE, HOOK.INTR, HOOK.MEM_ALL]) engine.hookAdd(type, () => {});
    engine.emuStart(0x1000, 0x1005);
    engine.close();
  `, false],
  ['a hook deleted in the reaction to an asynchronous run', `
    const handle = engine.hookAdd(HOOK.CODE, () => {});
    engine.emuStartAsync(0x1000, 0x1005).then(() => engine.hookDel(handle));
  `, false],
  ['an engine closed in the reaction to an asynchronous run', `
    engine.hookAdd(HOOK.MEM_ALL, () => {});
    engine.emuStartAsync(0x1000, 0x1005).then(() => engine.close());
  `, false],
  ['a refused hook type', 'try { engine.hookAdd(0, () => {}); } catch (err) { console.log(err.message); }', false],
  ['a refused instruction', 'try { engine.hookAdd(HOOK.INSN, () => {}, 1, 0, 608); } catch (err) { console.log(err.message); }', false],
];

describe('hooks keep the process alive', { concurrency: true }, () => {
  for (const [label, script, alive] of cases) {
    it(`${label}: the process ${alive ? 'stays alive' : 'exits by itself'}`, { timeout: 60000 }, async () => {
      const result = await runInChild(SETUP + script + WATCH, { timeoutMs: 30000 });
      assert.equal(result.signal, null, 'killed');
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout.includes('still alive'), alive, result.stdout);
      if (script.includes("console.log('calls'")) assert.match(result.stdout, /^calls 2$/m);
      if (script.includes("console.log('settled'")) assert.match(result.stdout, /^settled$/m);
      if (script.includes('catch (err)')) assert.match(result.stdout, /^Failed to add hook: .*\(code: 9\)$/m);
    });
  }
});

describe('an exception thrown by a hook callback', { concurrency: true }, () => {
  // Two code events; the callback throws at each.
  const runs = {
    synchronous: `
      engine.emuStart(0x1000, 0x1006);
      console.log('returned');
      const closer = setInterval(() => {
        if (thrown.length === 2) {
          clearInterval(closer);
          setImmediate(() => engine.close());
        }
      }, 1);
    `,
    asynchronous: `
      engine.emuStartAsync(0x1000, 0x1006).then(() => {
        console.log('settled', String(engine.regRead(unicorn.X86_REG.RAX)));
        engine.close();
      });
    `,
  };
  const prelude = `
    const engine = fixtures.x86Engine([
      0x48, 0xff, 0xc0, // inc rax
      0x48, 0xff, 0xc0, // inc rax
    ]);
    const thrown = [];
    engine.hookAdd(unicorn.HOOK.CODE, (address) => {
      const err = new Error('thrown by the code hook at ' + address);
      thrown.push(err);
      throw err;
    });
  `;

  for (const [path, run] of Object.entries(runs)) {
    it(`${path}: reaches process.on('uncaughtException') once per throw`, { timeout: 60000 }, async () => {
      const result = await runInChild(`
        ${prelude}
        const uncaught = [];
        process.on('uncaughtException', (err) => {
          uncaught.push(err);
          console.log('uncaught', err.message, err === thrown[uncaught.length - 1]);
        });
        ${run}
      `, { timeoutMs: 30000 });
      assert.equal(result.signal, null, 'killed');
      assert.equal(result.status, 0, result.stderr);
      const lines = result.stdout.trim().split('\n');
      assert.deepEqual(lines.filter((l) => l.startsWith('uncaught')), [
        'uncaught thrown by the code hook at 4096 true',
        'uncaught thrown by the code hook at 4099 true',
      ]);
      if (path === 'synchronous') assert.equal(lines[0], 'returned');
      else assert.equal(lines.at(-1), 'settled 2');
    });

    it(`${path}: without a handler the process ends as for any uncaught exception`, { timeout: 60000 }, async () => {
      const result = await runInChild(prelude + run, { timeoutMs: 30000 });
      assert.equal(result.signal, null, 'killed');
      assert.notEqual(result.status, 0);
      assert.match(result.stderr, /Error: thrown by the code hook at 4096/);
      assert.doesNotMatch(result.stderr, /at 4099/);
      assert.doesNotMatch(result.stdout, /settled/);
    });
  }
});
