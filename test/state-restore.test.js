'use strict';

// stateRestore brings back only what changed since the state was saved or
// last restored, where the engine knows it exactly, and compares or copies
// the rest. Whatever way it takes, the engine must afterwards hold exactly
// what the state says: these tests change the engine in every way there is
// between restores (random guest stores of every size, stores across pages
// and regions, string instructions, memWrite, writes into a Buffer mapped in
// place and into the state's own Buffers, map, unmap and protect) and check
// each restore against the state and against a full restore of the same
// state into a fresh engine.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn } = require('./helpers/engine');
const { Random, testSeed } = require('./helpers/random');

const { Unicorn, ARCH, MODE, PROT, X86_REG } = unicorn;

const le64 = (value) => {
  const bytes = Buffer.alloc(8);
  bytes.writeBigUInt64LE(BigInt.asUintN(64, BigInt(value)));
  return [...bytes];
};

// x86-64 instructions the random programs are made of.
const X86 = {
  movRdi: (value) => [0x48, 0xbf, ...le64(value)], // movabs rdi, value
  movRsi: (value) => [0x48, 0xbe, ...le64(value)], // movabs rsi, value
  movRcx: (value) => [0x48, 0xb9, ...le64(value)], // movabs rcx, value
  movRax: (value) => [0x48, 0xb8, ...le64(value)], // movabs rax, value
  movRsp: (value) => [0x48, 0xbc, ...le64(value)], // movabs rsp, value
  movqXmm0Rax: [0x66, 0x48, 0x0f, 0x6e, 0xc0], //     movq xmm0, rax
  store: {
    1: [0x88, 0x07], //                               mov byte ptr [rdi], al
    2: [0x66, 0x89, 0x07], //                         mov word ptr [rdi], ax
    4: [0x89, 0x07], //                               mov dword ptr [rdi], eax
    8: [0x48, 0x89, 0x07], //                         mov qword ptr [rdi], rax
    16: [0xf3, 0x0f, 0x7f, 0x07], //                  movdqu xmmword ptr [rdi], xmm0
  },
  fxsave: [0x0f, 0xae, 0x07], //                      fxsave [rdi] (512 bytes)
  repMovsb: [0xf3, 0xa4], //                          rep movsb byte ptr [rdi], byte ptr [rsi]
  repStosb: [0xf3, 0xaa], //                          rep stosb byte ptr [rdi], al
  std: [0xfd], //                                     std
  cld: [0xfc], //                                     cld
  pushRax: [0x50], //                                 push rax
  callNext: [0xe8, 0x00, 0x00, 0x00, 0x00], //        call $+5 (pushes its return address)
};

// The regions of the machine under test. Code is written at CODE by each
// round; FIXED holds a program that ran before the first save, so that its
// translation dates from before any tracking.
const CODE = 0x1000;
const FIXED = 0x2000;
const LAYOUT = [
  { address: 0x1000n, size: 0x2000, perms: PROT.ALL },
  { address: 0x10000n, size: 0x6000, perms: PROT.RW },
  { address: 0x16000n, size: 0x3000, perms: PROT.RW },
  { address: 0x30000n, size: 0x2000, perms: PROT.READ },
  { address: 0x40000n, size: 0x4000, perms: PROT.RW },
];
const WRITABLE = [[0x10000, 0x19000], [0x40000, 0x44000]]; // [begin, end): the RW regions, A and B touch
const READ_ONLY = 0x30000;
const STACK_TOP = 0x44000;
const IN_PLACE = 0x90000;
const CPU = [
  X86_REG.RAX, X86_REG.RBX, X86_REG.RCX, X86_REG.RDX, X86_REG.RSI, X86_REG.RDI, X86_REG.RSP, X86_REG.RBP,
  X86_REG.R8, X86_REG.R15, X86_REG.RIP, X86_REG.RFLAGS, X86_REG.XMM0,
];

