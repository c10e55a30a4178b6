'use strict';

// The exported constant objects: the enumeration objects (ARCH, MODE, PROT,
// HOOK, MEM, QUERY, ERR) and the register identifier objects (X86_REG,
// ARM_REG, ARM64_REG, MIPS_REG). Each is a plain object whose keys enumerate
// in a fixed order, whose values are Numbers, and which the module never
// reads back.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn } = require('./helpers/engine');

const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));

const ENUMERATIONS = {
  ARCH: [
    ['UC_ARCH_ARM', 1], ['UC_ARCH_ARM64', 2], ['UC_ARCH_MIPS', 3], ['UC_ARCH_X86', 4],
    ['UC_ARCH_PPC', 5], ['UC_ARCH_SPARC', 6], ['UC_ARCH_M68K', 7],
    ['ARM', 1], ['ARM64', 2], ['MIPS', 3], ['X86', 4], ['PPC', 5], ['SPARC', 6], ['M68K', 7],
  ],
  MODE: [
    ['UC_MODE_LITTLE_ENDIAN', 0], ['UC_MODE_BIG_ENDIAN', 1073741824], ['UC_MODE_ARM', 0],
    ['UC_MODE_THUMB', 16], ['UC_MODE_16', 2], ['UC_MODE_32', 4], ['UC_MODE_64', 8],
    ['UC_MODE_MIPS3', 32], ['UC_MODE_MIPS32R6', 64], ['UC_MODE_MIPS32', 4], ['UC_MODE_MIPS64', 8],
    ['UC_MODE_SPARC32', 4], ['UC_MODE_SPARC64', 8],
    ['LITTLE_ENDIAN', 0], ['BIG_ENDIAN', 1073741824], ['MODE_16', 2], ['MODE_32', 4], ['MODE_64', 8],
  ],
  PROT: [
    ['UC_PROT_NONE', 0], ['UC_PROT_READ', 1], ['UC_PROT_WRITE', 2], ['UC_PROT_EXEC', 4],
    ['UC_PROT_ALL', 7],
    ['NONE', 0], ['READ', 1], ['WRITE', 2], ['EXEC', 4], ['ALL', 7], ['RW', 3], ['RX', 5], ['RWX', 7],
  ],
  HOOK: [
    ['UC_HOOK_INTR', 1], ['UC_HOOK_INSN', 2], ['UC_HOOK_CODE', 4], ['UC_HOOK_BLOCK', 8],
    ['UC_HOOK_MEM_READ_UNMAPPED', 16], ['UC_HOOK_MEM_WRITE_UNMAPPED', 32],
    ['UC_HOOK_MEM_FETCH_UNMAPPED', 64], ['UC_HOOK_MEM_READ_PROT', 128],
    ['UC_HOOK_MEM_WRITE_PROT', 256], ['UC_HOOK_MEM_FETCH_PROT', 512],
    ['UC_HOOK_MEM_READ', 1024], ['UC_HOOK_MEM_WRITE', 2048], ['UC_HOOK_MEM_FETCH', 4096],
    ['UC_HOOK_MEM_READ_AFTER', 8192],
    ['UC_HOOK_MEM_UNMAPPED', 112], ['UC_HOOK_MEM_PROT', 896], ['UC_HOOK_MEM_READ_INVALID', 144],
    ['UC_HOOK_MEM_WRITE_INVALID', 288], ['UC_HOOK_MEM_FETCH_INVALID', 576],
    ['UC_HOOK_MEM_INVALID', 1008], ['UC_HOOK_MEM_VALID', 7168],
    ['INTR', 1], ['INSN', 2], ['CODE', 4], ['BLOCK', 8],
    ['MEM_READ', 1024], ['MEM_WRITE', 2048], ['MEM_FETCH', 4096], ['MEM_ALL', 7168],
    ['UC_HOOK_INSN_INVALID', 16384], ['INSN_INVALID', 16384],
  ],
  MEM: [
    ['UC_MEM_READ', 16], ['UC_MEM_WRITE', 17], ['UC_MEM_FETCH', 18],
    ['UC_MEM_READ_UNMAPPED', 19], ['UC_MEM_WRITE_UNMAPPED', 20], ['UC_MEM_FETCH_UNMAPPED', 21],
    ['UC_MEM_WRITE_PROT', 22], ['UC_MEM_READ_PROT', 23], ['UC_MEM_FETCH_PROT', 24],
    ['UC_MEM_READ_AFTER', 25],
  ],
  QUERY: [
    ['UC_QUERY_MODE', 1], ['UC_QUERY_PAGE_SIZE', 2], ['UC_QUERY_ARCH', 3],
    ['MODE', 1], ['PAGE_SIZE', 2], ['ARCH', 3],
  ],
  ERR: [
    ['UC_ERR_OK', 0], ['UC_ERR_NOMEM', 1], ['UC_ERR_ARCH', 2], ['UC_ERR_HANDLE', 3],
    ['UC_ERR_MODE', 4], ['UC_ERR_VERSION', 5], ['UC_ERR_READ_UNMAPPED', 6],
    ['UC_ERR_WRITE_UNMAPPED', 7], ['UC_ERR_FETCH_UNMAPPED', 8], ['UC_ERR_HOOK', 9],
    ['UC_ERR_INSN_INVALID', 10], ['UC_ERR_MAP', 11], ['UC_ERR_WRITE_PROT', 12],
    ['UC_ERR_READ_PROT', 13], ['UC_ERR_FETCH_PROT', 14], ['UC_ERR_ARG', 15],
    ['UC_ERR_READ_UNALIGNED', 16], ['UC_ERR_WRITE_UNALIGNED', 17], ['UC_ERR_FETCH_UNALIGNED', 18],
    ['UC_ERR_HOOK_EXIST', 19], ['UC_ERR_RESOURCE', 20], ['UC_ERR_EXCEPTION', 21],
    ['OK', 0], ['NOMEM', 1], ['ARCH', 2], ['HANDLE', 3], ['MODE', 4],
  ],
};

