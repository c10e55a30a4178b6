'use strict';

// Guest registers: the width rule that decides how a value crosses to
// JavaScript, single reads and writes, and batches.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, assertEngineError, assertThrowsExactly } = require('./helpers/engine');

const { Unicorn, ARCH, MODE, X86_REG, ARM_REG, ARM64_REG, MIPS_REG } = unicorn;

const BE = MODE.BIG_ENDIAN;
const ALL_ONES_64 = 2n ** 64n - 1n;
const NUMBER_EXPECTED = 'A number was expected'; // Node-API's text for a non-number
const BAD_VALUE = 'value must be a Buffer, BigInt, or Number';
const BAD_BATCH_VALUE = 'All values must be Buffer, BigInt, or Number';
const READ_BATCH_ARGS = 'Expected 1 argument: array of regIds';
const WRITE_BATCH_ARGS = 'Expected 2 arguments: array of regIds, array of values';
const EXCEPTION = 21; // UC_ERR_EXCEPTION: the CPU refuses a segment selector

// Identifiers the register objects do not export (values of the library's
// x86.h, arm.h, arm64.h, ppc.h, sparc.h and m68k.h).
const X86 = {
  SIL: 46, R8B: 218, R15B: 225, FPSW: 31, R8W: 234, FPCW: 246, FPTAG: 247, FLAGS: 252,
  R8D: 226, R15D: 233, CR4: 54, CR8: 58, DR7: 73, K0: 90, MM0: 98, ST0: 114, ST7: 121, FP7: 89,
  XMM31: 153, YMM31: 185, ZMM0: 186, ZMM31: 217, FIP: 254, FCS: 255, FDP: 256, FOP: 258,
  EIZ: 27, RIZ: 42, CR5: 55, DR8: 74,
};
const ARM = { D0: 14, D13: 27, D31: 45, AFTER_D31: 46, BEFORE_Q0: 49, Q0: 50, Q15: 65, S0: 79 };
const ARM64 = {
  WSP: 5, WZR: 6, XZR: 7, B0: 8, B31: 39, D0: 40, D31: 71, H0: 72, H31: 103, Q31: 135,
  S0: 136, S31: 167, V0: 228, V31: 259, TPIDR_EL1: 264, PSTATE: 265, AFTER_PSTATE: 266, SP_EL0: 270,
};
const PPC = { PC: 1, R0: 2, R3: 5, FPR0: 42, FPR31: 73, CR: 79 };
const SPARC = { G1: 54, O0: 78, PC: 88 };
const M68K = { A0: 1, D0: 9, SR: 17, PC: 18 };

function kindOfValue(value) {
  if (Buffer.isBuffer(value)) return `Buffer of ${value.length}`;
  return typeof value;
}

// What regRead gives for a register of `bytes` bytes.
function kindOf(bytes) {
  if (bytes > 8) return `Buffer of ${bytes}`;
  return bytes === 8 ? 'bigint' : 'number';
}

function x86(mode = MODE.MODE_64) {
  return new Unicorn(ARCH.X86, mode);
}

