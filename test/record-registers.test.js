'use strict';

// Registers whose value is one of the library's records: the x86
// descriptor-table registers GDTR, IDTR, LDTR and TR ({ selector, base,
// limit, flags }), the model-specific registers (regRead(MSR, msrId),
// regWrite(MSR, value, msrId)), and the ARM and ARM64 coprocessor registers
// (CP_REG with their coordinates as the selector). Each is checked against
// real guest code that loads or stores the register, and read after the
// run.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, assertEngineError, assertThrowsExactly } = require('./helpers/engine');

const { Unicorn, ARCH, MODE, PROT, X86_REG, ARM_REG, ARM64_REG } = unicorn;

const ARM_CP_REG = 139; // UC_ARM_REG_CP_REG
const ARM64_CP_REG = 290; // UC_ARM64_REG_CP_REG
const ARG = 15; // UC_ERR_ARG
const CODE = 0x1000;

// An x86 engine with the first 64 KiB mapped, `code` at CODE and `data`
// ([address, bytes] pairs) in place; runs `code` when `run` is set.
function x86(mode, code, data = [], { run = true, before = () => {} } = {}) {
  const uc = new Unicorn(ARCH.X86, mode);
  uc.memMap(0, 0x10000, PROT.ALL);
  uc.memWrite(CODE, Buffer.from(code));
  for (const [address, bytes] of data) uc.memWrite(address, Buffer.from(bytes));
  before(uc);
  if (run) uc.emuStart(CODE, CODE + code.length);
  return uc;
}

// A pseudo-descriptor as lgdt/lidt read it: the 16-bit limit, then the base
// (8 bytes in 64-bit mode; 4 otherwise, of which 16-bit code uses 3).
function pseudoDescriptor(limit, base) {
  const bytes = Buffer.alloc(10);
  bytes.writeUInt16LE(limit, 0);
  bytes.writeBigUInt64LE(base, 2);
  return [...bytes];
}

const record = (selector, base, limit, flags) => ({ selector, base, limit, flags });

describe('GDTR and IDTR against lgdt/sgdt and lidt/sidt', () => {
  // [mode, register, load [addr], store [addr + 0x100], base the guest loads,
  //  base it keeps of it, and of a base written by the host]
  const BASE = 0xfedcba9876543210n;
  const WRITTEN = 0x8877665544332211n;
  const table = [
    ['64-bit GDTR', MODE.MODE_64, 'GDTR',
      [0x0f, 0x01, 0x14, 0x25, 0x00, 0x20, 0x00, 0x00], // lgdt [0x2000]
      [0x0f, 0x01, 0x04, 0x25, 0x00, 0x21, 0x00, 0x00], // sgdt [0x2100]
      BASE, WRITTEN, 8],
    ['64-bit IDTR', MODE.MODE_64, 'IDTR',
      [0x0f, 0x01, 0x1c, 0x25, 0x00, 0x20, 0x00, 0x00], // lidt [0x2000]
      [0x0f, 0x01, 0x0c, 0x25, 0x00, 0x21, 0x00, 0x00], // sidt [0x2100]
      BASE, WRITTEN, 8],
    ['32-bit GDTR', MODE.MODE_32, 'GDTR',
      [0x0f, 0x01, 0x15, 0x00, 0x20, 0x00, 0x00], //       lgdt [0x2000]
      [0x0f, 0x01, 0x05, 0x00, 0x21, 0x00, 0x00], //       sgdt [0x2100]
      BASE & 0xffffffffn, WRITTEN & 0xffffffffn, 4],
    ['32-bit IDTR', MODE.MODE_32, 'IDTR',
      [0x0f, 0x01, 0x1d, 0x00, 0x20, 0x00, 0x00], //       lidt [0x2000]
      [0x0f, 0x01, 0x0d, 0x00, 0x21, 0x00, 0x00], //       sidt [0x2100]
      BASE & 0xffffffffn, WRITTEN & 0xffffffffn, 4],
    ['16-bit GDTR', MODE.MODE_16, 'GDTR',
      [0x0f, 0x01, 0x16, 0x00, 0x20], //                   lgdt [0x2000] (24-bit base)
      [0x0f, 0x01, 0x06, 0x00, 0x21], //                   sgdt [0x2100]
      BASE & 0xffffffn, WRITTEN & 0xffffffffn, 3],
    ['16-bit IDTR', MODE.MODE_16, 'IDTR',
      [0x0f, 0x01, 0x1e, 0x00, 0x20], //                   lidt [0x2000]
      [0x0f, 0x01, 0x0e, 0x00, 0x21], //                   sidt [0x2100]
      BASE & 0xffffffn, WRITTEN & 0xffffffffn, 3],
  ];

  for (const [label, mode, name, load, store, loaded, kept, stored] of table) {
    it(label, () => {
      const uc = x86(mode, load, [[0x2000, pseudoDescriptor(0x1234, BASE)]]);
      // The whole record, not the first bytes of it.
      assert.deepEqual(uc.regRead(X86_REG[name]), record(0, loaded, 0x1234, 0));

      // The library keeps what the CPU has of a written record: the limit's
      // low 16 bits and, outside 64-bit mode, the base's low 32 bits.
      uc.regWrite(X86_REG[name], { base: WRITTEN, limit: 0xabcdef });
      assert.deepEqual(uc.regRead(X86_REG[name]), record(0, kept, 0xcdef, 0));
      uc.memWrite(CODE, Buffer.from(store));
      uc.emuStart(CODE, CODE + store.length);
      const image = uc.memRead(0x2100, 10);
      assert.equal(image.readUInt16LE(0), 0xcdef);
      const base = Buffer.concat([image.subarray(2, 2 + stored), Buffer.alloc(8 - stored)]).readBigUInt64LE(0);
      assert.equal(base, WRITTEN & ((1n << BigInt(8 * stored)) - 1n));
      uc.close();
    });
  }
});

