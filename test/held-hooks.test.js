'use strict';

// Callbacks that hold the guest: hooks added with { hold: true }, interrupt
// and instruction hooks, and memory-mapped devices. The callback runs while
// the guest waits at its event (inline during emuStart, on the JavaScript
// thread while the run thread waits during emuStartAsync): it sees and may
// change registers and memory, its emuStop stops where the library stops for
// a hook's uc_emu_stop, its result means what it means to the library, and
// its exception ends the run.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { unicorn, x86Engine, assertThrowsExactly, assertEngineError, BASE } = require('./helpers/engine');
const { runInChild } = require('./helpers/child');
const { ringBytes } = require('./helpers/ring');
const constants = require('../constants');

const { Unicorn, ARCH, MODE, PROT, HOOK, MEM, X86_REG, ARM_REG, ARM64_REG, ERR } = unicorn;
const root = path.join(__dirname, '..');

// Runs `engine` from `begin` to `until` either way; what the run threw (or
// the promise rejected with), else undefined.
async function run(kind, engine, begin, until, timeout = 5_000_000) {
  try {
    if (kind === 'emuStart') engine.emuStart(begin, until, timeout);
    else await engine.emuStartAsync(begin, until, timeout);
    return undefined;
  } catch (err) {
    return err;
  }
}
const KINDS = ['emuStart', 'emuStartAsync'];

const words32 = (...words) => Buffer.concat(words.map((word) => {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(word >>> 0);
  return bytes;
}));

// Five `inc rax` at 0x1000, 0x1003, ..., 0x100c.
const INC5 = [0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0];

describe('hookAdd options', () => {
  it('an options object stands for the positional range, and hold is a boolean', () => {
    const engine = x86Engine(INC5);
    const seen = { positional: [], options: [] };
    engine.hookAdd(HOOK.CODE, (address) => seen.positional.push(address), 0x1003, 0x1006);
    engine.hookAdd(HOOK.CODE, (address) => seen.options.push(address), { begin: 0x1003n, end: 0x1006, hold: true });
    engine.emuStart(BASE, BASE + INC5.length);
    // The held one ran during the run; the deferred one has not yet.
    assert.deepEqual(seen, { positional: [], options: [0x1003n, 0x1006n] });
    engine.close();
  });

  it('refuses hold: false for the hooks that always hold, and unknown types as before', () => {
    const engine = x86Engine();
    const text = 'interrupt and instruction hooks always hold the guest: hold cannot be false';
    assertThrowsExactly(() => engine.hookAdd(HOOK.INTR, () => {}, { hold: false }), TypeError, text);
    assertThrowsExactly(() => engine.hookAdd(HOOK.INSN, () => {}, { instruction: constants.UC_X86_INS_SYSCALL, hold: false }), TypeError, text);
    assertThrowsExactly(() => engine.hookAdd(HOOK.INSN_INVALID, () => {}, { hold: 0 }), TypeError, text);
    assertEngineError(() => engine.hookAdd(HOOK.INSN, () => {}, { instruction: constants.UC_X86_INS_RDTSC }), 'Failed to add hook', ERR.UC_ERR_HOOK);
    assertThrowsExactly(() => engine.hookAdd(HOOK.CODE, () => {}, { instruction: 'x' }), TypeError, 'A number was expected');
    engine.close();
  });

  it('an options object\'s getters may run script code: the guard is checked after them', () => {
    const engine = x86Engine();
    const options = { get hold() { engine.close(); return true; } };
    assertThrowsExactly(() => engine.hookAdd(HOOK.CODE, () => {}, options), Error, 'Engine is closed');
  });
});

