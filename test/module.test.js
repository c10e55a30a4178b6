'use strict';

// The module's exports: their order, the three free functions (version,
// archSupported, strerror) and the two classes, Unicorn and UnicornContext,
// with their prototypes and their refusal of receivers they do not own.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { unicorn, x86Engine, assertThrowsExactly } = require('./helpers/engine');

const { Unicorn, UnicornContext, ERR } = unicorn;

const EXPORT_KEYS = [
  'Unicorn', 'UnicornContext', 'ARCH', 'MODE', 'PROT', 'HOOK', 'MEM', 'QUERY', 'ERR',
  'X86_REG', 'ARM_REG', 'ARM64_REG', 'MIPS_REG', 'version', 'archSupported', 'strerror',
];

// Every property of Unicorn.prototype, in definition order: the first 31,
// then what came after them.
const UNICORN_PROTOTYPE = [
  'emuStart', 'emuStartAsync', 'emuStop', 'memMap', 'memMapPtr', 'memUnmap', 'memProtect',
  'memRead', 'memWrite', 'memRegions', 'regRead', 'regWrite', 'regReadBatch', 'regWriteBatch',
  'hookAdd', 'hookDel', 'hookAddSAB', 'breakpointAdd', 'breakpointDel', 'contextSave',
  'contextRestore', 'stateSave', 'stateRestore', 'query', 'ctlWrite', 'ctlRead', 'close',
  'arch', 'mode', 'handle', 'pageSize',
  'stopReason', 'mmioMap', 'hookAddCoverage',
];
const UNICORN_GETTERS = ['arch', 'mode', 'handle', 'pageSize', 'stopReason'];

// Own prototype properties other than the constructor.
const prototypeNames = (Class) =>
  Reflect.ownKeys(Class.prototype).filter((key) => key !== 'constructor');

const UNKNOWN_ERROR_TEXT = unicorn.strerror(-1);

describe('exports', () => {
  test('the sixteen keys, in order, and nothing else', () => {
    assert.deepEqual(Reflect.ownKeys(unicorn), EXPORT_KEYS);
  });

  test('the free functions are anonymous and do not use this', () => {
    for (const name of ['version', 'archSupported', 'strerror']) {
      assert.equal(typeof unicorn[name], 'function');
      assert.equal(unicorn[name].name, '', name);
    }
    const { version, archSupported, strerror } = unicorn;
    assert.deepEqual(version.call(undefined), unicorn.version());
    assert.equal(archSupported.call(null, 4), true);
    assert.equal(strerror.call({}, 0), unicorn.strerror(0));
  });
});

describe('version()', () => {
  test('a fresh object with major, minor, combined and string, in that order', () => {
    const first = unicorn.version();
    const second = unicorn.version();
    assert.notEqual(first, second);
    assert.deepEqual(first, second);
    assert.equal(Object.getPrototypeOf(first), Object.prototype);
    assert.deepEqual(Object.keys(first), ['major', 'minor', 'combined', 'string']);
    first.major = -1; // the next call is not affected
    assert.deepEqual(unicorn.version(), second);
  });

  test('fields describe the Unicorn 2 library', () => {
    const { major, minor, combined, string } = unicorn.version();
    for (const value of [major, minor, combined]) {
      assert.equal(typeof value, 'number');
      assert.ok(Number.isInteger(value) && value >= 0);
    }
    assert.equal(major, 2);
    // The combined number is unsigned and carries major and minor in its top bytes.
    assert.ok(combined <= 0xffffffff);
    assert.equal(combined >>> 24, major);
    assert.equal((combined >>> 16) & 0xff, minor);
    assert.equal(typeof string, 'string');
    assert.equal(string, `${major}.${minor}`);
    assert.match(string, /^(0|[1-9]\d*)\.(0|[1-9]\d*)$/);
  });

  test('arguments are ignored', () => {
    assert.deepEqual(unicorn.version(1, 'x', {}), unicorn.version());
  });
});

