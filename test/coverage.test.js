'use strict';

// The native coverage map (hookAddCoverage): AFL-style edge counts written
// natively into a SharedArrayBuffer, checked against a reference computed
// from a code-hook trace of the same run; its range, saturation, the reset
// of the previous block at each run, the refusals, deletion and teardown,
// its part as a run's control point, and readers on another thread.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');
const { unicorn, x86Engine, assertThrowsExactly, BASE } = require('./helpers/engine');
const { recordHook, turnsUntil } = require('./helpers/events');
const { SPIN, track } = require('./helpers/waiting');

const { HOOK, X86_REG } = unicorn;

// Ten turns of a loop that branches on the parity of its counter and calls
// a function; every block ends in a branch, call or ret.
const PROGRAM = [
  0x31, 0xc0, //                   0x1000  xor eax, eax
  0xb9, 0x0a, 0x00, 0x00, 0x00, // 0x1002  mov ecx, 10
  0xf6, 0xc1, 0x01, //             0x1007  loop: test cl, 1
  0x74, 0x05, //                   0x100a  je 0x1011
  0x83, 0xc0, 0x03, //             0x100c  add eax, 3
  0xeb, 0x03, //                   0x100f  jmp 0x1014
  0x83, 0xc0, 0x05, //             0x1011  add eax, 5
  0xe8, 0x07, 0x00, 0x00, 0x00, // 0x1014  call 0x1020
  0xff, 0xc9, //                   0x1019  dec ecx
  0x75, 0xea, //                   0x101b  jnz 0x1007
  0x90, 0x90, 0x90, //             0x101d  (until: not executed)
  0x83, 0xf0, 0x01, //             0x1020  xor eax, 1
  0xc3, //                         0x1023  ret
];
const PROGRAM_END = 0x101d;
// The instructions that end a block.
const BRANCHES = new Set([0x100a, 0x100f, 0x1014, 0x101b, 0x1023]);
const STACK_TOP = 0x1f00;

const MASK64 = (1n << 64n) - 1n;

// The edge map the documented formula gives for blocks at `addresses`, in
// the order they ran, counting those in [begin, end] only.
function referenceMap(addresses, size, { begin = 0, end = Infinity } = {}) {
  const bits = BigInt(Math.log2(size));
  const map = new Uint8Array(size);
  let previous = 0n;
  for (const address of addresses) {
    if (address < begin || address > end) continue;
    const current = ((BigInt(address) * 0x9E3779B97F4A7C15n) & MASK64) >> (64n - bits);
    const index = Number(current ^ previous);
    if (map[index] < 255) map[index] += 1;
    previous = current >> 1n;
  }
  return map;
}

// Block start addresses from a code-hook trace: the first instruction, and
// each one after an instruction that ends a block.
function blocksOf(instructions) {
  return instructions.filter((address, i) => i === 0 || BRANCHES.has(instructions[i - 1]));
}

function programEngine() {
  const engine = x86Engine(PROGRAM);
  engine.regWrite(X86_REG.RSP, STACK_TOP);
  return engine;
}

async function run(engine, kind, begin, until) {
  if (kind === 'emuStart') engine.emuStart(begin, until);
  else await engine.emuStartAsync(begin, until);
}

const KINDS = ['emuStart', 'emuStartAsync'];