describe('held code, block and memory hooks', () => {
  for (const kind of KINDS) {
    it(`see the registers of the moment, and emuStop stops where the library stops: ${kind}`, { timeout: 30000 }, async () => {
      const engine = x86Engine(INC5);
      const seen = [];
      engine.hookAdd(HOOK.CODE, (address, size, sequence) => {
        seen.push([address, engine.regRead(X86_REG.RAX)]);
        assert.equal(typeof sequence, 'bigint');
        if (address === 0x1006n) engine.emuStop(); // before the instruction at 0x1006
      }, { hold: true });
      assert.equal(await run(kind, engine, BASE, BASE + INC5.length), undefined);
      assert.deepEqual(seen, [[0x1000n, 0n], [0x1003n, 1n], [0x1006n, 2n]]);
      assert.deepEqual(engine.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [0x1006n, 2n]);
      assert.deepEqual(engine.stopReason, { kind: 'emuStop' });
      engine.close();
    });

    it(`a block hook's stop leaves the block unrun; a memory hook's, the program counter at the block's start: ${kind}`, { timeout: 30000 }, async () => {
      // 0x1000 inc rax ; 0x1003 jmp 0x1005 ; 0x1005 inc rax ; 0x1008 mov [0x2000], rax ; 0x1010 inc rax
      const code = [0x48, 0xff, 0xc0, 0xeb, 0x00, 0x48, 0xff, 0xc0, 0x48, 0x89, 0x04, 0x25, 0x00, 0x20, 0x00, 0x00, 0x48, 0xff, 0xc0];
      const blocks = x86Engine(code);
      blocks.hookAdd(HOOK.BLOCK, (address) => { if (address === 0x1005n) blocks.emuStop(); }, { hold: true });
      await run(kind, blocks, BASE, BASE + code.length);
      assert.deepEqual(blocks.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [0x1005n, 1n]);
      blocks.close();

      const writes = x86Engine(code);
      writes.memMap(0x2000, 0x1000, PROT.RW);
      const stored = [];
      writes.hookAdd(HOOK.MEM_WRITE, (type, address, size, value) => {
        stored.push([type, address, size, value]);
        writes.emuStop();
      }, { hold: true });
      await run(kind, writes, BASE, BASE + code.length);
      assert.deepEqual(stored, [[MEM.UC_MEM_WRITE, 0x2000n, 8, 2n]]);
      // The store was made; the program counter is at the start of its block.
      assert.deepEqual(writes.regReadBatch([X86_REG.RIP, X86_REG.RAX]), [0x1005n, 2n]);
      assert.equal(writes.memRead(0x2000, 8).readBigUInt64LE(), 2n);
      writes.close();
    });

    it(`a callback that throws ends the run there, and the run throws what it threw: ${kind}`, { timeout: 30000 }, async () => {
      const engine = x86Engine(INC5);
      const thrown = new Error('from the held hook');
      const calls = [];
      engine.hookAdd(HOOK.CODE, (address) => {
        calls.push(address);
        if (address === 0x1003n) throw thrown;
      }, { hold: true });
      const uncaught = [];
      const onUncaught = (err) => uncaught.push(err);
      process.on('uncaughtException', onUncaught);
      try {
        assert.equal(await run(kind, engine, BASE, BASE + INC5.length), thrown);
      } finally {
        process.removeListener('uncaughtException', onUncaught);
      }
      assert.deepEqual(calls, [0x1000n, 0x1003n]);
      assert.deepEqual(uncaught, []);
      assert.deepEqual(engine.stopReason, { kind: 'exception' });
      assert.equal(engine.regRead(X86_REG.RIP), 0x1003n);
      engine.close();
    });

    it(`a thrown primitive comes back as it was: ${kind}`, { timeout: 30000 }, async () => {
      const engine = x86Engine(INC5);
      engine.hookAdd(HOOK.BLOCK, () => { throw 42; }, { hold: true }); // eslint-disable-line no-throw-literal
      assert.equal(await run(kind, engine, BASE, BASE + INC5.length), 42);
      engine.close();
    });
  }

  it('methods that need the engine idle stay refused inside a held callback; registers and memory work', { timeout: 30000 }, async () => {
    for (const kind of KINDS) {
      const engine = x86Engine(INC5);
      const outcomes = [];
      engine.hookAdd(HOOK.CODE, (address) => {
        if (address !== 0x1003n) return;
        for (const [name, call] of [
          ['close', () => engine.close()],
          ['hookDel', () => engine.hookDel(1)],
          ['hookAdd', () => engine.hookAdd(HOOK.CODE, () => {})],
          ['emuStart', () => engine.emuStart(BASE, BASE + 3)],
        ]) {
          try { call(); outcomes.push(`${name} allowed`); } catch (err) { outcomes.push(err.message); }
        }
        engine.regWrite(X86_REG.RAX, 100);
        engine.memWrite(0x1800, Buffer.from([1, 2, 3]));
      }, { hold: true });
      await run(kind, engine, BASE, BASE + INC5.length);
      assert.deepEqual(outcomes, [
        'Cannot close engine while emulation is running',
        'Cannot delete hooks while emulation is running',
        'Cannot add hooks while emulation is running',
        'Emulation is already running',
      ], kind);
      assert.equal(engine.regRead(X86_REG.RAX), 104n, kind); // 1, set to 100, then four more
      assert.deepEqual([...engine.memRead(0x1800, 3)], [1, 2, 3]);
      engine.close();
    }
  });

  it('a breakpoint added in a held callback stops the run there', { timeout: 30000 }, async () => {
    for (const kind of KINDS) {
      const engine = x86Engine(INC5);
      engine.hookAdd(HOOK.CODE, (address) => { if (address === 0x1000n) engine.breakpointAdd(0x1009); }, { begin: 0x1000, end: 0x1000, hold: true });
      await run(kind, engine, BASE, BASE + INC5.length);
      assert.deepEqual(engine.stopReason, { kind: 'breakpoint', address: 0x1009n }, kind);
      assert.equal(engine.regRead(X86_REG.RAX), 3n);
      engine.close();
    }
  });
});