describe('archSupported(arch)', () => {
  test('argument count and conversion faults', () => {
    assertThrowsExactly(() => unicorn.archSupported(), TypeError, 'Expected 1 argument: arch');
    // An explicit undefined counts as an argument and fails the conversion.
    for (const bad of [undefined, null, '4', 4n, {}, true]) {
      assertThrowsExactly(() => unicorn.archSupported(bad), TypeError, 'A number was expected');
    }
  });

  test('answers for known and unknown architectures', () => {
    const cases = [
      [1, true], [2, true], [3, true], [4, true], [5, true], [6, true], [7, true],
      [4.9, true], // the fraction is dropped: architecture 4
      [2 ** 32 + 4, true], // low 32 bits: architecture 4
      [0, false], [-1, false], [11, false], [1000, false], [NaN, false], [Infinity, false],
    ];
    for (const [arch, expected] of cases) {
      assert.equal(unicorn.archSupported(arch), expected, `archSupported(${arch})`);
    }
  });

  test('extra arguments are ignored', () => {
    assert.equal(unicorn.archSupported(4, 'x'), true);
  });
});

describe('strerror(errorCode)', () => {
  test('argument count and conversion faults', () => {
    assertThrowsExactly(() => unicorn.strerror(), TypeError, 'Expected 1 argument: errorCode');
    for (const bad of [undefined, null, '2', 2n, [], false]) {
      assertThrowsExactly(() => unicorn.strerror(bad), TypeError, 'A number was expected');
    }
  });

  test('library texts for error codes', () => {
    assert.equal(unicorn.strerror(ERR.UC_ERR_OK), 'OK (UC_ERR_OK)');
    assert.equal(unicorn.strerror(ERR.UC_ERR_ARCH), 'Invalid/unsupported architecture (UC_ERR_ARCH)');
    assert.equal(unicorn.strerror(ERR.UC_ERR_READ_UNMAPPED), 'Invalid memory read (UC_ERR_READ_UNMAPPED)');
    assert.equal(unicorn.strerror(2.7), unicorn.strerror(2));
    assert.equal(unicorn.strerror(2 ** 32 + 6), unicorn.strerror(6));
    assert.equal(unicorn.strerror(NaN), unicorn.strerror(0));
  });

  test('numbers that are no error code give the library text and never throw', () => {
    assert.equal(typeof UNKNOWN_ERROR_TEXT, 'string');
    assert.ok(UNKNOWN_ERROR_TEXT.length > 0);
    for (const code of [-1, 22, 1000, 2 ** 31 - 1, -(2 ** 31)]) {
      assert.equal(unicorn.strerror(code), UNKNOWN_ERROR_TEXT, `strerror(${code})`);
    }
  });
});