describe('the edge counts', () => {
  for (const kind of KINDS) {
    it(`match a reference from a code-hook trace, for maps of 2 to 2^20 bytes (${kind})`, { timeout: 30000 }, async () => {
      for (const size of [2, 8, 256, 65536, 1 << 20]) {
        const engine = programEngine();
        const map = new SharedArrayBuffer(size);
        engine.hookAddCoverage(map);
        const code = recordHook(engine, HOOK.CODE);
        const blocks = recordHook(engine, HOOK.BLOCK);
        await run(engine, kind, BASE, PROGRAM_END);
        assert.ok(await turnsUntil(() => code.calls.length > 0 && blocks.calls.length > 0));
        const instructions = code.calls.map(([address]) => Number(address));
        const traced = blocksOf(instructions);
        assert.deepEqual(blocks.calls.map(([address]) => Number(address)), traced, 'the library\'s blocks are the traced ones');
        assert.deepEqual(new Uint8Array(map), referenceMap(traced, size), `map of ${size} bytes`);
        assert.equal(engine.regRead(X86_REG.EAX), 30); // the program ran as its listing says
        engine.close();
      }
    });
  }

  it('are the same without other hooks, and the map is all the hook writes', () => {
    const withTrace = programEngine();
    const traced = new SharedArrayBuffer(4096);
    withTrace.hookAddCoverage(traced);
    withTrace.hookAdd(HOOK.CODE, () => {});
    withTrace.emuStart(BASE, PROGRAM_END);
    withTrace.close();

    const plain = programEngine();
    const buffer = new SharedArrayBuffer(4096 + 64);
    new Uint8Array(buffer).fill(0xee);
    const view = new Uint8Array(buffer, 32, 4096);
    view.fill(0);
    plain.hookAddCoverage(view); // a TypedArray: the bytes it views
    plain.emuStart(BASE, PROGRAM_END);
    assert.deepEqual(view, new Uint8Array(traced));
    assert.ok(new Uint8Array(buffer, 0, 32).every((b) => b === 0xee), 'bytes before the view');
    assert.ok(new Uint8Array(buffer, 32 + 4096).every((b) => b === 0xee), 'bytes after the view');
    plain.close();

    // A view of wider elements: its bytes.
    const wide = programEngine();
    const words = new Uint32Array(new SharedArrayBuffer(4096));
    wide.hookAddCoverage(words);
    wide.emuStart(BASE, PROGRAM_END);
    assert.deepEqual(new Uint8Array(words.buffer), new Uint8Array(traced));
    wide.close();
  });

  it('stop at 255', () => {
    const engine = x86Engine([
      0xb9, 0xe8, 0x03, 0x00, 0x00, // 0x1000  mov ecx, 1000
      0xff, 0xc9, //                   0x1005  loop: dec ecx
      0x75, 0xfc, //                   0x1007  jnz 0x1005
    ]);
    const map = new SharedArrayBuffer(1 << 16);
    engine.hookAddCoverage(map);
    engine.emuStart(BASE, 0x1009);
    // 0 -> 0x1000, 0x1000 -> 0x1005 (the first block ran the first dec and
    // jnz), and 0x1005 -> 0x1005 998 times.
    assert.deepEqual(new Uint8Array(map), referenceMap([0x1000, ...Array(999).fill(0x1005)], 1 << 16));
    assert.deepEqual([...new Uint8Array(map)].filter((b) => b !== 0).sort((a, b) => a - b), [1, 1, 255]);
    engine.close();
  });

  it('count the blocks in the range only; the previous block carries over the others', async () => {
    for (const [begin, end] of [[0x1000, 0x101c], [0x1020, 0x1023], [0x1007, 0x1011], [0x1011, 0x1011]]) {
      const engine = programEngine();
      const map = new SharedArrayBuffer(1024);
      engine.hookAddCoverage(map, { begin: BigInt(begin), end });
      const code = recordHook(engine, HOOK.CODE);
      engine.emuStart(BASE, PROGRAM_END);
      assert.ok(await turnsUntil(() => code.calls.length > 0));
      const blocks = blocksOf(code.calls.map(([address]) => Number(address)));
      assert.deepEqual(new Uint8Array(map), referenceMap(blocks, 1024, { begin, end }), `range ${begin}..${end}`);
      engine.close();
    }
  });

  it('of each run start from no previous block', async () => {
    const engine = programEngine();
    const map = new SharedArrayBuffer(4096);
    engine.hookAddCoverage(map);
    engine.emuStart(BASE, PROGRAM_END);
    const once = new Uint8Array(map).slice();
    engine.regWrite(X86_REG.RSP, STACK_TOP);
    await engine.emuStartAsync(BASE, PROGRAM_END);
    engine.regWrite(X86_REG.RSP, STACK_TOP);
    engine.emuStart(BASE, PROGRAM_END);
    assert.deepEqual(new Uint8Array(map), once.map((hits) => hits * 3));
    engine.close();
  });

  it('of two maps on one engine are kept apart', async () => {
    const engine = programEngine();
    const small = new SharedArrayBuffer(16);
    const large = new SharedArrayBuffer(1 << 16);
    engine.hookAddCoverage(small);
    engine.hookAddCoverage(large, { begin: 0x1020, end: 0x1023 });
    const code = recordHook(engine, HOOK.CODE);
    engine.emuStart(BASE, PROGRAM_END);
    assert.ok(await turnsUntil(() => code.calls.length > 0));
    const blocks = blocksOf(code.calls.map(([address]) => Number(address)));
    assert.deepEqual(new Uint8Array(small), referenceMap(blocks, 16));
    assert.deepEqual(new Uint8Array(large), referenceMap(blocks, 1 << 16, { begin: 0x1020, end: 0x1023 }));
    engine.close();
  });
});