describe('held invalid-memory hooks', () => {
  // 0x1000 mov rax, [0x50000] ; 0x1008 inc rax
  const LOAD = [0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x05, 0x00, 0x48, 0xff, 0xc0];

  for (const kind of KINDS) {
    it(`true means the callback dealt with the access, which the library retries: ${kind}`, { timeout: 30000 }, async () => {
      const engine = x86Engine(LOAD);
      const faults = [];
      engine.hookAdd(HOOK.UC_HOOK_MEM_READ_UNMAPPED, (type, address, size) => {
        faults.push([type, address, size]);
        engine.memMap(0x50000, 0x1000, PROT.READ);
        engine.memWrite(0x50000, Buffer.from([7, 0, 0, 0, 0, 0, 0, 0]));
        return true;
      }, { hold: true });
      assert.equal(await run(kind, engine, BASE, BASE + LOAD.length), undefined);
      assert.deepEqual(faults, [[MEM.UC_MEM_READ_UNMAPPED, 0x50000n, 8]]);
      assert.equal(engine.regRead(X86_REG.RAX), 8n);
      engine.close();
    });

    it(`anything else ends the run with the library's fault, the address in the stop reason; nothing is mapped: ${kind}`, { timeout: 30000 }, async () => {
      for (const answer of [false, undefined, 0]) {
        const engine = x86Engine(LOAD);
        engine.hookAdd(HOOK.UC_HOOK_MEM_INVALID, () => answer, { hold: true });
        const err = await run(kind, engine, BASE, BASE + LOAD.length);
        assert.match(err.message, /^Emulation failed: .*\(code: 6\)$/);
        assert.deepEqual(engine.stopReason, { kind: 'fault', error: ERR.UC_ERR_READ_UNMAPPED, address: 0x50000n });
        assert.equal(engine.memRegions().length, 1);
        engine.close();
      }
    });
  }
});