describe('LDTR and TR with a descriptor table', () => {
  // A GDT at 0x3000: null, flat code, flat data, an LDT (base 0x4000, limit
  // 0xfff) at 0x18 and an available 32-bit TSS (base 0x5000, limit 0x67) at 0x20.
  const GDT = [
    0, 0, 0, 0, 0, 0, 0, 0,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x9a, 0xcf, 0x00,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x92, 0xcf, 0x00,
    0xff, 0x0f, 0x00, 0x40, 0x00, 0x82, 0x00, 0x00, // LDT: type 2, present
    0x67, 0x00, 0x00, 0x50, 0x00, 0x89, 0x00, 0x00, // TSS: type 9, present
  ];
  const LOAD = [
    0x0f, 0x01, 0x15, 0x00, 0x20, 0x00, 0x00, // lgdt [0x2000]
    0x66, 0xb8, 0x18, 0x00, //                 mov ax, 0x18
    0x0f, 0x00, 0xd0, //                       lldt ax
    0x66, 0xb8, 0x20, 0x00, //                 mov ax, 0x20
    0x0f, 0x00, 0xd8, //                       ltr ax
  ];

  it('lldt and ltr load base, limit and flags, read back as the whole record', () => {
    const uc = x86(MODE.MODE_32, LOAD, [[0x2000, [0x27, 0x00, 0x00, 0x30, 0x00, 0x00]], [0x3000, GDT]]);
    // The flags are the descriptor's second word as loaded; ltr then marks
    // the TSS busy in the table.
    assert.deepEqual(uc.regRead(X86_REG.LDTR), record(0x18, 0x4000n, 0xfff, 0x8200));
    assert.deepEqual(uc.regRead(X86_REG.TR), record(0x20, 0x5000n, 0x67, 0x8900));
    assert.equal(uc.memRead(0x3025, 1)[0], 0x8b);
    assert.deepEqual(uc.regReadBatch([X86_REG.LDTR, X86_REG.TR, X86_REG.GDTR]), [
      record(0x18, 0x4000n, 0xfff, 0x8200), record(0x20, 0x5000n, 0x67, 0x8900), record(0, 0x3000n, 0x27, 0),
    ]);
    uc.close();
  });

  it('a written LDTR is the table the guest loads DS from, and sldt and str report the written selectors', () => {
    const code = [
      0x66, 0xb8, 0x0c, 0x00, //       mov ax, 0xc (LDT entry 1)
      0x8e, 0xd8, //                   mov ds, ax
      0xa1, 0x10, 0x00, 0x00, 0x00, // mov eax, [0x10]
      0x66, 0x0f, 0x00, 0xc3, //       sldt bx
      0x66, 0x0f, 0x00, 0xc9, //       str cx
    ];
    const uc = x86(MODE.MODE_32, code, [
      [0x4008, [0xff, 0x0f, 0x00, 0x60, 0x00, 0x92, 0x40, 0x00]], // data segment at 0x6000
      [0x6010, [0x78, 0x56, 0x34, 0x12]],
    ], {
      before(engine) {
        engine.regWriteBatch([X86_REG.LDTR, X86_REG.TR], [
          { selector: 0x18, base: 0x4000, limit: 0xfff, flags: 0x8200 },
          { selector: 0x20, base: 0x5000n, limit: 0x67, flags: 0x8b00 },
        ]);
      },
    });
    assert.deepEqual(uc.regReadBatch([X86_REG.EAX, X86_REG.BX, X86_REG.CX, X86_REG.DS]), [0x12345678, 0x18, 0x20, 0x0c]);
    assert.deepEqual(uc.regRead(X86_REG.LDTR), record(0x18, 0x4000n, 0xfff, 0x8200));
    uc.close();
  });
});