describe('hookAddCoverage refuses', () => {
  it('maps that are not shared or not a power of two long, and options that are not an object', () => {
    const engine = programEngine();
    const notShared = 'hookAddCoverage: map must be a SharedArrayBuffer or a TypedArray over one';
    for (const map of [new ArrayBuffer(64), new Uint8Array(64), Buffer.alloc(64), new DataView(new SharedArrayBuffer(64)),
      {}, [], 64, '64', null, undefined, () => {}]) {
      assertThrowsExactly(() => engine.hookAddCoverage(map), TypeError, notShared);
    }
    for (const length of [0, 1, 3, 100, 65535, 65537]) {
      assertThrowsExactly(() => engine.hookAddCoverage(new SharedArrayBuffer(length)), RangeError,
        `hookAddCoverage: the map must be a power of two of at least 2 bytes long (it is ${length})`);
    }
    assertThrowsExactly(() => engine.hookAddCoverage(new Uint16Array(new SharedArrayBuffer(6))), RangeError,
      'hookAddCoverage: the map must be a power of two of at least 2 bytes long (it is 6)');
    for (const options of [1, 'range', true, 1n]) {
      assertThrowsExactly(() => engine.hookAddCoverage(new SharedArrayBuffer(64), options), TypeError,
        'hookAddCoverage: options must be an object');
    }
    assertThrowsExactly(() => engine.hookAddCoverage(), TypeError, 'Expected at least 1 argument: map');
    // Nothing was added: a run leaves these maps as they were.
    const map = new SharedArrayBuffer(64);
    assert.throws(() => engine.hookAddCoverage(map, 7));
    engine.emuStart(BASE, PROGRAM_END);
    assert.ok(new Uint8Array(map).every((b) => b === 0));
    engine.close();
  });

  it('during a run, and on a closed engine; an options getter that closes the engine', { timeout: 30000 }, async () => {
    const engine = x86Engine(SPIN);
    const pending = track(engine.emuStartAsync(BASE, BASE + 0x100));
    assertThrowsExactly(() => engine.hookAddCoverage(new SharedArrayBuffer(64)), Error,
      'Cannot add hooks while emulation is running');
    engine.emuStop();
    await pending.promise;
    let inside;
    engine.hookAdd(HOOK.INTR, () => {
      try { engine.hookAddCoverage(new SharedArrayBuffer(64)); } catch (error) { inside = error.message; }
      engine.emuStop();
    });
    engine.memWrite(BASE + 0x10, Buffer.from([0xcd, 0x80])); // int 0x80
    engine.emuStart(BASE + 0x10, BASE + 0x12);
    assert.equal(inside, 'Cannot add hooks while emulation is running');
    const map = new SharedArrayBuffer(64);
    assertThrowsExactly(() => engine.hookAddCoverage(map, { get begin() { engine.close(); return 0; } }), Error,
      'Engine is closed');
    assertThrowsExactly(() => engine.hookAddCoverage(map), Error, 'Engine is closed');
  });
});

describe('a coverage hook, deleted or torn down', () => {
  it('hookDel stops its counting; deleting it again does nothing', () => {
    const engine = programEngine();
    const map = new SharedArrayBuffer(256);
    const handle = engine.hookAddCoverage(map);
    assert.equal(typeof handle, 'number');
    engine.emuStart(BASE, PROGRAM_END);
    const counted = new Uint8Array(map).slice();
    assert.equal(engine.hookDel(handle), undefined);
    engine.regWrite(X86_REG.RSP, STACK_TOP);
    engine.emuStart(BASE, PROGRAM_END);
    assert.deepEqual(new Uint8Array(map), counted);
    engine.hookDel(handle);
    engine.close();
  });

  it('hooks added and deleted between many runs count in their own map only', () => {
    const engine = programEngine();
    const maps = [];
    for (let i = 0; i < 200; i++) {
      const map = new SharedArrayBuffer(64);
      const handle = engine.hookAddCoverage(map);
      engine.regWrite(X86_REG.RSP, STACK_TOP);
      engine.emuStart(BASE, PROGRAM_END);
      engine.hookDel(handle);
      maps.push(new Uint8Array(map));
      if (i % 50 === 0 && typeof global.gc === 'function') global.gc();
    }
    for (const map of maps) assert.deepEqual(map, maps[0]);
    engine.close();
  });

  it('close, and an engine that is collected, tear it down with its map', { timeout: 30000 }, async () => {
    const engine = programEngine();
    engine.hookAddCoverage(new SharedArrayBuffer(1 << 16));
    engine.emuStart(BASE, PROGRAM_END);
    engine.close();
    (() => {
      const dropped = programEngine();
      dropped.hookAddCoverage(new SharedArrayBuffer(1 << 16));
      dropped.emuStart(BASE, PROGRAM_END);
    })();
    if (typeof global.gc === 'function') {
      for (let i = 0; i < 5; i++) {
        global.gc();
        await sleep(10);
      }
    }
  });
});