// A store-heavy program for FIXED: each kind of store once, into A and B.
function fixedProgram() {
  return [
    ...X86.movRax(0x0123456789abcdefn), ...X86.movqXmm0Rax,
    ...X86.movRdi(0x10ffe), ...X86.store[8], //   across the first page boundary of A
    ...X86.movRdi(0x15ff9), ...X86.store[16], //  across the boundary of A and B
    ...X86.movRdi(0x17000), ...X86.fxsave,
    ...X86.movRdi(0x12fff), ...X86.movRsi(0x30000), ...X86.movRcx(0x41), ...X86.repMovsb,
    ...X86.movRsp(0x43ffc), ...X86.pushRax, ...X86.callNext,
  ];
}

// A random program of `count` stores of every kind. Returns its bytes.
function randomProgram(random, count, { faulting = false } = {}) {
  const code = [];
  const inWritable = (size) => {
    const [begin, end] = random.pick(WRITABLE);
    // Often right across a boundary of the pieces the engine tracks (256
    // bytes) or of a page.
    if (random.next() < 0.4) {
      const step = random.pick([0x100, 0x1000]);
      const boundary = begin + step * random.int(1, (end - begin) / step - 1);
      return boundary - random.int(1, Math.max(1, size - 1));
    }
    return random.int(begin, end - size);
  };
  for (let i = 0; i < count; i++) {
    code.push(...X86.movRax(BigInt(random.int(0, 2 ** 30)) * 0x9e3779b97n), ...X86.movqXmm0Rax);
    const kind = random.int(0, 9);
    if (kind <= 4) {
      const size = random.pick([1, 2, 4, 8, 16]);
      code.push(...X86.movRdi(inWritable(size)), ...X86.store[size]);
    } else if (kind === 5) {
      const length = random.int(1, 300);
      const backwards = random.next() < 0.3;
      // Forwards from the lowest address, or backwards from the highest.
      const low = inWritable(length);
      const source = random.int(0x10000, 0x18000 - length);
      code.push(...(backwards ? X86.std : X86.cld),
        ...X86.movRdi(backwards ? low + length - 1 : low), ...X86.movRsi(backwards ? source + length - 1 : source),
        ...X86.movRcx(length), ...(random.next() < 0.5 ? X86.repMovsb : X86.repStosb), ...X86.cld);
    } else if (kind === 6) {
      code.push(...X86.movRdi((inWritable(512 + 16) + 15) & ~15), ...X86.fxsave);
    } else {
      code.push(...X86.movRsp(random.int(0x40100, STACK_TOP) & ~7), ...X86.pushRax, ...X86.callNext);
    }
  }
  // A store into read-only memory ends the run with an error, after the
  // stores before it were made.
  if (faulting) code.push(...X86.movRdi(READ_ONLY + random.int(0, 0xff8)), ...X86.store[8]);
  return Buffer.from(code);
}

function memoryOfEngine(engine) {
  return engine.memRegions().map(({ begin, end, perms }) => {
    const size = Number(end - begin) + 1;
    return { address: begin, size, perms, bytes: engine.memRead(begin, size) };
  });
}

// Compares region by region, naming the first differing byte (a deepEqual
// of the whole would print kilobytes).
function assertSameMemory(actual, expected, label) {
  assert.deepEqual(actual.map(({ address, size, perms }) => ({ address, size, perms })),
    expected.map(({ address, size, perms }) => ({ address, size, perms })), `${label}: layout`);
  for (let i = 0; i < expected.length; i++) {
    if (actual[i].bytes.equals(expected[i].bytes)) continue;
    let at = 0;
    while (actual[i].bytes[at] === expected[i].bytes[at]) at++;
    assert.fail(`${label}: region 0x${expected[i].address.toString(16)} differs at offset 0x${at.toString(16)} ` +
      `(0x${actual[i].bytes[at].toString(16)}, expected 0x${expected[i].bytes[at].toString(16)})`);
  }
}