describe('model-specific registers against wrmsr and rdmsr', () => {
  const WRMSR = [0x0f, 0x30]; // wrmsr
  const RDMSR = [0x0f, 0x32]; // rdmsr
  // [MSR, value the guest writes, value the host writes]; SYSENTER_CS keeps
  // 16 bits, FMASK 32.
  const table = [
    ['SYSENTER_CS', 0x174, 0x0010n, 0x0023n],
    ['SYSENTER_ESP', 0x175, 0x00007fffffff0000n, 0x0000000012345000n],
    ['SYSENTER_EIP', 0x176, 0xffffffff81000000n, 0x0000000000401000n],
    ['STAR', 0xc0000081, 0x0023001000000000n, 0x001b000800000000n],
    ['LSTAR', 0xc0000082, 0xffffffff81a00000n, 0x00007f0000001000n],
    ['CSTAR', 0xc0000083, 0xffffffff81b00000n, 0x1000n],
    ['FMASK', 0xc0000084, 0x47700n, 0x300n],
    ['FS_BASE', 0xc0000100, 0x00007ffff7d8a740n, 0x12345678n],
    ['GS_BASE', 0xc0000101, 0xffff888000000000n, 0x0000555555554000n],
    ['KERNEL_GS_BASE', 0xc0000102, 0x00007f00deadb000n, 0x42n],
    ['PAT', 0x277, 0x0007040600070406n, 0x0007010600070106n],
  ];

  const split = (value) => [Number(value & 0xffffffffn), Number(value >> 32n)];

  for (const [name, id, guestValue, hostValue] of table) {
    it(`${name} (0x${id.toString(16)})`, () => {
      const uc = x86(MODE.MODE_64, [...WRMSR, ...RDMSR], [], { run: false });
      const [low, high] = split(guestValue);
      uc.regWriteBatch([X86_REG.ECX, X86_REG.EAX, X86_REG.EDX], [id, low, high]);
      uc.emuStart(CODE, CODE + 2);
      assert.equal(uc.regRead(X86_REG.MSR, id), guestValue);

      uc.regWrite(X86_REG.MSR, hostValue, id);
      uc.regWriteBatch([X86_REG.RAX, X86_REG.RDX], [0n, 0n]);
      uc.emuStart(CODE + 2, CODE + 4);
      assert.deepEqual(uc.regReadBatch([X86_REG.EAX, X86_REG.EDX]), split(hostValue));
      assert.equal(uc.regRead(X86_REG.MSR, id), hostValue);
      uc.close();
    });
  }

  it('the MSR id is the selector of every form, in every mode', () => {
    for (const mode of [MODE.MODE_16, MODE.MODE_32, MODE.MODE_64]) {
      const uc = new Unicorn(ARCH.X86, mode);
      uc.regWrite(X86_REG.MSR, 0x1122334455667788n, 0x176);
      uc.regWrite(X86_REG.MSR, Buffer.from([1, 2, 3]), 0x175);
      uc.regWriteBatch([X86_REG.MSR, X86_REG.EAX], [-1n, 7], [0xc0000102]);
      assert.deepEqual(uc.regReadBatch([X86_REG.MSR, X86_REG.EAX, X86_REG.MSR, X86_REG.MSR], [0x176, null, 0x175, 0xc0000102]),
        [0x1122334455667788n, 7, 0x030201n, 0xffffffffffffffffn]);
      // FS_BASE is one register by two names.
      uc.regWrite(X86_REG.MSR, 0xabcdef000n, 0xc0000100);
      if (mode === MODE.MODE_64) assert.equal(uc.regRead(X86_REG.FS_BASE), 0xabcdef000n);
      // An id the CPU does not know reads as zero (the library does not refuse it).
      assert.equal(uc.regRead(X86_REG.MSR, 0x12345678), 0n);
      uc.close();
    }
  });
});

