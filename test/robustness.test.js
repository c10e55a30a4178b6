'use strict';

// What a script can do to the engine from unexpected places: exits and
// terminations during asynchronous runs, script code running in the middle
// of a native method, memory shared in place that the script tries to take
// back, and stops that must land exactly.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertThrowsExactly } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { CollectionWatch } = require('./helpers/collection');

const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = unicorn;

// a: inc qword [0x3000] ; jmp b    b: inc rbx ; jmp a
// Wherever the guest stands, memory and RBX agree: at a (or at the final
// jmp) [0x3000] == RBX, at b (or at the first jmp) [0x3000] == RBX + 1.
const PAIR = [
  0x48, 0xff, 0x04, 0x25, 0x00, 0x30, 0x00, 0x00, // 0x1000  inc qword [0x3000]
  0xeb, 0x06,                                     // 0x1008  jmp 0x1010
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             //         (padding)
  0x48, 0xff, 0xc3,                               // 0x1010  inc rbx
  0xeb, 0xeb,                                     // 0x1013  jmp 0x1000
];

function pairEngine() {
  const engine = x86Engine(PAIR);
  engine.memMap(0x3000, 0x1000, PROT.RW);
  return engine;
}

function assertConsistent(engine) {
  const rip = Number(engine.regRead(X86_REG.RIP));
  const counter = engine.memRead(0x3000, 8).readBigUInt64LE();
  const rbx = engine.regRead(X86_REG.RBX);
  const expected = rip === 0x1000 || rip === 0x1013 ? rbx : rbx + 1n;
  assert.ok([0x1000, 0x1008, 0x1010, 0x1013].includes(rip), `stopped at 0x${rip.toString(16)}`);
  assert.equal(counter, expected, `at 0x${rip.toString(16)}: counter ${counter}, rbx ${rbx}`);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('stopping an asynchronous run', () => {
  it('emuStop right after emuStartAsync ends the run every time', { timeout: 60000 }, async () => {
    const engine = x86Engine([0xeb, 0xfe]); // 0x1000  jmp $
    for (let i = 0; i < 300; i++) {
      const run = engine.emuStartAsync(0x1000, 0x1002, 30_000_000);
      engine.emuStop();
      await run;
    }
    engine.close();
  });

  it('emuStop leaves the guest between two instructions, never half-way', { timeout: 30000 }, async () => {
    // On a loaded machine the run may not have started when the stop comes;
    // such a run ends before the guest's first instruction (the program
    // counter is still 0 and nothing ran), and the round is tried again with
    // a longer pause.
    let wait = 5;
    for (let i = 0; i < 10; i++) {
      const engine = pairEngine();
      const run = engine.emuStartAsync(0x1000, 0x2000);
      await pause(wait);
      engine.emuStop();
      await run;
      if (engine.regRead(X86_REG.RIP) === 0n) {
        assert.equal(engine.memRead(0x3000, 8).readBigUInt64LE(), 0n);
        assert.equal(engine.regRead(X86_REG.RBX), 0n);
        i--;
        wait *= 2;
      } else {
        assertConsistent(engine);
      }
      engine.close();
    }
  });

  it('a breakpoint added during a run without hooks executes nothing twice', { timeout: 30000 }, async () => {
    for (let i = 0; i < 10; i++) {
      const engine = pairEngine();
      const run = engine.emuStartAsync(0x1000, 0x2000);
      await pause(5);
      engine.breakpointAdd(0x1010);
      await run;
      assert.equal(engine.regRead(X86_REG.RIP), 0x1010n);
      assertConsistent(engine);
      engine.close();
    }
  });
});

describe('exact stops on other architectures', () => {
  const words32 = (...words) => Buffer.concat(words.map((word) => {
    const bytes = Buffer.alloc(4);
    bytes.writeUInt32LE(word >>> 0);
    return bytes;
  }));
  const words16 = (...halves) => Buffer.concat(halves.map((half) => {
    const bytes = Buffer.alloc(2);
    bytes.writeUInt16LE(half);
    return bytes;
  }));
  const { ARM_REG, ARM64_REG, MIPS_REG } = unicorn;
  // Two blocks in an endless loop: a at 0x1000 counts in the first register,
  // b at 0x1010 in the second, so at b the first is one ahead.
  const loops = [
    ['ARM64', ARCH.ARM64, 0, 0x1000, ARM64_REG.X0, ARM64_REG.X1, ARM64_REG.PC,
      words32(0x91000400, 0x14000003), //  add x0, x0, #1 ; b 0x1010
      words32(0x91000421, 0x17fffffb)], // add x1, x1, #1 ; b 0x1000
    ['ARM', ARCH.ARM, MODE.UC_MODE_ARM, 0x1000, ARM_REG.R0, ARM_REG.R1, ARM_REG.PC,
      words32(0xe2800001, 0xea000001), //  add r0, r0, #1 ; b 0x1010
      words32(0xe2811001, 0xeafffff9)], // add r1, r1, #1 ; b 0x1000
    ['Thumb', ARCH.ARM, MODE.UC_MODE_THUMB, 0x1001, ARM_REG.R0, ARM_REG.R1, ARM_REG.PC,
      words16(0x3001, 0xe005), //  adds r0, #1 ; b 0x1010
      words16(0x3101, 0xe7f5)], // adds r1, #1 ; b 0x1000
    ['MIPS', ARCH.MIPS, MODE.UC_MODE_MIPS32, 0x1000, MIPS_REG.A0, MIPS_REG.A1, MIPS_REG.PC,
      words32(0x24840001, 0x08000404, 0), //  addiu $a0, $a0, 1 ; j 0x1010 ; nop
      words32(0x24a50001, 0x08000400, 0)], // addiu $a1, $a1, 1 ; j 0x1000 ; nop
  ];
  for (const [name, arch, mode, begin, first, second, pc, a, b] of loops) {
    it(`${name}: a breakpoint added during the run stops at its address, with nothing run twice`, { timeout: 30000 }, async () => {
      for (let i = 0; i < 5; i++) {
        const engine = new Unicorn(arch, mode);
        engine.memMap(0x1000, 0x1000, PROT.ALL);
        engine.memWrite(0x1000, a);
        engine.memWrite(0x1010, b);
        const run = engine.emuStartAsync(begin, 0x1800);
        await pause(5);
        engine.breakpointAdd(0x1010);
        await run;
        assert.equal(Number(engine.regRead(pc)), 0x1010);
        assert.equal(BigInt(engine.regRead(first)), BigInt(engine.regRead(second)) + 1n);
        engine.close();
      }
    });
  }
});

describe('exits during asynchronous runs', () => {
  // 0x1000  jmp $   : a run that never ends by itself
  const prelude = `
    const e = new unicorn.Unicorn(unicorn.ARCH.X86, unicorn.MODE.MODE_64);
    e.memMap(0x1000, 0x1000, unicorn.PROT.ALL);
    e.memWrite(0x1000, Buffer.from([0xeb, 0xfe]));
  `;

  it('process.exit() ends the process', { timeout: 30000 }, async () => {
    const child = await runInChild(`${prelude}
      e.emuStartAsync(0x1000, 0x2000);
      setTimeout(() => process.exit(3), 100);
    `, { timeoutMs: 15000 });
    assert.equal(child.signal, null, 'the process was killed: it hung');
    assert.equal(child.status, 3);
  });

  for (const [name, body] of [
    ['an interrupt callback calls process.exit()', `
      e.memWrite(0x1000, Buffer.from([0xcd, 0x80, 0xeb, 0xfe]));  // int 0x80 ; jmp $
      e.hookAdd(unicorn.HOOK.INTR, () => process.exit(3));
      e.emuStartAsync(0x1000, 0x2000);`],
    ['a timer calls process.exit() while the guest keeps raising interrupts', `
      e.memWrite(0x1000, Buffer.from([0xcd, 0x80, 0xeb, 0xfc]));  // int 0x80 ; jmp back
      e.hookAdd(unicorn.HOOK.INTR, () => {});
      e.emuStartAsync(0x1000, 0x2000);
      setTimeout(() => process.exit(3), 100);`],
  ]) {
    it(`the process exits when ${name}`, { timeout: 30000 }, async () => {
      const child = await runInChild(prelude + body, { timeoutMs: 15000 });
      assert.equal(child.signal, null, 'the process was killed: it hung');
      assert.equal(child.status, 3);
    });
  }

  it('an exit event emitted by hand ends the run, and later runs work', { timeout: 30000 }, async () => {
    const child = await runInChild(`${prelude}
      (async () => {
        const run = e.emuStartAsync(0x1000, 0x2000);
        await new Promise((resolve) => setTimeout(resolve, 10));
        process.emit('exit', 0);
        await run;
        e.memWrite(0x1000, Buffer.from([
          0x48, 0xff, 0xc0, // 0x1000  inc rax
          0xcd, 0x80,       // 0x1003  int 0x80
          0x48, 0xff, 0xc0, // 0x1005  inc rax
        ]));
        let code = 0;
        let interrupts = 0;
        e.hookAdd(unicorn.HOOK.CODE, () => { code += 1; });
        e.hookAdd(unicorn.HOOK.INTR, () => { interrupts += 1; });
        e.regWrite(unicorn.X86_REG.RAX, 0n);
        await e.emuStartAsync(0x1000, 0x1008);
        console.log(code, interrupts, e.regRead(unicorn.X86_REG.RAX));
        e.close();
      })();
    `, { timeoutMs: 15000 });
    assert.equal(child.signal, null, 'the process was killed: it hung');
    assert.equal(child.stdout.trim(), '3 1 2n');
  });

  it('an uncaught exception in a hook callback ends the process', { timeout: 30000 }, async () => {
    const child = await runInChild(`${prelude}
      e.hookAdd(unicorn.HOOK.CODE, () => { throw new Error('callback failed'); });
      e.emuStartAsync(0x1000, 0x2000);
    `, { timeoutMs: 15000 });
    assert.equal(child.signal, null, 'the process was killed: it hung');
    assert.notEqual(child.status, 0);
    assert.match(child.stderr, /callback failed/);
  });

  for (const [name, setup] of [
    ['no hook at all', ''],
    ['only a trace ring', 'e.hookAddSAB(unicorn.HOOK.CODE, new SharedArrayBuffer(64 + 32 * 16), 32, 16, []);'],
    ['only a breakpoint', 'e.breakpointAdd(0x1800);'],
    ['an interrupt callback that never returns', `
      e.memWrite(0x1000, Buffer.from([0xcd, 0x80, 0xeb, 0xfe]));  // int 0x80 ; jmp $
      e.hookAdd(unicorn.HOOK.INTR, () => { parentPort.postMessage('inside'); for (;;); });`],
  ]) {
    it(`worker.terminate() completes during a run with ${name}`, { timeout: 30000 }, async () => {
      const child = await runInChild(`
        const { Worker } = require('node:worker_threads');
        const worker = new Worker(\`
          const unicorn = require(${JSON.stringify(require.resolve('../index.js'))});
          const { parentPort } = require('node:worker_threads');
          ${prelude.replace(/`/g, '\\`')}
          ${setup.replace(/`/g, '\\`')}
          e.emuStartAsync(0x1000, 0x2000);
          setTimeout(() => parentPort.postMessage('running'), 50);
        \`, { eval: true });
        worker.on('message', async (message) => {
          if (message !== 'running' && message !== 'inside') return;
          worker.removeAllListeners('message');
          await worker.terminate();
          console.log('terminated');
        });
      `, { timeoutMs: 15000 });
      assert.equal(child.signal, null, 'the process was killed: terminate() hung');
      assert.equal(child.stdout.trim(), 'terminated');
    });
  }
});

describe('script code in the middle of a method', () => {
  it('a prototype setter that closes the engine during stateSave does not reach a closed engine', () => {
    const engine = x86Engine([0x90]);
    engine.memMap(0x3000, 0x1000, PROT.ALL);
    Object.defineProperty(Object.prototype, 'perms', { set() { engine.close(); }, configurable: true });
    try {
      const state = engine.stateSave();
      assert.equal(state.memory.length, 2);
      assert.equal(state.memory[1].perms, 7); // an own property, set without the setter
    } finally {
      delete Object.prototype.perms;
    }
    engine.close();
  });
});

describe('interrupt callbacks of a synchronous run that throw', () => {
  // 0x1000  int 0x80 ; 0x1002  jmp $
  const code = [0xcd, 0x80, 0xeb, 0xfe];

  it('a thrown primitive is rethrown by emuStart', () => {
    const engine = x86Engine(code);
    engine.hookAdd(HOOK.INTR, () => { throw 42; });
    assert.throws(() => engine.emuStart(0x1000, 0x2000), (thrown) => thrown === 42);
    engine.close();
  });

  it('a callback that adds a breakpoint and then throws still ends the run', { timeout: 30000 }, async () => {
    const child = await runInChild(`
      const e = new unicorn.Unicorn(unicorn.ARCH.X86, unicorn.MODE.MODE_64);
      e.memMap(0x1000, 0x1000, unicorn.PROT.ALL);
      e.memWrite(0x1000, Buffer.from(${JSON.stringify(code)}));
      e.hookAdd(unicorn.HOOK.INTR, () => { e.breakpointAdd(0x1800); throw new Error('stop here'); });
      try { e.emuStart(0x1000, 0x2000); } catch (err) { console.log(err.message); }
      e.close();
    `, { timeoutMs: 15000 });
    assert.equal(child.signal, null, 'emuStart never returned');
    assert.equal(child.stdout.trim(), 'stop here');
  });
});

describe('memory shared in place stays the engine\'s', () => {
  it('a Buffer over a resizable ArrayBuffer is refused', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const resizable = new ArrayBuffer(0x1000, { maxByteLength: 0x2000 });
    assertThrowsExactly(() => engine.memMapPtr(0x1000, Buffer.from(resizable), PROT.ALL), TypeError,
      'data must not be backed by a resizable ArrayBuffer');
    assert.deepEqual(engine.memRegions(), []);
    engine.close();
  });

  it('asynchronous runs need Buffers mapped in place to be over a SharedArrayBuffer', { timeout: 10000 }, async () => {
    // An ordinary ArrayBuffer can be detached while the guest runs (byte
    // streams, WebAssembly memory), taking the guest's memory with it.
    const code = [0x48, 0xff, 0xc0]; // 0x1000  inc rax
    const plain = Buffer.alloc(0x1000);
    plain.set(code);
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMapPtr(0x1000, plain, PROT.ALL);
    assertThrowsExactly(() => engine.emuStartAsync(0x1000, 0x1003), Error,
      'emuStartAsync needs Buffers mapped in place to be over a SharedArrayBuffer');
    engine.emuStart(0x1000, 0x1003); // synchronous runs are fine
    engine.memUnmap(0x1000, 0x1000);

    const shared = Buffer.from(new SharedArrayBuffer(0x1000));
    shared.set(code);
    engine.memMapPtr(0x1000, shared, PROT.ALL);
    await engine.emuStartAsync(0x1000, 0x1003);
    assert.equal(engine.regRead(X86_REG.RAX), 2n);
    engine.close();
  });

  it('a mapped Buffer cannot be transferred away', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const buffer = Buffer.alloc(0x1000, 0x41);
    engine.memMapPtr(0x1000, buffer, PROT.ALL);
    structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
    assert.equal(buffer.length, 0x1000);
    assert.deepEqual(engine.memRead(0x1000, 4), Buffer.from('AAAA'));
    engine.close();
  });

  it('a second memMapPtr at the start of a partly unmapped region keeps the first Buffer', { timeout: 30000 }, async () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    const watch = new CollectionWatch();
    (() => {
      engine.memMapPtr(0x10000, watch.watch(Buffer.alloc(0x20000, 0x41), 'first'), PROT.ALL);
    })();
    engine.memUnmap(0x10000, 0x1000);                 // [0x11000, 0x30000) still uses the first Buffer
    engine.memMapPtr(0x10000, Buffer.alloc(0x1000), PROT.ALL);
    assert.equal(await watch.survives('first'), true);
    assert.deepEqual(engine.memRead(0x20000, 2), Buffer.from('AA'));
    engine.close();
    assert.equal(await watch.collect('first'), true);
  });
});