describe('instruction hooks serve the instruction', () => {
  // An x86-64 program that writes "hi\n" and exits with 42 through syscall:
  //   0x1000 mov eax, 1        ; write
  //   0x1005 mov edi, 1        ; to stdout
  //   0x100a mov esi, 0x1100   ; the text
  //   0x100f mov edx, 3
  //   0x1014 syscall
  //   0x1016 mov eax, 60       ; exit
  //   0x101b mov edi, 42
  //   0x1020 syscall
  //   0x1022 jmp $            ; never reached
  const SHIM = [
    0xb8, 0x01, 0x00, 0x00, 0x00, 0xbf, 0x01, 0x00, 0x00, 0x00, 0xbe, 0x00, 0x11, 0x00, 0x00,
    0xba, 0x03, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xb8, 0x3c, 0x00, 0x00, 0x00, 0xbf, 0x2a, 0x00,
    0x00, 0x00, 0x0f, 0x05, 0xeb, 0xfe,
  ];
  for (const kind of KINDS) {
    it(`an x86-64 syscall shim writes and exits: ${kind}`, { timeout: 30000 }, async () => {
      const engine = x86Engine(SHIM);
      engine.memWrite(0x1100, Buffer.from('hi\n'));
      const out = [];
      let status;
      engine.hookAdd(HOOK.INSN, () => {
        const [number, a0, a1, a2] = engine.regReadBatch([X86_REG.RAX, X86_REG.RDI, X86_REG.RSI, X86_REG.RDX]);
        if (number === 1n && a0 === 1n) {
          out.push(engine.memRead(a1, Number(a2)).toString());
          engine.regWrite(X86_REG.RAX, a2);
        } else if (number === 60n) {
          status = Number(a0);
          engine.emuStop();
        }
      }, { instruction: constants.UC_X86_INS_SYSCALL });
      assert.equal(await run(kind, engine, BASE, 0x2000), undefined);
      assert.deepEqual(out, ['hi\n']);
      assert.equal(status, 42);
      assert.equal(engine.regRead(X86_REG.RAX), 60n);
      assert.deepEqual(engine.stopReason, { kind: 'emuStop' });
      engine.close();
    });

    it(`in and out reach a device model, cpuid is answered by the callback: ${kind}`, { timeout: 30000 }, async () => {
      const code = [
        0x66, 0xba, 0x60, 0x00, // 0x1000  mov dx, 0x60
        0xec, //                   0x1004  in al, dx
        0x88, 0xc3, //             0x1005  mov bl, al
        0xb0, 0x41, //             0x1007  mov al, 0x41
        0xee, //                   0x1009  out dx, al
        0x31, 0xc0, //             0x100a  xor eax, eax
        0x0f, 0xa2, //             0x100c  cpuid
      ];
      const engine = x86Engine(code);
      const device = { status: 0x5a, written: [] };
      engine.hookAdd(HOOK.INSN, (port, size) => (port === 0x60 && size === 1 ? device.status : 0xff), { instruction: constants.UC_X86_INS_IN });
      engine.hookAdd(HOOK.INSN, (port, size, value) => {
        device.written.push([port, size, value, engine.regRead(X86_REG.BL)]); // BL: what `in` read
      }, 1, 0, constants.UC_X86_INS_OUT);
      engine.hookAdd(HOOK.INSN, () => {
        engine.regWriteBatch([X86_REG.EAX, X86_REG.EBX, X86_REG.ECX, X86_REG.EDX], [1, 0x756e6547, 0x6c65746e, 0x49656e69]);
        return true; // the instruction is skipped
      }, { instruction: constants.UC_X86_INS_CPUID });
      assert.equal(await run(kind, engine, BASE, BASE + code.length), undefined);
      assert.deepEqual(device.written, [[0x60, 1, 0x41, 0x5a]]);
      assert.deepEqual(engine.regReadBatch([X86_REG.EAX, X86_REG.EBX, X86_REG.ECX, X86_REG.EDX]),
        [1, 0x756e6547, 0x6c65746e, 0x49656e69]);
      engine.close();
    });

    it(`ARM64 mrs of a system register is answered by the callback: ${kind}`, { timeout: 30000 }, async () => {
      const engine = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
      engine.memMap(0x1000, 0x1000, PROT.ALL);
      engine.memWrite(0x1000, words32(
        0xd5380000, // 0x1000  mrs x0, midr_el1
        0x91000401, // 0x1004  add x1, x0, #1
        0xd53bd042, // 0x1008  mrs x2, tpidr_el0
      ));
      engine.regWrite(constants.UC_ARM64_REG_TPIDR_EL0, 0x77n);
      const seen = [];
      engine.hookAdd(HOOK.INSN, (register, cpRegister) => {
        seen.push([register, { ...cpRegister }]);
        if (cpRegister.op0 !== 3 || cpRegister.crn !== 0) return false; // the library reads it
        engine.regWrite(register, 0x4142n);
        return true;
      }, { instruction: constants.UC_ARM64_INS_MRS });
      assert.equal(await run(kind, engine, 0x1000, 0x100c), undefined);
      assert.deepEqual(seen, [
        [ARM64_REG.X0, { crn: 0, crm: 0, op0: 3, op1: 0, op2: 0, val: 0n }],
        [ARM64_REG.X2, { crn: 13, crm: 0, op0: 3, op1: 3, op2: 2, val: 0n }],
      ]);
      assert.deepEqual(engine.regReadBatch([ARM64_REG.X0, ARM64_REG.X1, ARM64_REG.X2]), [0x4142n, 0x4143n, 0x77n]);
      engine.close();
    });

    it(`ARM and ARM64 system calls through svc, served by an interrupt hook: ${kind}`, { timeout: 30000 }, async () => {
      const programs = [
        ['ARM', ARCH.ARM, MODE.UC_MODE_ARM, ARM_REG, 'R7', ['R0', 'R1', 'R2'], words32(
          0xe3a07004, // mov r7, #4          write
          0xe3a00001, // mov r0, #1
          0xe3011100, // movw r1, #0x1100
          0xe3a02003, // mov r2, #3
          0xef000000, // svc #0
          0xe3a07001, // mov r7, #1          exit
          0xe3a0002a, // mov r0, #42
          0xef000000, // svc #0
          0xeafffffe, // b .
        )],
        ['ARM64', ARCH.ARM64, MODE.UC_MODE_ARM, ARM64_REG, 'X8', ['X0', 'X1', 'X2'], words32(
          0xd2800808, // mov x8, #64         write
          0xd2800020, // mov x0, #1
          0xd2822001, // mov x1, #0x1100
          0xd2800062, // mov x2, #3
          0xd4000001, // svc #0
          0xd2800ba8, // mov x8, #93         exit
          0xd2800540, // mov x0, #42
          0xd4000001, // svc #0
          0x14000000, // b .
        )],
      ];
      for (const [name, arch, mode, REG, numberReg, argRegs, code] of programs) {
        const engine = new Unicorn(arch, mode);
        engine.memMap(0x1000, 0x1000, PROT.ALL);
        engine.memWrite(0x1000, code);
        engine.memWrite(0x1100, Buffer.from('hi\n'));
        const ids = [REG[numberReg], ...argRegs.map((reg) => REG[reg])];
        const out = [];
        let status;
        engine.hookAdd(HOOK.INTR, () => {
          const [number, a0, a1, a2] = engine.regReadBatch(ids).map(BigInt);
          if ((number === 4n || number === 64n) && a0 === 1n) out.push(engine.memRead(a1, Number(a2)).toString());
          else if (number === 1n || number === 93n) { status = Number(a0); engine.emuStop(); }
        }, { hold: true });
        assert.equal(await run(kind, engine, 0x1000, 0x2000), undefined, name);
        assert.deepEqual(out, ['hi\n'], name);
        assert.equal(status, 42, name);
        engine.close();
      }
    });
  }

  it('an invalid instruction: true means no error (the library ends the run after the callback), false its error', { timeout: 30000 }, async () => {
    // 0x1000 inc rax ; 0x1003 ud2 ; 0x1005 inc rax
    const code = [0x48, 0xff, 0xc0, 0x0f, 0x0b, 0x48, 0xff, 0xc0];
    for (const kind of KINDS) {
      for (const answer of [true, false]) {
        const engine = x86Engine(code);
        const at = [];
        engine.hookAdd(HOOK.INSN_INVALID, () => {
          at.push(engine.regRead(X86_REG.RIP));
          engine.regWrite(X86_REG.RIP, 0x1005); // past the ud2: the library ends the run all the same
          return answer;
        });
        const err = await run(kind, engine, BASE, BASE + code.length);
        assert.deepEqual(at, [0x1003n]);
        if (answer) assert.equal(err, undefined);
        else assert.match(err.message, /\(code: 10\)$/);
        assert.equal(engine.regRead(X86_REG.RAX), 1n);
        engine.close();
      }
    }
  });
});