// 32-bit little-endian instruction words as bytes.
const words = (...list) => [...Buffer.concat(list.map((word) => {
  const bytes = Buffer.alloc(4);
  bytes.writeUInt32LE(word);
  return bytes;
}))];

describe('ARM coprocessor registers against mcr/mrc and mcrr/mrrc', () => {
  // [name, coordinates, write (from r0, r1), read (into r1, or r2 and r3), 64-bit]
  const table = [
    ['TPIDRURW', { cp: 15, crn: 13, crm: 0, opc1: 0, opc2: 2 }, 0xee0d0f50, 0xee1d1f50, false], // mcr/mrc p15, 0, rN, c13, c0, 2
    ['TPIDRURO', { cp: 15, crn: 13, crm: 0, opc1: 0, opc2: 3 }, 0xee0d0f70, 0xee1d1f70, false], // ..., c13, c0, 3
    ['TPIDRPRW', { cp: 15, crn: 13, crm: 0, opc1: 0, opc2: 4 }, 0xee0d0f90, 0xee1d1f90, false], // ..., c13, c0, 4
    ['TTBR0 (64-bit)', { cp: 15, is64: 1, crm: 2, opc1: 0 }, 0xec410f02, 0xec532f02, true], //     mcrr p15, 0, r0, r1, c2 / mrrc p15, 0, r2, r3, c2
  ];

  for (const [name, coordinates, write, read, is64] of table) {
    it(name, () => {
      const uc = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
      uc.memMap(CODE, 0x1000, PROT.ALL);
      uc.memWrite(CODE, Buffer.from(words(write, read)));
      uc.regWriteBatch([ARM_REG.R0, ARM_REG.R1], [0x11223344, 0x55]);
      uc.emuStart(CODE, CODE + 4);
      assert.equal(uc.regRead(ARM_CP_REG, coordinates), is64 ? 0x5511223344n : 0x11223344n);

      uc.regWrite(ARM_CP_REG, is64 ? 0x66778899aabbn : 0xcafef00dn, coordinates);
      uc.emuStart(CODE + 4, CODE + 8);
      if (is64) {
        assert.deepEqual(uc.regReadBatch([ARM_REG.R2, ARM_REG.R3]), [0x8899aabb, 0x6677]);
      } else {
        assert.equal(uc.regRead(ARM_REG.R1), 0xcafef00d);
      }
      uc.close();
    });
  }

  it('a 32-bit coprocessor register keeps the low 32 bits of a wider value', () => {
    const uc = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    const tpidrurw = { cp: 15, crn: 13, crm: 0, opc1: 0, opc2: 2 };
    uc.regWrite(ARM_CP_REG, 0x123456789n, tpidrurw);
    assert.deepEqual(uc.regReadBatch([ARM_CP_REG], [tpidrurw]), [0x23456789n]);
    uc.close();
  });
});