const REGISTERS = {
  X86_REG: [
    ['RAX', 35], ['RBX', 37], ['RCX', 38], ['RDX', 40], ['RSI', 43], ['RDI', 39], ['RBP', 36],
    ['RSP', 44], ['R8', 106], ['R9', 107], ['R10', 108], ['R11', 109], ['R12', 110],
    ['R13', 111], ['R14', 112], ['R15', 113], ['RIP', 41], ['RFLAGS', 253],
    ['EAX', 19], ['EBX', 21], ['ECX', 22], ['EDX', 24], ['ESI', 29], ['EDI', 23], ['EBP', 20],
    ['ESP', 30], ['EIP', 26], ['EFLAGS', 25],
    ['AX', 3], ['BX', 8], ['CX', 12], ['DX', 18], ['SI', 45], ['DI', 14], ['BP', 6], ['SP', 47],
    ['IP', 34],
    ['AL', 2], ['AH', 1], ['BL', 5], ['BH', 4], ['CL', 10], ['CH', 9], ['DL', 16], ['DH', 13],
    ['CS', 11], ['DS', 17], ['ES', 28], ['FS', 32], ['GS', 33], ['SS', 49],
    ['CR0', 50], ['CR2', 52], ['CR3', 53], ['CR4', 54],
    ['DR0', 66], ['DR1', 67], ['DR2', 68], ['DR3', 69], ['DR6', 72], ['DR7', 73],
    ...range(8, (n) => [`FP${n}`, 82 + n]),
    ...range(16, (n) => [`XMM${n}`, 122 + n]),
    ...range(16, (n) => [`YMM${n}`, 154 + n]),
    ['MSR', 248], ['MXCSR', 249], ['GDTR', 243], ['IDTR', 242], ['LDTR', 244], ['TR', 245],
    ['FS_BASE', 250], ['GS_BASE', 251],
  ],
  ARM_REG: [
    ...range(13, (n) => [`R${n}`, 66 + n]),
    ['SP', 12], ['LR', 10], ['PC', 11], ['CPSR', 3], ['SPSR', 13], ['FP', 77], ['IP', 78],
  ],
  ARM64_REG: [
    ...range(29, (n) => [`X${n}`, 199 + n]),
    ['X29', 1], ['X30', 2],
    ...range(31, (n) => [`W${n}`, 168 + n]),
    ['SP', 4], ['PC', 260], ['NZCV', 3], ['FP', 1], ['LR', 2],
    ['Q0', 104], ['Q1', 105], ['Q2', 106], ['Q3', 107],
  ],
  MIPS_REG: [
    ...['ZERO', 'AT', 'V0', 'V1', 'A0', 'A1', 'A2', 'A3',
      'T0', 'T1', 'T2', 'T3', 'T4', 'T5', 'T6', 'T7',
      'S0', 'S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7',
      'T8', 'T9', 'K0', 'K1', 'GP', 'SP', 'FP', 'RA'].map((name, n) => [name, n + 2]),
    ['PC', 1], ['HI', 129], ['LO', 130],
  ],
};