describe('the register width decides the JavaScript type', () => {
  // [engine, arch, mode, [[register, identifier, width in bytes], ...]]
  const table = [
    ['x86 64-bit', ARCH.X86, MODE.MODE_64, [
      ['AL', X86_REG.AL, 1], ['AH', X86_REG.AH, 1], ['SIL', X86.SIL, 1], ['R8B', X86.R8B, 1], ['R15B', X86.R15B, 1],
      ['AX', X86_REG.AX, 2], ['CS', X86_REG.CS, 2], ['ES', X86_REG.ES, 2], ['IP', X86_REG.IP, 2], ['FPSW', X86.FPSW, 2],
      ['R8W', X86.R8W, 2], ['FPCW', X86.FPCW, 2],
      ['FPTAG', X86.FPTAG, 2], ['FLAGS', X86.FLAGS, 2],
      ['EAX', X86_REG.EAX, 4], ['EFLAGS', X86_REG.EFLAGS, 4], ['EIP', X86_REG.EIP, 4], ['ESP', X86_REG.ESP, 4],
      ['R8D', X86.R8D, 4], ['R15D', X86.R15D, 4], ['MXCSR', X86_REG.MXCSR, 4],
      ['RAX', X86_REG.RAX, 8], ['RIP', X86_REG.RIP, 8], ['RSP', X86_REG.RSP, 8], ['CR0', X86_REG.CR0, 8],
      ['CR4', X86.CR4, 8], ['CR8', X86.CR8, 8], ['DR0', X86_REG.DR0, 8], ['DR7', X86.DR7, 8], ['K0', X86.K0, 8],
      ['MM0', X86.MM0, 8], ['R8', X86_REG.R8, 8], ['R15', X86_REG.R15, 8], ['FS_BASE', X86_REG.FS_BASE, 8],
      ['GS_BASE', X86_REG.GS_BASE, 8], ['RFLAGS', X86_REG.RFLAGS, 8],
      ['FP0', X86_REG.FP0, 10], ['FP7', X86.FP7, 10], ['ST0', X86.ST0, 10], ['ST7', X86.ST7, 10],
      ['XMM0', X86_REG.XMM0, 16], ['XMM31', X86.XMM31, 16], ['YMM0', X86_REG.YMM0, 32], ['YMM31', X86.YMM31, 32],
      ['ZMM0', X86.ZMM0, 64], ['ZMM31', X86.ZMM31, 64],
      ['FIP', X86.FIP, 8], ['FDP', X86.FDP, 8],
      // The rest follows the mode.
      ['FCS', X86.FCS, 8], ['FOP', X86.FOP, 8], ['identifier 0', 0, 8],
      ['EIZ', X86.EIZ, 8], ['RIZ', X86.RIZ, 8], ['CR5', X86.CR5, 8], ['DR8', X86.DR8, 8], ['identifier -1', -1, 8],
    ]],
    ['x86 32-bit', ARCH.X86, MODE.MODE_32, [
      ['AL', X86_REG.AL, 1], ['AX', X86_REG.AX, 2], ['EAX', X86_REG.EAX, 4], ['RAX', X86_REG.RAX, 8],
      ['CR0', X86_REG.CR0, 8], ['FP0', X86_REG.FP0, 10], ['XMM0', X86_REG.XMM0, 16],
      // The FPU's instruction and data pointers are 64-bit in every mode.
      ['FIP', X86.FIP, 8], ['FDP', X86.FDP, 8], ['FCS', X86.FCS, 4], ['identifier 0', 0, 4], ['identifier -1', -1, 4],
    ]],
    ['x86 16-bit', ARCH.X86, MODE.MODE_16, [
      ['AL', X86_REG.AL, 1], ['IP', X86_REG.IP, 2], ['EAX', X86_REG.EAX, 4], ['RAX', X86_REG.RAX, 8],
      ['FIP', X86.FIP, 8], ['FCS', X86.FCS, 2], ['identifier 0', 0, 2],
    ]],
    ['ARM', ARCH.ARM, MODE.UC_MODE_ARM, [
      ['R0', ARM_REG.R0, 4], ['SP', ARM_REG.SP, 4], ['CPSR', ARM_REG.CPSR, 4], ['SPSR', ARM_REG.SPSR, 4],
      ['S0', ARM.S0, 4], ['identifier 0', 0, 4], ['identifier -1', -1, 4],
      ['D0', ARM.D0, 8], ['D13', ARM.D13, 8], ['D31', ARM.D31, 8],
      ['identifier 46', ARM.AFTER_D31, 4], ['identifier 49', ARM.BEFORE_Q0, 4],
      ['Q0', ARM.Q0, 16], ['Q15', ARM.Q15, 16],
    ]],
    ['ARM Thumb', ARCH.ARM, MODE.UC_MODE_THUMB, [
      ['R0', ARM_REG.R0, 4], ['D0', ARM.D0, 8], ['Q0', ARM.Q0, 16],
    ]],
    ['ARM64', ARCH.ARM64, MODE.UC_MODE_ARM, [
      ['B0', ARM64.B0, 1], ['B31', ARM64.B31, 1], ['H0', ARM64.H0, 2], ['H31', ARM64.H31, 2],
      ['S0', ARM64.S0, 4], ['S31', ARM64.S31, 4], ['W0', ARM64_REG.W0, 4], ['W30', ARM64_REG.W30, 4],
      ['WSP', ARM64.WSP, 4], ['WZR', ARM64.WZR, 4], ['PSTATE', ARM64.PSTATE, 4],
      ['X29', ARM64_REG.X29, 8], ['X30', ARM64_REG.X30, 8], ['NZCV', ARM64_REG.NZCV, 8], ['SP', ARM64_REG.SP, 8],
      ['XZR', ARM64.XZR, 8], ['D0', ARM64.D0, 8], ['D31', ARM64.D31, 8], ['X0', ARM64_REG.X0, 8],
      ['X28', ARM64_REG.X28, 8], ['PC', ARM64_REG.PC, 8], ['TPIDR_EL1', ARM64.TPIDR_EL1, 8],
      ['Q0', ARM64_REG.Q0, 16], ['Q31', ARM64.Q31, 16], ['V0', ARM64.V0, 16], ['V31', ARM64.V31, 16],
      ['identifier 0', 0, 8], ['identifier 266', ARM64.AFTER_PSTATE, 8], ['SP_EL0', ARM64.SP_EL0, 8],
      ['identifier -1', -1, 8],
    ]],
    ['MIPS32 little-endian', ARCH.MIPS, MODE.MODE_32, [
      ['PC', MIPS_REG.PC, 4], ['V0', MIPS_REG.V0, 4], ['RA', MIPS_REG.RA, 4], ['HI', MIPS_REG.HI, 4],
    ]],
    ['MIPS32 big-endian', ARCH.MIPS, MODE.MODE_32 | BE, [['PC', MIPS_REG.PC, 4], ['V0', MIPS_REG.V0, 4]]],
    ['MIPS64 little-endian', ARCH.MIPS, MODE.MODE_64, [
      ['PC', MIPS_REG.PC, 8], ['V0', MIPS_REG.V0, 8], ['LO', MIPS_REG.LO, 8],
    ]],
    ['MIPS64 big-endian', ARCH.MIPS, MODE.MODE_64 | BE, [['PC', MIPS_REG.PC, 8], ['V0', MIPS_REG.V0, 8]]],
    // The floating-point registers are doubles in both modes.
    ['PPC32', ARCH.PPC, MODE.MODE_32 | BE, [
      ['PC', PPC.PC, 4], ['R0', PPC.R0, 4], ['CR', PPC.CR, 4], ['FPR0', PPC.FPR0, 8], ['FPR31', PPC.FPR31, 8],
    ]],
    ['PPC64', ARCH.PPC, MODE.MODE_64 | BE, [['PC', PPC.PC, 8], ['R0', PPC.R0, 8], ['FPR0', PPC.FPR0, 8]]],
    ['SPARC32', ARCH.SPARC, MODE.MODE_32 | BE, [['PC', SPARC.PC, 4], ['G1', SPARC.G1, 4], ['O0', SPARC.O0, 4]]],
    ['SPARC64', ARCH.SPARC, MODE.MODE_64 | BE, [['PC', SPARC.PC, 8], ['G1', SPARC.G1, 8]]],
    ['M68K', ARCH.M68K, BE, [['A0', M68K.A0, 8], ['D0', M68K.D0, 8], ['SR', M68K.SR, 8], ['PC', M68K.PC, 8]]],
  ];

  for (const [label, arch, mode, registers] of table) {
    it(label, () => {
      const engine = new Unicorn(arch, mode);
      for (const [name, id, bytes] of registers) {
        const value = engine.regRead(id);
        assert.equal(kindOfValue(value), kindOf(bytes), `${name} (${id})`);
        if (typeof value === 'number') {
          assert.ok(Number.isInteger(value) && value >= 0 && value < 2 ** (8 * bytes), `${name} = ${value}`);
        }
        if (typeof value === 'bigint') assert.ok(value >= 0n && value <= ALL_ONES_64, `${name} = ${value}`);
      }
      engine.close();
    });
  }
});