describe('ARM64 system registers against msr and mrs', () => {
  // [name, coordinates, msr <reg>, x0 and mrs x1, <reg> (0 for read-only)]
  const table = [
    ['TPIDR_EL0', { op0: 3, op1: 3, crn: 13, crm: 0, op2: 2 }, 0xd51bd040, 0xd53bd041],
    ['TPIDRRO_EL0', { op0: 3, op1: 3, crn: 13, crm: 0, op2: 3 }, 0xd51bd060, 0xd53bd061],
    ['TPIDR_EL1', { op0: 3, op1: 0, crn: 13, crm: 0, op2: 4 }, 0xd518d080, 0xd538d081],
  ];
  for (const [name, coordinates, write, read] of table) {
    it(name, () => {
      const uc = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
      uc.memMap(CODE, 0x1000, PROT.ALL);
      uc.memWrite(CODE, Buffer.from(words(write, read)));
      uc.regWrite(ARM64_REG.X0, 0x1122334455667788n);
      uc.emuStart(CODE, CODE + 4);
      assert.equal(uc.regRead(ARM64_CP_REG, coordinates), 0x1122334455667788n);
      uc.regWrite(ARM64_CP_REG, 0xfeedfacecafebeefn, coordinates);
      uc.emuStart(CODE + 4, CODE + 8);
      assert.equal(uc.regRead(ARM64_REG.X1), 0xfeedfacecafebeefn);
      uc.close();
    });
  }

  it('MIDR_EL1 reads as the guest reads it', () => {
    const uc = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    uc.memMap(CODE, 0x1000, PROT.ALL);
    uc.memWrite(CODE, Buffer.from(words(0xd5380001))); // mrs x1, midr_el1
    uc.emuStart(CODE, CODE + 4);
    const midr = uc.regRead(ARM64_CP_REG, { op0: 3, op1: 0, crn: 0, crm: 0, op2: 0 });
    assert.equal(midr, uc.regRead(ARM64_REG.X1));
    assert.notEqual(midr, 0n);
    uc.close();
  });
});