describe('classes', () => {
  test('names and constructors', () => {
    assert.equal(typeof Unicorn, 'function');
    assert.equal(Unicorn.name, 'Unicorn');
    assert.equal(Unicorn.prototype.constructor, Unicorn);
    assert.equal(typeof UnicornContext, 'function');
    assert.equal(UnicornContext.name, 'UnicornContext');
    assert.equal(UnicornContext.prototype.constructor, UnicornContext);
  });

  test('called without new', () => {
    const message = "Class constructors cannot be invoked without 'new'";
    const target = { marker: 1 };
    for (const call of [
      () => Unicorn(4, 8),
      () => Unicorn.call(target, 4, 8),
      () => UnicornContext(),
      () => UnicornContext.call(target),
    ]) {
      assertThrowsExactly(call, TypeError, message);
    }
    assert.deepEqual(Reflect.ownKeys(target), ['marker']);
  });

  test('Unicorn.prototype lists its members in table order', () => {
    const present = prototypeNames(Unicorn);
    for (const name of present) assert.ok(UNICORN_PROTOTYPE.includes(name), `unexpected ${String(name)}`);
    assert.deepEqual(present, UNICORN_PROTOTYPE.filter((name) => present.includes(name)));
    for (const name of ['close', ...UNICORN_GETTERS]) assert.ok(present.includes(name), name);
  });

  test('UnicornContext.prototype has free and size first, then the members added after them', () => {
    assert.deepEqual(prototypeNames(UnicornContext), ['free', 'size', 'regRead', 'regWrite', 'arch', 'mode']);
  });

  test('prototype methods: not writable, enumerable or configurable', () => {
    const methods = [
      ...prototypeNames(Unicorn).filter((n) => !UNICORN_GETTERS.includes(n)).map((n) => [Unicorn, n]),
      [UnicornContext, 'free'], [UnicornContext, 'regRead'], [UnicornContext, 'regWrite'],
    ];
    for (const [Class, name] of methods) {
      const descriptor = Object.getOwnPropertyDescriptor(Class.prototype, name);
      assert.equal(typeof descriptor.value, 'function', name);
      assert.equal(descriptor.writable, false, name);
      assert.equal(descriptor.enumerable, false, name);
      assert.equal(descriptor.configurable, false, name);
    }
  });

  test('prototype accessors: a getter, no setter, not enumerable or configurable', () => {
    const accessors = [...UNICORN_GETTERS.map((n) => [Unicorn, n]), ...['size', 'arch', 'mode'].map((n) => [UnicornContext, n])];
    for (const [Class, name] of accessors) {
      const descriptor = Object.getOwnPropertyDescriptor(Class.prototype, name);
      assert.equal(typeof descriptor.get, 'function', name);
      assert.equal(descriptor.set, undefined, name);
      assert.equal(descriptor.enumerable, false, name);
      assert.equal(descriptor.configurable, false, name);
    }
  });

  test('instances have no own properties; assigning a getter fails and changes nothing', () => {
    const engine = new Unicorn(4, 8);
    const context = new UnicornContext();
    try {
      assert.deepEqual(Reflect.ownKeys(engine), []);
      assert.deepEqual(Reflect.ownKeys(context), []);
      assert.deepEqual(Object.keys(Unicorn.prototype), []);
      assert.equal(Object.getPrototypeOf(engine), Unicorn.prototype);
      assert.ok(context instanceof UnicornContext);
      for (const name of UNICORN_GETTERS) {
        const before = engine[name];
        assert.throws(() => { engine[name] = 5; }, TypeError);
        assert.equal(engine[name], before);
      }
      assert.throws(() => { context.size = 5; }, TypeError);
      assert.equal(context.size, 0);
      assert.deepEqual(Reflect.ownKeys(engine), []);
    } finally {
      engine.close();
    }
  });

  test('a subclass instance is native-backed and works', () => {
    class Tracked extends Unicorn {}
    const engine = new Tracked(4, 8);
    try {
      assert.ok(engine instanceof Unicorn);
      assert.equal(engine.arch, 4);
      assert.notEqual(engine.handle, 0n);
      engine.memMap(0x1000, 0x1000, 7);
      assert.deepEqual(engine.memRegions(), [{ begin: 0x1000n, end: 0x1fffn, perms: 7 }]);
    } finally {
      engine.close();
    }
    assert.equal(engine.handle, 0n);
  });
});