describe('memory-mapped devices', () => {
  // 0x1000 mov rax, [0x10000] ; 0x1008 mov [0x10008], rax ; 0x1010 mov ebx, [0x10010]
  const CODE = [
    0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x01, 0x00,
    0x48, 0x89, 0x04, 0x25, 0x08, 0x00, 0x01, 0x00,
    0x8b, 0x1c, 0x25, 0x10, 0x00, 0x01, 0x00,
  ];
  const END = BASE + CODE.length;

  function withDevice(read, write) {
    const engine = x86Engine(CODE);
    engine.mmioMap(0x10000, 0x1000, read, write);
    return engine;
  }

  for (const kind of KINDS) {
    it(`a device register read and written by the guest, 8-byte accesses in two 4-byte halves: ${kind}`, { timeout: 30000 }, async () => {
      const log = [];
      const registers = new Map([[0, 0x11223344], [4, 0x55667788], [0x10, 7]]);
      const engine = withDevice(
        (offset, size) => { log.push(['read', offset, size]); return registers.get(offset) ?? 0; },
        (offset, size, value) => { log.push(['write', offset, size, value]); registers.set(offset, value); },
      );
      assert.equal(await run(kind, engine, BASE, END), undefined);
      assert.equal(engine.regRead(X86_REG.RAX), 0x5566778811223344n);
      assert.equal(engine.regRead(X86_REG.EBX), 7);
      assert.deepEqual(log, [
        ['read', 0, 4], ['read', 4, 4],
        ['write', 8, 4, 0x11223344], ['write', 12, 4, 0x55667788],
        ['read', 0x10, 4],
      ]);
      engine.close();
    });

    it(`a device callback that throws ends the run with what it threw: ${kind}`, { timeout: 30000 }, async () => {
      const thrown = new Error('device fault');
      const engine = withDevice(() => { throw thrown; }, null);
      assert.equal(await run(kind, engine, BASE, END), thrown);
      assert.deepEqual(engine.stopReason, { kind: 'exception' });
      engine.close();
    });
  }

  it('a read-only or write-only device refuses the other direction; memRead and memWrite call it too', () => {
    const readOnly = withDevice(() => 5, null);
    assert.throws(() => readOnly.emuStart(0x1008, END), { message: /\(code: 12\)$/ }); // UC_ERR_WRITE_PROT
    assert.deepEqual(readOnly.memRegions().map((region) => region.perms), [PROT.ALL, PROT.READ]);
    assert.deepEqual([...readOnly.memRead(0x10000, 4)], [5, 0, 0, 0]);
    const thrown = new Error('from the device');
    readOnly.close();
    const failing = withDevice(() => { throw thrown; }, () => { throw thrown; });
    assert.throws(() => failing.memRead(0x10000, 4), (err) => err === thrown);
    assert.throws(() => failing.memWrite(0x10000, Buffer.alloc(4)), (err) => err === thrown);
    failing.close();
    const writeOnly = withDevice(null, () => {});
    assert.throws(() => writeOnly.emuStart(BASE, END), { message: /\(code: 13\)$/ }); // UC_ERR_READ_PROT
    writeOnly.close();
  });

  it('checks its arguments, and the library\'s refusals come first', () => {
    const engine = x86Engine();
    assertThrowsExactly(() => engine.mmioMap(0x10000, 0x1000, () => 0), TypeError, 'Expected 4 arguments: address, size, read, write');
    assertThrowsExactly(() => engine.mmioMap('x', 0x1000, null, null), TypeError, 'address must be a BigInt or Number');
    assertThrowsExactly(() => engine.mmioMap(0x10000, 0x1000, 5, null), TypeError, 'read must be a function or null');
    assertThrowsExactly(() => engine.mmioMap(0x10000, 0x1000, null, {}), TypeError, 'write must be a function or null');
    assertEngineError(() => engine.mmioMap(0x10001, 0x1000, null, null), 'Failed to map device memory', ERR.UC_ERR_ARG);
    assertEngineError(() => engine.mmioMap(0x1000, 0x1000, null, null), 'Failed to map device memory', ERR.UC_ERR_MAP);
    engine.close();
    assertThrowsExactly(() => engine.mmioMap(0x10000, 0x1000, null, null), Error, 'Engine is closed');
  });

  it('stateSave leaves a device out, stateRestore leaves it alone; memUnmap removes it', () => {
    const engine = withDevice(() => 9, () => {});
    engine.memWrite(0x1800, Buffer.from([1, 2]));
    const state = engine.stateSave();
    assert.deepEqual(state.memory.map((record) => record.address), [0x1000n]);
    engine.memWrite(0x1800, Buffer.from([3, 4]));
    engine.stateRestore(state);
    assert.deepEqual([...engine.memRead(0x1800, 2)], [1, 2]);
    assert.deepEqual(engine.memRegions().map((region) => region.begin), [0x1000n, 0x10000n]);
    assert.deepEqual([...engine.memRead(0x10000, 1)], [9]);
    // A state whose memory would lie over the device is refused whole.
    assertEngineError(() => engine.stateRestore({ memory: [{ address: 0x10000n, size: 0x1000, perms: 7 }] }),
      'Failed to restore state', ERR.UC_ERR_MAP);
    engine.memUnmap(0x10000, 0x1000);
    assert.deepEqual(engine.memRegions().map((region) => region.begin), [0x1000n]);
    engine.stateRestore({ memory: [{ address: 0x10000n, size: 0x1000, perms: 7 }] });
    engine.close();
  });

  it('refused during a run, like memMapPtr', { timeout: 30000 }, async () => {
    const engine = x86Engine([0xeb, 0xfe]); // jmp $
    const running = engine.emuStartAsync(BASE, 0x2000);
    assertThrowsExactly(() => engine.mmioMap(0x10000, 0x1000, null, null), Error, 'Cannot map memory while emulation is running');
    engine.emuStop();
    await running;
    engine.close();
  });
});