describe('refusals of record registers', () => {
  const x86Engine = () => new Unicorn(ARCH.X86, MODE.MODE_64);

  it('MSR and CP_REG without their selector: TypeError naming the form, nothing read or written', () => {
    const uc = x86Engine();
    uc.regWrite(X86_REG.MSR, 5n, 0x176);
    const cases = [
      [() => uc.regRead(X86_REG.MSR), 'UC_X86_REG_MSR needs an MSR id: regRead(regId, msrId)'],
      [() => uc.regRead(X86_REG.MSR, undefined), 'UC_X86_REG_MSR needs an MSR id: regRead(regId, msrId)'],
      [() => uc.regWrite(X86_REG.MSR, 9n), 'UC_X86_REG_MSR needs an MSR id: regWrite(regId, value, msrId)'],
      [() => uc.regReadBatch([X86_REG.RAX, X86_REG.MSR]), 'regIds[1] is UC_X86_REG_MSR, which needs an MSR id in selectors[1]'],
      [() => uc.regReadBatch([X86_REG.MSR], []), 'regIds[0] is UC_X86_REG_MSR, which needs an MSR id in selectors[0]'],
      [() => uc.regWriteBatch([X86_REG.RAX, X86_REG.MSR], [1n, 9n], [0x176]),
        'regIds[1] is UC_X86_REG_MSR, which needs an MSR id in selectors[1]'],
    ];
    for (const [fn, message] of cases) assertThrowsExactly(fn, TypeError, message);
    assert.equal(uc.regRead(X86_REG.MSR, 0x176), 5n);
    assert.equal(uc.regRead(X86_REG.RAX), 1n); // the batch wrote RAX before the MSR element failed
    uc.close();

    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    assertThrowsExactly(() => arm.regRead(ARM_CP_REG), TypeError,
      'UC_ARM_REG_CP_REG needs its coprocessor coordinates: regRead(regId, { cp, is64, sec, crn, crm, opc1, opc2 })');
    assertThrowsExactly(() => arm.regWrite(ARM_CP_REG, 1n), TypeError,
      'UC_ARM_REG_CP_REG needs its coprocessor coordinates: regWrite(regId, value, { cp, is64, sec, crn, crm, opc1, opc2 })');
    arm.close();
    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    assertThrowsExactly(() => arm64.regRead(ARM64_CP_REG), TypeError,
      'UC_ARM64_REG_CP_REG needs its coprocessor coordinates: regRead(regId, { crn, crm, op0, op1, op2 })');
    assertThrowsExactly(() => arm64.regReadBatch([ARM64_CP_REG]), TypeError,
      'regIds[0] is UC_ARM64_REG_CP_REG, which needs its coprocessor coordinates in selectors[0]');
    arm64.close();
  });

  it('selectors and record values of the wrong shape are TypeErrors', () => {
    const uc = x86Engine();
    const cases = [
      [() => uc.regRead(X86_REG.MSR, 0x176n), 'The MSR id must be a Number'],
      [() => uc.regRead(X86_REG.MSR, '0x176'), 'The MSR id must be a Number'],
      [() => uc.regWrite(X86_REG.MSR, 'x', 0x176), 'value must be a Buffer, BigInt, or Number'],
      [() => uc.regWrite(X86_REG.MSR, { value: 1 }, 0x176), 'value must be a Buffer, BigInt, or Number'],
      [() => uc.regReadBatch([X86_REG.RAX], 5), 'selectors must be an array'],
      [() => uc.regWriteBatch([X86_REG.RAX], [1], {}), 'selectors must be an array'],
      [() => uc.regWrite(X86_REG.GDTR, 0x1000), 'UC_X86_REG_GDTR takes an object { selector, base, limit, flags } or a Buffer of its 24-byte record'],
      [() => uc.regWrite(X86_REG.TR, null), 'UC_X86_REG_TR takes an object { selector, base, limit, flags } or a Buffer of its 24-byte record'],
      [() => uc.regWrite(X86_REG.IDTR, { base: '0x1000' }), 'UC_X86_REG_IDTR field "base" must be a BigInt or Number'],
      [() => uc.regWriteBatch([X86_REG.LDTR], [{ limit: null }]), 'UC_X86_REG_LDTR field "limit" must be a BigInt or Number'],
    ];
    for (const [fn, message] of cases) assertThrowsExactly(fn, TypeError, message);
    assert.deepEqual(uc.regRead(X86_REG.IDTR), record(0, 0n, 0, 0));
    uc.close();

    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    assertThrowsExactly(() => arm64.regRead(ARM64_CP_REG, 5), TypeError,
      'UC_ARM64_REG_CP_REG selector must be an object { crn, crm, op0, op1, op2 }');
    assertThrowsExactly(() => arm64.regRead(ARM64_CP_REG, { op0: 3n }), TypeError,
      'UC_ARM64_REG_CP_REG selector field "op0" must be a Number');
    arm64.close();
  });

  it('coordinates of no coprocessor register are the library\'s refusal', () => {
    const arm = new Unicorn(ARCH.ARM, MODE.UC_MODE_ARM);
    assertEngineError(() => arm.regRead(ARM_CP_REG, { cp: 13, crn: 1 }), 'Failed to read register', ARG);
    assertEngineError(() => arm.regWrite(ARM_CP_REG, 1n, {}), 'Failed to write register', ARG);
    arm.close();
    const arm64 = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    assertEngineError(() => arm64.regRead(ARM64_CP_REG, {}), 'Failed to read register', ARG);
    arm64.close();
  });

  it('a Buffer written to a descriptor register is the library\'s record, cut at its 24 bytes', () => {
    const uc = x86Engine();
    // uc_x86_mmr: selector u16, 6 bytes of padding, base u64, limit u32, flags u32.
    const image = Buffer.alloc(30, 0xee);
    image.writeUInt16LE(0x28, 0);
    image.writeBigUInt64LE(0x1000n, 8);
    image.writeUInt32LE(0x67, 16);
    image.writeUInt32LE(0x8900, 20);
    uc.regWrite(X86_REG.TR, image);
    assert.deepEqual(uc.regRead(X86_REG.TR), record(0x28, 0x1000n, 0x67, 0x8900));
    uc.regWrite(X86_REG.TR, image.subarray(0, 10)); // the rest zero
    assert.deepEqual(uc.regRead(X86_REG.TR), record(0x28, 0x1000n, 0, 0));
    uc.close();
  });

  it('a selector or record object whose getter closes the engine is refused before the library is asked', () => {
    const uc = x86Engine();
    const closing = { get limit() { uc.close(); return 1; } };
    assertThrowsExactly(() => uc.regWrite(X86_REG.GDTR, closing), Error, 'Engine is closed');
    const arm = new Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
    const selector = { op0: 3, op1: 3, crn: 13, crm: 0, get op2() { arm.close(); return 2; } };
    assertThrowsExactly(() => arm.regRead(ARM64_CP_REG, selector), Error, 'Engine is closed');
  });
});