function filledEngine(random) {
  const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
  for (const { address, size, perms } of LAYOUT) {
    engine.memMap(address, size, perms);
    engine.memWrite(address, Buffer.from(Array.from({ length: size }, () => random.int(0, 255))));
  }
  engine.regWriteBatch(CPU.slice(0, 10), CPU.slice(0, 10).map(() => BigInt(random.int(0, 2 ** 31))));
  return engine;
}

// The state as a hand-made object with copies of its bytes: what a full
// restore into a fresh engine takes.
function copyOfState(state, memory) {
  return {
    context: state.context,
    memory: memory.map(({ address, size, perms, bytes }) => ({ address, size, perms, data: Buffer.from(bytes) })),
  };
}

describe('stateRestore against a full restore', () => {
  it('x86-64: every kind of change between restores, 400 rounds', { timeout: 120000 }, () => {
    const seed = testSeed();
    const random = new Random(seed).fork(13);
    const engine = filledEngine(random);
    engine.memWrite(FIXED, Buffer.from(fixedProgram()));
    const fixedEnd = FIXED + fixedProgram().length;
    engine.emuStart(FIXED, fixedEnd);

    // Two states: the one most rounds go back to, and another now and then.
    const main = engine.stateSave();
    const mainMemory = memoryOfEngine(engine);
    const mainCpu = engine.regReadBatch(CPU);
    engine.memWrite(0x10000, Buffer.alloc(0x3000, 0x7e));
    engine.regWrite(X86_REG.RBX, 0x5555n);
    const other = engine.stateSave();
    const otherMemory = memoryOfEngine(engine);
    const otherCpu = engine.regReadBatch(CPU);
    engine.stateRestore(main);

    const states = [
      { state: main, memory: mainMemory, cpu: mainCpu },
      { state: other, memory: otherMemory, cpu: otherCpu },
    ];
    const counts = {};
    const act = (name, fn) => { counts[name] = (counts[name] ?? 0) + 1; fn(); };
    // Refusals the changes meet once memory was unmapped or protected, or is
    // read-only: the library's, which the engine reports and survives.
    const guarded = (fn) => {
      try {
        fn();
      } catch (err) {
        assert.match(err.message, /UC_ERR_(WRITE_PROT|WRITE_UNMAPPED|READ_UNMAPPED|MAP|NOMEM)\b/);
      }
    };
    let inPlace = null;
    for (let round = 0; round < 400; round++) {
      const label = `seed ${seed}, round ${round}`;
      const target = round % 37 === 36 ? states[1] : states[0];
      for (let step = random.int(1, 3); step > 0; step--) {
        const choice = random.int(0, 99);
        if (choice < 45) {
          act('guest stores', () => {
            const program = randomProgram(random, random.int(1, 12), { faulting: random.next() < 0.1 });
            engine.memWrite(CODE, program);
            guarded(() => engine.emuStart(CODE, CODE + program.length));
          });
        } else if (choice < 55) {
          act('stores of code translated before the first save', () => guarded(() => engine.emuStart(FIXED, fixedEnd)));
        } else if (choice < 72) {
          act('memWrite', () => {
            const [begin, end] = random.pick([...WRITABLE, [0x1000, 0x3000], [0x30000, 0x32000]]);
            const length = random.int(1, 0x1800);
            const address = random.int(begin, end - length);
            // Code gets nops (random bytes could loop for ever or abort the library).
            const bytes = begin === 0x1000 ? Buffer.alloc(length, 0x90) // nop
              : Buffer.from(Array.from({ length }, () => random.int(0, 255)));
            guarded(() => engine.memWrite(address, bytes));
          });
        } else if (choice < 80 && round > 200) {
          // From here on the state's Buffer is the script's: that region is
          // compared at every restore.
          act('writes into the state\'s data', () => {
            const record = target.state.memory[random.int(1, 2)];
            const model = target.memory.find((region) => region.address === record.address);
            const offset = random.int(0, record.size - 64);
            const bytes = Buffer.from(Array.from({ length: 64 }, () => random.int(0, 255)));
            bytes.copy(record.data, offset);
            bytes.copy(model.bytes, offset);
          });
        } else if (choice < 86) {
          act('a Buffer mapped in place, written by the script and the guest', () => {
            if (inPlace === null) {
              inPlace = Buffer.alloc(0x2000);
              engine.memMapPtr(IN_PLACE, inPlace, PROT.RW);
            }
            inPlace.fill(random.int(0, 255), random.int(0, 0x1000));
            const program = Buffer.from([...X86.movRax(random.int(0, 2 ** 30)), ...X86.movRdi(IN_PLACE + 0xff8), ...X86.store[16]]);
            engine.memWrite(CODE, program);
            engine.emuStart(CODE, CODE + program.length);
          });
        } else {
          act('map, unmap or protect', () => {
            const change = random.int(0, 3);
            if (change === 0) guarded(() => engine.memMap(0x80000, 0x1000, PROT.ALL));
            else if (change === 1) guarded(() => engine.memUnmap(0x17000, 0x1000));
            else if (change === 2) engine.memProtect(0x12000, 0x2000, PROT.READ);
            else {
              // The same layout again, with new, zeroed memory in it.
              guarded(() => engine.memUnmap(0x40000, 0x4000));
              engine.memMap(0x40000, 0x4000, PROT.RW);
            }
          });
        }
      }
      engine.stateRestore(target.state);
      inPlace = null; // the restore unmapped it
      const restored = memoryOfEngine(engine);
      assertSameMemory(restored, target.memory, label);
      assert.deepEqual(engine.regReadBatch(CPU), target.cpu, `${label}: registers`);

      if (round % 10 === 0) {
        const fresh = new Unicorn(ARCH.X86, MODE.MODE_64);
        fresh.stateRestore(copyOfState(target.state, target.memory));
        assertSameMemory(restored, memoryOfEngine(fresh), `${label}: against a full restore`);
        assert.deepEqual(engine.regReadBatch(CPU), fresh.regReadBatch(CPU), `${label}: registers against a full restore`);
        fresh.close();
      }
    }
    // Every kind of change was made.
    assert.equal(Object.keys(counts).length, 6, JSON.stringify(counts));
    engine.close();
  });

  it('asynchronous runs, with memWrite from an interrupt callback during the run, 30 rounds', { timeout: 60000 }, async () => {
    const seed = testSeed();
    const random = new Random(seed).fork(19);
    const engine = filledEngine(random);
    const state = engine.stateSave();
    const saved = memoryOfEngine(engine);
    const cpu = engine.regReadBatch(CPU);
    let written = 0;
    // The guest waits in its interrupt while the callback writes memory.
    engine.hookAdd(unicorn.HOOK.INTR, () => {
      engine.memWrite(random.int(0x10000, 0x18f00), Buffer.alloc(random.int(1, 0x100), 0xa5));
      written += 1;
    });
    for (let round = 0; round < 30; round++) {
      const program = Buffer.concat([
        randomProgram(random, random.int(1, 6)),
        Buffer.from([0xcd, 0x80]), // int 0x80
        randomProgram(random, random.int(1, 6)),
      ]);
      engine.memWrite(CODE, program);
      await engine.emuStartAsync(CODE, CODE + program.length);
      engine.stateRestore(state);
      assertSameMemory(memoryOfEngine(engine), saved, `seed ${seed}, round ${round}`);
      assert.deepEqual(engine.regReadBatch(CPU), cpu);
    }
    assert.equal(written, 30);
    engine.close();
  });

  it('writes spread over more of a large region than the engine lists, and runs of writes across 16 KiB', { timeout: 60000 }, () => {
    // The engine lists which 16 KiB spans of its bits were written, up to
    // 1024 of them; past that a restore visits all of them. 20 MiB has 1280.
    const BASE = 0x1000000;
    const SIZE = 20 * 2 ** 20;
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(0x1000, 0x1000, PROT.ALL);
    engine.memMap(BASE, SIZE, PROT.RW);
    const saved = Buffer.alloc(SIZE);
    for (let i = 0; i < SIZE; i += 4) saved.writeUInt32LE((i * 2654435761) >>> 0, i);
    engine.memWrite(BASE, saved);
    const code = Buffer.from([
      ...X86.movRdi(BASE + 3 * 0x4000 - 0x80), ...X86.movRcx(0x100), ...X86.movRax(0x5a), ...X86.repStosb,
      ...X86.movRdi(BASE + 5 * 0x4000 - 4), ...X86.store[8],
    ]);
    engine.memWrite(0x1000, code);
    const state = engine.stateSave();
    // The tracking is in place from the second restore on.
    engine.stateRestore(state);
    engine.stateRestore(state);
    const rounds = [
      ['a byte in every 16 KiB', () => { for (let at = 7; at < SIZE; at += 0x4000) engine.memWrite(BASE + at, Buffer.from([0xee])); }],
      ['a few words after that', () => engine.memWrite(BASE + 0x100000, Buffer.alloc(8, 0x11))],
      ['40 KiB from just before a 16 KiB span, and guest stores across two',
        () => { engine.memWrite(BASE + 0x4000 - 100, Buffer.alloc(40 * 1024, 0x33)); engine.emuStart(0x1000, 0x1000 + code.length); }],
      ['the whole region', () => engine.memWrite(BASE, Buffer.alloc(SIZE, 0x77))],
      ['the guest stores alone', () => engine.emuStart(0x1000, 0x1000 + code.length)],
    ];
    for (const [name, change] of rounds) {
      change();
      assert.ok(!engine.memRead(BASE, SIZE).equals(saved), `${name}: changed memory`);
      engine.stateRestore(state);
      assert.ok(engine.memRead(BASE, SIZE).equals(saved), `${name}: restored`);
    }
    engine.close();
  });

  it('the code restored is the code that runs next, also where the guest rewrote it', () => {
    const engine = new Unicorn(ARCH.X86, MODE.MODE_64);
    engine.memMap(0x1000, 0x1000, PROT.ALL);
    const run = [
      0xb8, 0x11, 0x00, 0x00, 0x00, //             0x1000 mov eax, 0x11
      0xc6, 0x04, 0x25, 0x01, 0x10, 0x00, 0x00, 0x22, // 0x1005 mov byte ptr [0x1001], 0x22 (rewrites the immediate)
    ];
    engine.memWrite(0x1000, Buffer.from(run));
    const state = engine.stateSave();
    for (let round = 0; round < 4; round++) {
      engine.emuStart(0x1000, 0x1005); // mov eax, imm as the bytes say now
      assert.equal(engine.regRead(X86_REG.EAX), 0x11, `round ${round}: the state's code ran`);
      engine.emuStart(0x1000, 0x100d); // and the guest rewrites it
      engine.emuStart(0x1000, 0x1005);
      assert.equal(engine.regRead(X86_REG.EAX), 0x22, `round ${round}: the rewritten code ran`);
      engine.stateRestore(state);
    }
    engine.close();
  });

  it('x86 with paging turned on by the guest: the page walker writes the tables unseen', () => {
    // Page tables that map the first 4 MiB (the page at 0x13000 to 0x18000);
    // the guest turns paging on and stores at 0x13010. The page walker sets
    // accessed and dirty bits in the tables, stores no write hook sees.
    const engine = new Unicorn(ARCH.X86, MODE.MODE_32);
    engine.memMap(0x1000, 0x1000, PROT.ALL);
    engine.memMap(0x10000, 0x10000, PROT.RW);
    engine.memMap(0x20000, 0x2000, PROT.RW);
    const directory = Buffer.alloc(0x1000);
    directory.writeUInt32LE(0x21000 | 3, 0); // present, writable
    const table = Buffer.alloc(0x1000);
    for (let page = 0; page < 1024; page++) table.writeUInt32LE(((page === 0x13 ? 0x18 : page) << 12) | 3, page * 4);
    engine.memWrite(0x20000, directory);
    engine.memWrite(0x21000, table);
    const code = [
      0xb8, 0x00, 0x00, 0x02, 0x00, //                         0x1000 mov eax, 0x20000
      0x0f, 0x22, 0xd8, //                                     0x1005 mov cr3, eax
      0x0f, 0x20, 0xc0, //                                     0x1008 mov eax, cr0
      0x0d, 0x00, 0x00, 0x00, 0x80, //                         0x100b or eax, 0x80000000 (PG)
      0x0f, 0x22, 0xc0, //                                     0x1010 mov cr0, eax
      0xc7, 0x05, 0x10, 0x30, 0x01, 0x00, 0xef, 0xbe, 0xad, 0xde, // 0x1013 mov dword ptr [0x13010], 0xdeadbeef
    ];
    engine.memWrite(0x1000, Buffer.from(code));
    const state = engine.stateSave();
    const saved = memoryOfEngine(engine);
    // The tracking is in place from the second restore on.
    engine.stateRestore(state);
    engine.stateRestore(state);
    for (let round = 0; round < 3; round++) {
      engine.emuStart(0x1000, 0x1000 + code.length);
      assert.equal(engine.memRead(0x21000 + 0x13 * 4, 4).readUInt32LE(0), 0x18000 | 0x60 | 3, 'accessed and dirty');
      engine.stateRestore(state);
      assertSameMemory(memoryOfEngine(engine), saved, `round ${round}`);
      assert.equal(engine.regRead(X86_REG.CR0) & 0x80000000n, 0n);
    }
    engine.close();
  });

  // Architectures without tracking compare every region at each restore.
  const UNTRACKED = [
    ['ARM', ARCH.ARM, MODE.UC_MODE_ARM, [
      0x00, 0x10, 0x80, 0xe5, // str r1, [r0]
      0x04, 0x20, 0x80, 0xe5, // str r2, [r0, #4]
    ]],
    ['MIPS32 in kseg0', ARCH.MIPS, MODE.UC_MODE_MIPS32 | MODE.UC_MODE_LITTLE_ENDIAN, [
      0x00, 0x00, 0x85, 0xac, // sw a1, 0(a0)
      0x04, 0x00, 0x86, 0xac, // sw a2, 4(a0)
    ]],
  ];
  for (const [name, arch, mode, code] of UNTRACKED) {
    it(`${name}: stores and memWrite between restores, 60 rounds`, { timeout: 60000 }, () => {
      const seed = testSeed();
      const random = new Random(seed).fork(17);
      const base = arch === ARCH.MIPS ? 0x80000000 : 0;
      const engine = new Unicorn(arch, mode);
      engine.memMap(base + 0x10000, 0x1000, PROT.ALL);
      engine.memMap(base + 0x20000, 0x8000, PROT.RW);
      engine.memWrite(base + 0x10000, Buffer.from(code));
      engine.memWrite(base + 0x20000, Buffer.from(Array.from({ length: 0x8000 }, () => random.int(0, 255))));
      const state = engine.stateSave();
      const memory = memoryOfEngine(engine);
      const [first, second, third] = arch === ARCH.MIPS
        ? [unicorn.MIPS_REG.A0, unicorn.MIPS_REG.A1, unicorn.MIPS_REG.A2]
        : [unicorn.ARM_REG.R0, unicorn.ARM_REG.R1, unicorn.ARM_REG.R2];
      for (let round = 0; round < 60; round++) {
        engine.regWriteBatch([first, second, third], [base + 0x20000 + random.int(0, 0x1ffe) * 4, random.int(0, 2 ** 31), random.int(0, 2 ** 31)]);
        engine.emuStart(base + 0x10000, base + 0x10000 + code.length);
        engine.memWrite(base + 0x20000 + random.int(0, 0x7f00), Buffer.alloc(random.int(1, 0x100), random.int(0, 255)));
        engine.stateRestore(state);
        assertSameMemory(memoryOfEngine(engine), memory, `seed ${seed}, round ${round}`);
      }
      engine.close();
    });
  }
});