describe('receivers that are not native-backed', () => {
  // Arguments that would succeed on a real engine, so only the receiver is wrong.
  const METHOD_ARGS = {
    emuStart: [0x1000, 0x1001], emuStop: [], memMap: [0x1000, 0x1000, 7],
    memMapPtr: [0x1000, Buffer.alloc(0x1000), 7], memUnmap: [0x1000, 0x1000],
    memProtect: [0x1000, 0x1000, 7], memRead: [0x1000, 4], memWrite: [0x1000, Buffer.from([0x90])],
    memRegions: [], regRead: [35], regWrite: [35, 1n], regReadBatch: [[35]],
    regWriteBatch: [[35], [1n]], close: [],
  };

  const foreignReceivers = () => [
    ['a plain object', { marker: 1 }],
    ['an object made from Unicorn.prototype', Object.create(Unicorn.prototype)],
    ['an object inheriting from an engine', Object.create(new Unicorn(4, 8))],
    ['a UnicornContext', new UnicornContext()],
    ['undefined', undefined],
  ];

  const methods = prototypeNames(Unicorn).filter((n) => !UNICORN_GETTERS.includes(n));

  test('every Unicorn method refuses the receiver before anything runs', () => {
    for (const [label, receiver] of foreignReceivers()) {
      const keysBefore = receiver === undefined ? [] : Reflect.ownKeys(receiver);
      for (const name of methods) {
        const args = METHOD_ARGS[name] ?? [];
        assert.throws(() => Unicorn.prototype[name].apply(receiver, args), Error, `${name} on ${label}`);
        assert.throws(() => Unicorn.prototype[name].call(receiver), Error, `${name}() on ${label}`);
      }
      if (receiver !== undefined) assert.deepEqual(Reflect.ownKeys(receiver), keysBefore, label);
      if (receiver instanceof UnicornContext) {
        // Its own native object is untouched and still usable.
        assert.equal(receiver.size, 0);
        assert.equal(receiver.free(), undefined);
        assert.equal(receiver.size, 0);
      }
    }
  });

  test('every Unicorn getter refuses the receiver', () => {
    for (const [label, receiver] of foreignReceivers()) {
      for (const name of UNICORN_GETTERS) {
        const { get } = Object.getOwnPropertyDescriptor(Unicorn.prototype, name);
        assert.throws(() => get.call(receiver), Error, `${name} on ${label}`);
      }
    }
    assert.throws(() => Unicorn.prototype.arch, Error);
    assert.throws(() => Object.create(Unicorn.prototype).handle, Error);
  });

  test('the engine behind an inheriting object is not reached', () => {
    const engine = x86Engine();
    try {
      const child = Object.create(engine);
      assert.throws(() => child.memUnmap(0x1000, 0x1000), Error);
      assert.throws(() => child.close(), Error);
      assert.notEqual(engine.handle, 0n);
      assert.deepEqual(engine.memRegions(), [{ begin: 0x1000n, end: 0x1fffn, perms: 7 }]);
    } finally {
      engine.close();
    }
  });

  test('UnicornContext free and size refuse a Unicorn and leave it working', () => {
    const engine = x86Engine([
      0x48, 0xff, 0xc0, // inc rax
    ]);
    try {
      const handle = engine.handle;
      const { free } = UnicornContext.prototype;
      const { get: size } = Object.getOwnPropertyDescriptor(UnicornContext.prototype, 'size');
      for (const receiver of [engine, {}, Object.create(UnicornContext.prototype), undefined]) {
        assert.throws(() => free.call(receiver), Error);
        assert.throws(() => size.call(receiver), Error);
      }
      assert.equal(engine.handle, handle);
      engine.emuStart(0x1000, 0x1003);
      assert.equal(engine.regRead(unicorn.X86_REG.RAX), 1n);
    } finally {
      engine.close();
    }
  });
});

describe('loading from an ES module', () => {
  test('sees every export by name, and the exports object as the default', { timeout: 10000 }, async () => {
    const { pathToFileURL } = require('node:url');
    const entry = pathToFileURL(require.resolve('../index.js')).href;
    const esm = await import(entry);
    assert.equal(esm.default, unicorn);
    for (const key of Object.keys(unicorn)) assert.equal(esm[key], unicorn[key], key);
  });
});

describe('the built module', () => {
  // A thread-local variable of a module loaded with dlopen lives in a
  // dynamic TLS block, and LeakSanitizer's exit-time scan of such blocks
  // crashed its tracer on every other run of the sanitizer suite: the
  // module keeps its per-thread state elsewhere.
  test('has no thread-local storage (no PT_TLS program header)', () => {
    const fs = require('node:fs');
    const path = require('node:path');
    const elf = fs.readFileSync(path.join(__dirname, '..', 'build', 'Release', 'tindral_unicorn.node'));
    assert.equal(elf.readUInt32BE(0), 0x7f454c46); // "\x7fELF"
    assert.equal(elf[4], 2); // 64-bit
    const phoff = Number(elf.readBigUInt64LE(0x20));
    const phentsize = elf.readUInt16LE(0x36);
    const phnum = elf.readUInt16LE(0x38);
    const PT_TLS = 7;
    const types = Array.from({ length: phnum }, (_, i) => elf.readUInt32LE(phoff + i * phentsize));
    assert.ok(types.length > 0);
    assert.ok(!types.includes(PT_TLS), 'the module has a TLS segment');
  });
});