describe('values read through the rule', () => {
  it('narrower views of one register are its low bytes, little-endian', () => {
    const engine = x86();
    engine.regWrite(X86_REG.RAX, 0x1122334455667788n);
    assert.deepEqual(
      [X86_REG.RAX, X86_REG.EAX, X86_REG.AX, X86_REG.AL, X86_REG.AH].map((id) => engine.regRead(id)),
      [0x1122334455667788n, 0x55667788, 0x7788, 0x88, 0x77],
    );
    engine.close();

    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    const vector = Buffer.from(Array.from({ length: 16 }, (_, i) => i + 1));
    arm64.regWrite(ARM64_REG.Q0, vector);
    assert.deepEqual(
      [ARM64.B0, ARM64.H0, ARM64.S0, ARM64.D0, ARM64_REG.Q0, ARM64.V0].map((id) => arm64.regRead(id)),
      [0x01, 0x0201, 0x04030201, 0x0807060504030201n, vector, vector],
    );
    arm64.regWrite(ARM64_REG.X0, 0x8877665544332211n);
    assert.equal(arm64.regRead(ARM64_REG.W0), 0x44332211);
    arm64.close();
  });

  it('a value the library stores in fewer bytes than the width is zero-extended', () => {
    const m68k = new Unicorn(ARCH.M68K, BE);
    m68k.regWrite(M68K.D0, 0x1122334455667788n); // a 32-bit data register
    assert.equal(m68k.regRead(M68K.D0), 0x55667788n);
    m68k.close();

    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    arm64.regWrite(ARM64_REG.NZCV, -1n); // only the four flag bits exist
    assert.equal(arm64.regRead(ARM64_REG.NZCV), 0xf0000000n);
    arm64.close();

    const mips = new Unicorn(ARCH.MIPS, MODE.MODE_32);
    mips.regWrite(MIPS_REG.V0, 0x12345678);
    assert.equal(mips.regRead(MIPS_REG.V0), 0x12345678);
    mips.close();
  });

  it('an identifier the library ignores writes nothing and reads as zero of its width', () => {
    const engine = x86();
    assert.equal(engine.regWrite(100000, 5n), undefined);
    assert.equal(engine.regRead(100000), 0n);
    engine.close();
    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    arm.regWrite(100000, 5);
    assert.equal(arm.regRead(100000), 0);
    arm.close();
  });

  it('the identifier is taken as a signed 32-bit integer', () => {
    const engine = x86();
    engine.regWrite(X86_REG.RAX, 0xabcdn);
    assert.equal(engine.regRead(X86_REG.RAX + 0.9), 0xabcdn);
    assert.equal(engine.regRead(X86_REG.RAX + 2 ** 32), 0xabcdn);
    engine.regWrite(X86_REG.RBX - 2 ** 32, 0x1234n);
    assert.equal(engine.regRead(X86_REG.RBX), 0x1234n);
    engine.close();
  });

  it('descriptor-table registers read as their whole record, in every mode', () => {
    for (const mode of [MODE.MODE_16, MODE.MODE_32, MODE.MODE_64]) {
      const engine = x86(mode);
      for (const id of [X86_REG.GDTR, X86_REG.IDTR, X86_REG.LDTR, X86_REG.TR]) {
        assert.deepEqual(engine.regRead(id), { selector: 0, base: 0n, limit: 0, flags: 0 }, `${mode} ${id}`);
      }
      // A GDTR image as a Buffer: the library's record from its first byte,
      // selector (unused by GDTR), padding, then the low bytes of the base.
      engine.regWrite(X86_REG.GDTR, Buffer.from([0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12]));
      assert.deepEqual(engine.regRead(X86_REG.GDTR), { selector: 0, base: 0x1234n, limit: 0, flags: 0 });
      engine.regWrite(X86_REG.EAX, 7);
      assert.equal(engine.regRead(X86_REG.EAX), 7);
      engine.close();
    }
  });

  it('the x87 instruction and data pointers carry all 64 bits in every mode', () => {
    for (const mode of [MODE.MODE_16, MODE.MODE_32, MODE.MODE_64]) {
      const engine = x86(mode);
      engine.regWriteBatch([X86.FIP, X86.FDP], [0x1122334455667788n, 0x8877665544332211n]);
      assert.deepEqual(engine.regReadBatch([X86.FIP, X86.FDP]), [0x1122334455667788n, 0x8877665544332211n]);
      engine.close();
    }
  });

  it('the PowerPC floating-point registers carry all 64 bits in 32-bit mode', () => {
    const ppc = new Unicorn(ARCH.PPC, MODE.MODE_32 | BE);
    ppc.regWrite(PPC.FPR0, 0x400921fb54442d18n); // pi as a double
    assert.equal(ppc.regRead(PPC.FPR0), 0x400921fb54442d18n);
    ppc.close();
  });
});