const ALL_TABLES = { ...ENUMERATIONS, ...REGISTERS };

describe('constant objects: keys, order and values', () => {
  for (const [objectName, rows] of Object.entries(ALL_TABLES)) {
    test(`${objectName} has exactly the listed keys, in order, with their values`, () => {
      const object = unicorn[objectName];
      assert.deepEqual(Reflect.ownKeys(object), rows.map(([key]) => key));
      assert.deepEqual(Object.entries(object), rows);
    });
  }

  test('table sizes of the register objects', () => {
    // Guards the tables above against a slip in the generated ranges.
    assert.deepEqual(
      Object.fromEntries(Object.entries(REGISTERS).map(([k, rows]) => [k, rows.length])),
      { X86_REG: 109, ARM_REG: 20, ARM64_REG: 71, MIPS_REG: 35 },
    );
  });
});

describe('constant objects: form', () => {
  test('every value is a Number, never a BigInt, bit masks included', () => {
    for (const objectName of Object.keys(ALL_TABLES)) {
      for (const [key, value] of Object.entries(unicorn[objectName])) {
        assert.equal(typeof value, 'number', `${objectName}.${key}`);
      }
    }
  });

  test('each object is a distinct plain object, extensible and not frozen', () => {
    const objects = Object.keys(ALL_TABLES).map((name) => unicorn[name]);
    assert.equal(new Set(objects).size, objects.length);
    for (const object of objects) {
      assert.equal(Object.getPrototypeOf(object), Object.prototype);
      assert.equal(Object.isExtensible(object), true);
      assert.equal(Object.isFrozen(object), false);
      assert.equal(Object.isSealed(object), false);
    }
  });

  test('every property is an ordinary writable, enumerable, configurable data property', () => {
    for (const [objectName, rows] of Object.entries(ALL_TABLES)) {
      for (const [key, value] of rows) {
        assert.deepEqual(
          Object.getOwnPropertyDescriptor(unicorn[objectName], key),
          { value, writable: true, enumerable: true, configurable: true },
          `${objectName}.${key}`,
        );
      }
    }
  });

  test('X86_REG has no aliases: no two names share a value', () => {
    const values = Object.values(unicorn.X86_REG);
    assert.equal(new Set(values).size, values.length);
  });
});