// Which hook is a run's control point is tested as a table in
// run-control.test.js.
describe('a coverage hook as the control point of a run', () => {
  it('stops an asynchronous run at emuStop and at its time limit, and the map goes on counting after', { timeout: 30000 }, async () => {
    const engine = x86Engine([
      0x48, 0xff, 0xc0, // 0x1000  inc rax
      0xeb, 0xfb, //       0x1003  jmp 0x1000
    ]);
    const map = new SharedArrayBuffer(1 << 16);
    engine.hookAddCoverage(map);
    const pending = track(engine.emuStartAsync(BASE, BASE + 0x100));
    await sleep(20);
    assert.equal(pending.settled, false);
    engine.emuStop();
    await pending.promise;
    assert.deepEqual(engine.stopReason, { kind: 'emuStop' });
    assert.equal(engine.regRead(X86_REG.RIP), BigInt(BASE), 'stopped at a block, before it ran');
    await engine.emuStartAsync(BASE, BASE + 0x100, 20_000);
    assert.deepEqual(engine.stopReason, { kind: 'timeLimit' });
    const counts = [...new Uint8Array(map)].filter((b) => b !== 0).sort((a, b) => a - b);
    assert.deepEqual(counts, [2, 255], 'the first edge of each run, and the loop');
    engine.close();
  });
});

describe('the map on other threads', () => {
  const READER = `
    const { parentPort, workerData } = require('node:worker_threads');
    const map = new Uint8Array(workerData.map);
    const flag = new Int32Array(workerData.flag);
    let polls = 0;
    let decreased = false;
    let last = 0;
    // Reads while the guest runs: the sum of the counts never goes down.
    while (Atomics.load(flag, 0) === 0) {
      let sum = 0;
      for (let i = 0; i < map.length; i++) sum += Atomics.load(map, i);
      if (sum < last) decreased = true;
      last = sum;
      polls++;
    }
    parentPort.postMessage({ map: Array.from(map), polls, decreased });
  `;

  it('a Worker reads the counts while an asynchronous run writes them, and sees the end result', { timeout: 60000 }, async () => {
    const engine = x86Engine([
      0xb9, 0x00, 0x00, 0x20, 0x00, // 0x1000  mov ecx, 0x200000
      0xf6, 0xc1, 0x07, //             0x1005  loop: test cl, 7
      0x75, 0x03, //                   0x1008  jnz 0x100d
      0x48, 0xff, 0xc0, //             0x100a  inc rax
      0xff, 0xc9, //                   0x100d  dec ecx
      0x75, 0xf4, //                   0x100f  jnz 0x1005
    ]);
    const map = new SharedArrayBuffer(1 << 12);
    const flag = new SharedArrayBuffer(4);
    engine.hookAddCoverage(map);
    const worker = new Worker(READER, { eval: true, workerData: { map, flag } });
    const result = new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await new Promise((resolve) => worker.once('online', resolve));
    await engine.emuStartAsync(BASE, 0x1011);
    Atomics.store(new Int32Array(flag), 0, 1);
    const seen = await result;
    await worker.terminate();
    assert.deepEqual(seen.map, Array.from(new Uint8Array(map)));
    assert.equal(seen.decreased, false);
    assert.ok(seen.polls > 0);
    assert.equal(engine.regRead(X86_REG.RAX), BigInt(0x200000 / 8));
    engine.close();
  });

  it('engines on the main thread and in a Worker count into one map', { timeout: 60000 }, async () => {
    const map = new SharedArrayBuffer(4096);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { Unicorn, ARCH, MODE, PROT, X86_REG } = require(workerData.modulePath);
      const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
      engine.memMap(0x1000, 0x1000, PROT.ALL);
      engine.memWrite(0x1000, Buffer.from(workerData.program));
      engine.regWrite(X86_REG.RSP, workerData.stack);
      engine.hookAddCoverage(workerData.map);
      engine.emuStart(0x1000, workerData.end);
      engine.close();
      parentPort.postMessage('done');
    `, { eval: true, workerData: { modulePath: require.resolve('..'), program: PROGRAM, stack: STACK_TOP, end: PROGRAM_END, map } });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await worker.terminate();
    const once = new Uint8Array(map).slice();
    const engine = programEngine();
    engine.hookAddCoverage(map);
    engine.emuStart(BASE, PROGRAM_END);
    assert.deepEqual(new Uint8Array(map), once.map((hits) => hits * 2));
    engine.close();
  });
});