describe('writing a register', () => {
  // [case, register, width in bytes, value, expected read]; each register
  // holds all ones before the write.
  const cases = [
    ['Number -1 to EAX', X86_REG.EAX, 4, -1, 0xffffffff],
    ['Number 0x1234 to AL', X86_REG.AL, 1, 0x1234, 0x34],
    ['Number 0x123456 to AX', X86_REG.AX, 2, 0x123456, 0x3456],
    ['Number 2^32 + 7 to EAX', X86_REG.EAX, 4, 2 ** 32 + 7, 7],
    ['Number 1.9 to EAX', X86_REG.EAX, 4, 1.9, 1],
    ['Number -1 to RAX', X86_REG.RAX, 8, -1, ALL_ONES_64],
    ['Number 2^53 to RAX', X86_REG.RAX, 8, 2 ** 53, 2n ** 53n],
    ['BigInt -1 to RAX', X86_REG.RAX, 8, -1n, ALL_ONES_64],
    ['BigInt 2^64 + 5 to RAX', X86_REG.RAX, 8, 2n ** 64n + 5n, 5n],
    ['BigInt 0x1ff to AL', X86_REG.AL, 1, 0x1ffn, 0xff],
    ['BigInt -2 to EAX', X86_REG.EAX, 4, -2n, 0xfffffffe],
    ['2-byte Buffer to RAX', X86_REG.RAX, 8, Buffer.from([0x01, 0x02]), 0x0201n],
    ['9-byte Buffer to RAX', X86_REG.RAX, 8, Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9]), 0x0807060504030201n],
    ['8-byte Buffer to EAX', X86_REG.EAX, 4, Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]), 0x04030201],
    ['1-byte Buffer to AX', X86_REG.AX, 2, Buffer.from([0x42]), 0x42],
    ['empty Buffer to RAX', X86_REG.RAX, 8, Buffer.alloc(0), 0n],
    ['Uint16Array to RAX', X86_REG.RAX, 8, Uint16Array.from([0x0201, 0x0403]), 0x04030201n],
    ['4-byte Buffer to XMM0', X86_REG.XMM0, 16, Buffer.from([1, 2, 3, 4]),
      Buffer.concat([Buffer.from([1, 2, 3, 4]), Buffer.alloc(12)])],
    ['20-byte Buffer to XMM0', X86_REG.XMM0, 16, Buffer.from(Array.from({ length: 20 }, (_, i) => i + 1)),
      Buffer.from(Array.from({ length: 16 }, (_, i) => i + 1))],
    ['BigInt to XMM0', X86_REG.XMM0, 16, 0x1122334455667788n,
      Buffer.concat([Buffer.from('8877665544332211', 'hex'), Buffer.alloc(8)])],
    ['Number -1 to XMM1', X86_REG.XMM1, 16, -1, Buffer.concat([Buffer.alloc(8, 0xff), Buffer.alloc(8)])],
    ['BigInt to YMM2', X86_REG.YMM2, 32, 5n, Buffer.concat([Buffer.from([5]), Buffer.alloc(31)])],
    ['BigInt to FP0', X86_REG.FP0, 10, 2n ** 64n + 0x0102n, Buffer.from([2, 1, 0, 0, 0, 0, 0, 0, 0, 0])],
  ];

  for (const [label, id, bytes, value, expected] of cases) {
    it(label, () => {
      const engine = x86();
      engine.regWrite(id, Buffer.alloc(bytes, 0xff));
      assert.equal(engine.regWrite(id, value), undefined);
      assert.deepEqual(engine.regRead(id), expected);
      engine.close();
    });
  }

  it('wide registers of other architectures take Buffers, BigInts and Numbers alike', () => {
    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    arm64.regWrite(ARM64_REG.Q1, Buffer.alloc(16, 0xff));
    arm64.regWrite(ARM64_REG.Q1, 0x0102030405060708n);
    assert.deepEqual(arm64.regRead(ARM64_REG.Q1), Buffer.concat([Buffer.from('0807060504030201', 'hex'), Buffer.alloc(8)]));
    arm64.close();

    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    const quad = Buffer.from(Array.from({ length: 16 }, (_, i) => 0xa0 + i));
    arm.regWrite(ARM.Q0, quad);
    assert.deepEqual(arm.regRead(ARM.Q0), quad);
    assert.equal(arm.regRead(ARM.D0), 0xa7a6a5a4a3a2a1a0n); // D0 is the low half of Q0
    arm.regWrite(ARM.D0, -1);
    assert.equal(arm.regRead(ARM.D0), ALL_ONES_64);
    arm.close();
  });

  it('writing back the value just read changes nothing', () => {
    const engine = x86();
    const registers = [X86_REG.RAX, X86_REG.EBX, X86_REG.CX, X86_REG.DL, X86_REG.XMM3, X86_REG.YMM4, X86_REG.R9];
    engine.regWriteBatch(registers, [
      0xfedcba9876543210n, 0x89abcdef, 0xbeef, 0x7f,
      Buffer.from(Array.from({ length: 16 }, (_, i) => 0xf0 - i)),
      Buffer.from(Array.from({ length: 32 }, (_, i) => i * 3)),
      0x8000000000000001n,
    ]);
    const before = engine.regReadBatch(registers);
    for (const id of registers) engine.regWrite(id, engine.regRead(id));
    assert.deepEqual(engine.regReadBatch(registers), before);
    assert.equal(engine.regRead(X86_REG.RAX), 0xfedcba9876543210n);
    engine.close();
  });

  it('a write the CPU refuses is the engine error "Failed to write register"', () => {
    const engine = x86(MODE.MODE_32);
    assertEngineError(() => engine.regWrite(X86_REG.SS, 0x1234), 'Failed to write register', EXCEPTION);
    engine.regWrite(X86_REG.EAX, 3);
    assert.equal(engine.regRead(X86_REG.EAX), 3);
    engine.close();
  });
});