describe('aliases and short names', () => {
  const { ARCH, MODE, PROT, HOOK, QUERY, ERR, ARM_REG, ARM64_REG, MIPS_REG } = unicorn;

  test('each short name equals its UC_ name', () => {
    const pairs = [
      [ARCH, 'UC_ARCH_', ['ARM', 'ARM64', 'MIPS', 'X86', 'PPC', 'SPARC', 'M68K']],
      [MODE, 'UC_MODE_', ['LITTLE_ENDIAN', 'BIG_ENDIAN', '16', '32', '64']],
      [PROT, 'UC_PROT_', ['NONE', 'READ', 'WRITE', 'EXEC', 'ALL']],
      [HOOK, 'UC_HOOK_', ['INTR', 'INSN', 'CODE', 'BLOCK', 'MEM_READ', 'MEM_WRITE', 'MEM_FETCH']],
      [QUERY, 'UC_QUERY_', ['MODE', 'PAGE_SIZE', 'ARCH']],
      [ERR, 'UC_ERR_', ['OK', 'NOMEM', 'ARCH', 'HANDLE', 'MODE']],
    ];
    for (const [object, prefix, shortNames] of pairs) {
      for (const short of shortNames) {
        const key = /^\d/.test(short) ? `MODE_${short}` : short;
        assert.equal(object[key], object[prefix + short], `${key} vs ${prefix}${short}`);
      }
    }
  });

  test('modes that share a value', () => {
    for (const key of ['UC_MODE_ARM', 'UC_MODE_LITTLE_ENDIAN', 'LITTLE_ENDIAN']) assert.equal(MODE[key], 0);
    for (const key of ['MODE_64', 'UC_MODE_MIPS64', 'UC_MODE_SPARC64']) assert.equal(MODE[key], 8);
    for (const key of ['MODE_32', 'UC_MODE_MIPS32', 'UC_MODE_SPARC32']) assert.equal(MODE[key], 4);
  });

  test('combined protections and hook masks', () => {
    assert.equal(PROT.ALL, PROT.READ | PROT.WRITE | PROT.EXEC);
    assert.equal(PROT.RWX, PROT.ALL);
    assert.equal(PROT.RW, PROT.READ | PROT.WRITE);
    assert.equal(PROT.RX, PROT.READ | PROT.EXEC);
    assert.equal(HOOK.UC_HOOK_MEM_UNMAPPED,
      HOOK.UC_HOOK_MEM_READ_UNMAPPED | HOOK.UC_HOOK_MEM_WRITE_UNMAPPED | HOOK.UC_HOOK_MEM_FETCH_UNMAPPED);
    assert.equal(HOOK.UC_HOOK_MEM_PROT,
      HOOK.UC_HOOK_MEM_READ_PROT | HOOK.UC_HOOK_MEM_WRITE_PROT | HOOK.UC_HOOK_MEM_FETCH_PROT);
    assert.equal(HOOK.UC_HOOK_MEM_INVALID, HOOK.UC_HOOK_MEM_UNMAPPED | HOOK.UC_HOOK_MEM_PROT);
    // MEM_ALL covers accesses to mapped memory only.
    assert.equal(HOOK.MEM_ALL, 7168);
    assert.equal(HOOK.MEM_ALL, HOOK.UC_HOOK_MEM_VALID);
    assert.equal(HOOK.MEM_ALL & (HOOK.UC_HOOK_MEM_INVALID | HOOK.UC_HOOK_MEM_READ_AFTER), 0);
  });

  test('short names are per object', () => {
    assert.equal(QUERY.ARCH, 3);
    assert.equal(ERR.ARCH, 2);
    assert.equal(QUERY.MODE, 1);
    assert.equal(ERR.MODE, 4);
  });

  test('register aliases share the identifier of the register they name', () => {
    assert.equal(ARM_REG.FP, ARM_REG.R11);
    assert.equal(ARM_REG.IP, ARM_REG.R12);
    assert.equal(ARM64_REG.FP, ARM64_REG.X29);
    assert.equal(ARM64_REG.LR, ARM64_REG.X30);
    assert.equal(MIPS_REG.FP, 32);
    assert.equal(MIPS_REG.RA, 33);
  });

  test('each ERR code has its own library text naming it', () => {
    for (const [key, value] of ENUMERATIONS.ERR.filter(([k]) => k.startsWith('UC_ERR_'))) {
      if (key === 'UC_ERR_HOOK_EXIST') continue; // the library has no text of its own for it
      assert.match(unicorn.strerror(value), new RegExp(`\\(${key}\\)$`), key);
    }
  });
});

describe('changing a constant changes nothing in the module', () => {
  // x86-64: mov eax, 0x2a ; inc rax
  const code = [
    0xb8, 0x2a, 0x00, 0x00, 0x00, // mov eax, 0x2a
    0x48, 0xff, 0xc0, //             inc rax
  ];

  test('overwritten, deleted and added properties do not affect engines', (t) => {
    const saved = Object.fromEntries(Object.keys(ALL_TABLES).map((name) => [name, { ...unicorn[name] }]));
    t.after(() => {
      for (const [name, copy] of Object.entries(saved)) {
        const object = unicorn[name];
        for (const key of Reflect.ownKeys(object)) delete object[key];
        Object.assign(object, copy);
      }
    });

    // Assignment succeeds and takes effect on the object itself.
    unicorn.ARCH.X86 = 1;
    unicorn.ARCH.UC_ARCH_X86 = 99;
    unicorn.MODE.MODE_64 = 4;
    unicorn.PROT.ALL = 0;
    unicorn.X86_REG.RAX = unicorn.ARM_REG.R0;
    delete unicorn.X86_REG.RIP;
    unicorn.ERR.EXTRA = 123;
    assert.equal(unicorn.ARCH.X86, 1);
    assert.equal(unicorn.X86_REG.RIP, undefined);
    assert.equal(unicorn.ERR.EXTRA, 123);

    // The module works with its own numbers (the shared fixtures read the
    // constant objects, so the engine is built here by number).
    const engine = new unicorn.Unicorn(4, 8);
    try {
      engine.memMap(0x1000, 0x1000, 7);
      engine.memWrite(0x1000, Buffer.from(code));
      assert.equal(engine.arch, 4);
      assert.equal(engine.mode, 8);
      assert.deepEqual(engine.memRegions(), [{ begin: 0x1000n, end: 0x1fffn, perms: 7 }]);
      engine.emuStart(0x1000, 0x1000 + code.length);
      assert.equal(engine.regRead(35), 43n); // RAX
      assert.equal(engine.regRead(41), 0x1008n); // RIP
    } finally {
      engine.close();
    }

    // A fresh load of the module hands back the same, changed objects.
    assert.equal(require('..').ARCH.X86, 1);
  });
});