describe('held callbacks and the life of the run', () => {
  it('a held hook of an asynchronous run while a Worker drains its trace ring', { timeout: 60000 }, async () => {
    const { Worker } = require('node:worker_threads');
    // 0x1000 mov ecx, 2000 ; 0x1005 loop: dec ecx ; jnz loop ; int 0x80
    const code = [0xb9, 0xd0, 0x07, 0x00, 0x00, 0xff, 0xc9, 0x75, 0xfc, 0xcd, 0x80];
    const engine = x86Engine(code);
    const { TraceRing } = require('../trace');
    const ring = new TraceRing({ slotCount: 1 << 12 });
    ring.attach(engine);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { TraceRing } = require(${JSON.stringify(path.join(root, 'trace.js'))});
      const ring = TraceRing.from(workerData);
      let events = 0;
      const timer = setInterval(() => {
        events += ring.drain().length;
        if (events >= 4002) { clearInterval(timer); parentPort.postMessage(events); }
      }, 1);
    `, { eval: true, workerData: ring.buffer });
    let interrupts = 0;
    engine.hookAdd(HOOK.INTR, () => { interrupts += 1; engine.regWrite(X86_REG.RAX, 5); }, { hold: true });
    const drained = new Promise((resolve) => worker.once('message', resolve));
    await engine.emuStartAsync(BASE, BASE + code.length);
    assert.equal(await drained, 4002); // mov, 2000 × (dec, jnz), int
    assert.equal(interrupts, 1);
    assert.equal(engine.regRead(X86_REG.RAX), 5n);
    await worker.terminate();
    engine.close();
  });

  it('a Worker terminated while its guest waits in a held callback ends cleanly', { timeout: 60000 }, async () => {
    const child = await runInChild(`
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const unicorn = require(${JSON.stringify(root)});
        const e = new unicorn.Unicorn(unicorn.ARCH.X86, unicorn.MODE.MODE_64);
        e.memMap(0x1000, 0x1000, unicorn.PROT.ALL);
        e.memWrite(0x1000, Buffer.from([0x48, 0xff, 0xc0, 0xeb, 0xfb])); // inc rax ; jmp 0x1000
        e.hookAdd(unicorn.HOOK.CODE, () => {
          parentPort.postMessage('parked');
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); // for ever
        }, { begin: 0x1003, end: 0x1003, hold: true });
        e.emuStartAsync(0x1000, 0x2000);
      \`, { eval: true });
      worker.once('message', () => setTimeout(() => worker.terminate().then(() => console.log('terminated')), 50));
    `, { timeoutMs: 30000 });
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout.trim(), 'terminated');
  });
});

describe('the OS-shim example', () => {
  it('runs the program compiled from C both ways, and it exits with 42', { timeout: 60000 }, async () => {
    const { execFileSync } = require('node:child_process');
    const out = execFileSync(process.execPath, [path.join(root, 'examples', 'os-shim.js')], { encoding: 'utf8' });
    assert.equal(out, `${'hello from the guest\n'.repeat(3)}emuStart: the guest exited with 42\n` +
      `${'hello from the guest\n'.repeat(3)}emuStartAsync: the guest exited with 42\n`);
  });
});