describe('argument checks of regRead and regWrite', () => {
  it('a closed engine answers "Engine is closed" before looking at arguments', () => {
    const engine = x86();
    engine.close();
    for (const args of [[], [X86_REG.RAX], ['x']]) {
      assertThrowsExactly(() => engine.regRead(...args), Error, 'Engine is closed');
    }
    for (const args of [[], [X86_REG.RAX], [X86_REG.RAX, 1n], ['x', {}]]) {
      assertThrowsExactly(() => engine.regWrite(...args), Error, 'Engine is closed');
    }
  });

  it('too few arguments give the count text', () => {
    const engine = x86();
    assertThrowsExactly(() => engine.regRead(), TypeError, 'Expected 1 argument: regId');
    assertThrowsExactly(() => engine.regWrite(), TypeError, 'Expected 2 arguments: regId, value');
    assertThrowsExactly(() => engine.regWrite(X86_REG.RAX), TypeError, 'Expected 2 arguments: regId, value');
    engine.close();
  });

  it('an identifier that is not a Number is a failed conversion, checked before the value', () => {
    const engine = x86();
    for (const id of ['35', 35n, undefined, null, {}, [35]]) {
      assertThrowsExactly(() => engine.regRead(id), TypeError, NUMBER_EXPECTED);
      assertThrowsExactly(() => engine.regWrite(id, 1n), TypeError, NUMBER_EXPECTED);
    }
    assertThrowsExactly(() => engine.regWrite('x', {}), TypeError, NUMBER_EXPECTED);
    engine.close();
  });

  it('a value of another type is refused and leaves the register as it was', () => {
    const engine = x86();
    engine.regWrite(X86_REG.RAX, 0x77n);
    for (const value of ['1', null, undefined, true, {}, [1], new ArrayBuffer(8), Symbol('x')]) {
      assertThrowsExactly(() => engine.regWrite(X86_REG.RAX, value), TypeError, BAD_VALUE);
    }
    // The runtime's buffer test passes a DataView, which has no typed-array view.
    assertThrowsExactly(() => engine.regWrite(X86_REG.RAX, new DataView(new ArrayBuffer(8))), Error, 'Invalid argument');
    assert.equal(engine.regRead(X86_REG.RAX), 0x77n);
    engine.close();
  });
});

describe('batch register access', () => {
  it('reads mixed widths in one batch, in order', () => {
    const engine = x86();
    engine.regWrite(X86_REG.RAX, 0x1122334455667788n);
    engine.regWrite(X86_REG.XMM0, Buffer.from(Array.from({ length: 16 }, (_, i) => i)));
    const values = engine.regReadBatch([X86_REG.RAX, X86_REG.EAX, X86_REG.XMM0, X86_REG.AL, X86_REG.FP0]);
    assert.ok(Array.isArray(values));
    assert.deepEqual(values.map(kindOfValue), ['bigint', 'number', 'Buffer of 16', 'number', 'Buffer of 10']);
    assert.deepEqual(values.slice(0, 4), [
      0x1122334455667788n, 0x55667788, Buffer.from(Array.from({ length: 16 }, (_, i) => i)), 0x88,
    ]);
    engine.close();

    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    assert.deepEqual(
      arm64.regReadBatch([ARM64_REG.X0, ARM64_REG.W0, ARM64_REG.Q0, ARM64_REG.NZCV, ARM64.B0, ARM64.H0]).map(kindOfValue),
      ['bigint', 'number', 'Buffer of 16', 'bigint', 'number', 'number'],
    );
    arm64.close();
  });

  it('writes mixed widths and value kinds, with the single-write conversions', () => {
    const engine = x86();
    const ids = [X86_REG.RAX, X86_REG.ECX, X86_REG.DL, X86_REG.XMM1, X86_REG.XMM2, X86_REG.EBX, X86_REG.AL, X86_REG.RSI];
    engine.regWriteBatch([X86_REG.XMM1, X86_REG.XMM2], [Buffer.alloc(16, 0xff), Buffer.alloc(16, 0xff)]);
    assert.equal(engine.regWriteBatch(ids, [
      -1n, -1, 0x1234, Buffer.from([9, 8, 7]), 7n, 2 ** 32 + 3, 0x1ffn, Buffer.from([1, 2]),
    ]), undefined);
    const expected = [
      ALL_ONES_64, 0xffffffff, 0x34, Buffer.concat([Buffer.from([9, 8, 7]), Buffer.alloc(13)]),
      Buffer.concat([Buffer.from([7]), Buffer.alloc(15)]), 3, 0xff, 0x0201n,
    ];
    assert.deepEqual(engine.regReadBatch(ids), expected);
    assert.deepEqual(ids.map((id) => engine.regRead(id)), expected);
    engine.close();
  });

  it('empty batches read an empty array and write nothing', () => {
    const engine = x86();
    const values = engine.regReadBatch([]);
    assert.ok(Array.isArray(values));
    assert.deepEqual(values, []);
    assert.equal(engine.regWriteBatch([], []), undefined);
    engine.close();
  });

  it('a later element for the same register wins', () => {
    const engine = x86();
    engine.regWriteBatch([X86_REG.RAX, X86_REG.RAX], [1n, 2n]);
    assert.equal(engine.regRead(X86_REG.RAX), 2n);
    engine.regWriteBatch([X86_REG.RAX, X86_REG.AL], [0x1111111111111111n, 0x22]);
    assert.equal(engine.regRead(X86_REG.RAX), 0x1111111111111122n);
    engine.close();
  });

  it('arrays of different lengths write nothing', () => {
    const engine = x86();
    engine.regWriteBatch([X86_REG.RAX, X86_REG.RBX], [10n, 20n]);
    const message = 'regIds and values arrays must have the same length';
    assertThrowsExactly(() => engine.regWriteBatch([X86_REG.RAX, X86_REG.RBX], [1n]), TypeError, message);
    assertThrowsExactly(() => engine.regWriteBatch([X86_REG.RAX], [1n, 2n]), TypeError, message);
    // Nothing is validated before the lengths are compared.
    assertThrowsExactly(() => engine.regWriteBatch([X86_REG.RAX, 'x'], [{}]), TypeError, message);
    assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RBX]), [10n, 20n]);
    engine.close();
  });

  it('a bad value mid-batch leaves earlier writes done and later ones undone', () => {
    for (const bad of ['x', null, undefined, {}, true]) {
      const engine = x86();
      engine.regWriteBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RCX], [10n, 20n, 30n]);
      assertThrowsExactly(
        () => engine.regWriteBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RCX], [1n, bad, 3n]),
        TypeError,
        BAD_BATCH_VALUE,
      );
      assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RCX]), [1n, 20n, 30n], String(bad));
      engine.close();
    }
    const engine = x86();
    assertThrowsExactly(() => engine.regWriteBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RCX], [1n, , 3n]),
      TypeError, BAD_BATCH_VALUE);
    assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RCX]), [1n, 0n, 0n]);
    engine.close();
  });

  it('a refused write mid-batch leaves earlier writes done and later ones undone', () => {
    const engine = x86(MODE.MODE_32);
    assertEngineError(
      () => engine.regWriteBatch([X86_REG.EAX, X86_REG.SS, X86_REG.ECX], [1, 0x1234, 3]),
      'Failed to write register in batch',
      EXCEPTION,
    );
    assert.deepEqual(engine.regReadBatch([X86_REG.EAX, X86_REG.ECX]), [1, 0]);
    engine.close();
  });

  it('a hole or a non-number among the identifiers fails when it is reached', () => {
    for (const bad of [undefined, 'x', 35n]) {
      const engine = x86();
      const ids = [X86_REG.RAX, X86_REG.RBX, X86_REG.RCX];
      if (bad === undefined) delete ids[1]; else ids[1] = bad;
      assert.equal(1 in ids, bad !== undefined);
      assertThrowsExactly(() => engine.regReadBatch(ids), TypeError, NUMBER_EXPECTED);
      assertThrowsExactly(() => engine.regWriteBatch(ids, [1n, 2n, 3n]), TypeError, NUMBER_EXPECTED);
      assert.deepEqual(engine.regReadBatch([X86_REG.RAX, X86_REG.RBX, X86_REG.RCX]), [1n, 0n, 0n], String(bad));
      // The identifier is converted before its value is looked at.
      assertThrowsExactly(() => engine.regWriteBatch(ids, [5n, 'bad', 6n]), TypeError, NUMBER_EXPECTED);
      assert.equal(engine.regRead(X86_REG.RAX), 5n);
      engine.close();
    }
  });

  it('arguments that are not arrays are refused with the batch texts', () => {
    const engine = x86();
    const notIds = [
      [], [X86_REG.RAX], ['35'], [{ length: 1, 0: X86_REG.RAX }], [new Float64Array([X86_REG.RAX])],
      [new BigInt64Array([35n])], [new DataView(new ArrayBuffer(4))],
    ];
    for (const args of notIds) {
      assertThrowsExactly(() => engine.regReadBatch(...args), TypeError, READ_BATCH_ARGS);
    }
    const notArrays = [
      [], [[X86_REG.RAX]], [X86_REG.RAX, [1n]], [[X86_REG.RAX], 1n],
      [[X86_REG.RAX], { length: 1, 0: 1n }], [null, null], [{ length: 0 }, []],
      [new Float32Array(1), [1n]], [[X86_REG.RAX], new Uint32Array(1)], [[X86_REG.RAX], new Float64Array(1)],
    ];
    for (const args of notArrays) {
      assertThrowsExactly(() => engine.regWriteBatch(...args), TypeError, WRITE_BATCH_ARGS);
    }
    // A sparse array is refused at its first element, whatever its length
    // says (no scratch is sized by the length alone).
    for (const length of [2e8, 2 ** 32 - 1]) {
      const sparse = [];
      sparse.length = length;
      assertThrowsExactly(() => engine.regReadBatch(sparse), TypeError, NUMBER_EXPECTED);
    }
    assert.equal(engine.regRead(X86_REG.RAX), 0n);
    engine.close();
  });

  it('typed arrays of identifiers read and write as arrays of them do', () => {
    const allIds = [X86_REG.RAX, X86_REG.EBX, X86_REG.CL, X86_REG.XMM0, X86_REG.GDTR];
    const values = [0x1122334455667788n, 0x1234, 0x56, Buffer.alloc(16, 7), { base: 0x8000n, limit: 0x17 }];
    const kinds = [Int32Array, Uint32Array, Int16Array, Uint16Array, Uint8Array, Uint8ClampedArray, Int8Array];
    for (const Kind of kinds) {
      const engine = x86();
      // GDTR (242) does not fit in 8 signed bits.
      const count = Kind === Int8Array ? 4 : 5;
      const ids = allIds.slice(0, count);
      assert.equal(engine.regWriteBatch(Kind.from(ids), values.slice(0, count)), undefined, Kind.name);
      const read = engine.regReadBatch(Kind.from(ids));
      assert.ok(Array.isArray(read));
      assert.deepEqual(read, engine.regReadBatch(ids), Kind.name);
      assert.deepEqual(read.slice(0, 4), values.slice(0, 4), Kind.name);
      // A view into part of a larger buffer reads its own elements only.
      const view = new Kind(new Kind([0, ...ids, 0]).buffer, Kind.BYTES_PER_ELEMENT, 2);
      assert.deepEqual(engine.regReadBatch(view), read.slice(0, 2), Kind.name);
      assert.deepEqual(engine.regReadBatch(new Kind(0)), []);
      engine.close();
    }
    // Selectors go with them as with arrays.
    const engine = x86();
    engine.regWrite(X86_REG.MSR, 0x99n, 0x174);
    assert.deepEqual(engine.regReadBatch(new Uint16Array([X86_REG.MSR]), [0x174]), [0x99n]);
    assertThrowsExactly(() => engine.regReadBatch(new Uint16Array([X86_REG.RAX, X86_REG.MSR])), TypeError,
      'regIds[1] is UC_X86_REG_MSR, which needs an MSR id in selectors[1]');
    engine.close();
  });

  it('BigInt64Array and BigUint64Array values write as BigInts do', () => {
    const ids = [X86_REG.RAX, X86_REG.EBX, X86_REG.CL, X86_REG.XMM0, X86_REG.MSR];
    for (const Kind of [BigUint64Array, BigInt64Array]) {
      const engine = x86();
      engine.regWrite(X86_REG.XMM0, Buffer.alloc(16, 0xff));
      const values = Kind.from([-1n, 0x1_0000_1234n, 0x156n, 9n, 0x23n].map((v) => (Kind === BigInt64Array ? BigInt.asIntN(64, v) : BigInt.asUintN(64, v))));
      engine.regWriteBatch(Int32Array.from(ids), values, [, , , , 0x174]);
      const expected = [ALL_ONES_64, 0x1234, 0x56, Buffer.concat([Buffer.from([9]), Buffer.alloc(15)]), 0x23n];
      assert.deepEqual(engine.regReadBatch(ids, [, , , , 0x174]), expected, Kind.name);
      // The same as arrays of the values' BigInts.
      const other = x86();
      other.regWriteBatch(ids, Array.from(values), [, , , , 0x174]);
      assert.deepEqual(other.regReadBatch(ids, [, , , , 0x174]), expected, Kind.name);
      other.close();
      engine.close();
    }
    const engine = x86();
    assertThrowsExactly(() => engine.regWriteBatch([X86_REG.RAX, X86_REG.GDTR], new BigUint64Array([3n, 0n])), TypeError,
      'UC_X86_REG_GDTR takes an object { selector, base, limit, flags } or a Buffer of its 24-byte record');
    assert.equal(engine.regRead(X86_REG.RAX), 3n, 'the element before it was written');
    assertThrowsExactly(() => engine.regWriteBatch(new Int32Array(2), new BigUint64Array(1)), TypeError,
      'regIds and values arrays must have the same length');
    engine.close();
  });

  it('typed arrays are taken as they are at the call, whatever a selector getter does to them', () => {
    const engine = x86();
    const ids = new Int32Array([X86_REG.MSR, X86_REG.RAX]);
    const values = new BigUint64Array([0x42n, 0x77n]);
    const selectors = [];
    // The getter detaches both buffers and would make the batch read freed
    // memory if the module kept their pointers.
    Object.defineProperty(selectors, 0, {
      get() {
        structuredClone(ids.buffer, { transfer: [ids.buffer] });
        structuredClone(values.buffer, { transfer: [values.buffer] });
        return 0x174;
      },
    });
    engine.regWriteBatch(ids, values, selectors);
    assert.equal(ids.length, 0);
    assert.equal(engine.regRead(X86_REG.MSR, 0x174), 0x42n);
    assert.equal(engine.regRead(X86_REG.RAX), 0x77n);
    const again = new Int32Array([X86_REG.MSR, X86_REG.RAX]);
    const readSelectors = [];
    Object.defineProperty(readSelectors, 0, {
      get() {
        structuredClone(again.buffer, { transfer: [again.buffer] });
        return 0x174;
      },
    });
    assert.deepEqual(engine.regReadBatch(again, readSelectors), [0x42n, 0x77n]);
    engine.close();
  });

  it('a closed engine answers "Engine is closed" before looking at arguments', () => {
    const engine = x86();
    engine.close();
    for (const args of [[], [5], [[X86_REG.RAX]]]) {
      assertThrowsExactly(() => engine.regReadBatch(...args), Error, 'Engine is closed');
    }
    for (const args of [[], [5], [[X86_REG.RAX], [1n]], [[X86_REG.RAX], []]]) {
      assertThrowsExactly(() => engine.regWriteBatch(...args), Error, 'Engine is closed');
    }
  });
});
