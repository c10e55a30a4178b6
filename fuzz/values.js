'use strict';

// The pool of awkward argument values. Every entry makes a fresh value on
// each draw (so that no two calls share a Buffer or a SharedArrayBuffer by
// accident) and carries a description for failure reports. Byte contents are
// zeros or x86 `nop`s (0x90): random bytes executed by an x86 engine abort
// libunicorn 2.0.1 ("tcg fatal error"), so nothing the fuzzer writes into
// guest memory is random.

// Values the fuzzer throws from its own callbacks and getters. An API that
// rethrows them must hand back the very same value.
const thrownByFuzzer = new WeakSet();
const THROWN_PREFIX = 'fuzz-thrown:';
let throwCounter = 0;

function fuzzThrow(rng) {
  throwCounter += 1;
  const kind = rng.int(4);
  let value;
  if (kind === 0) value = `${THROWN_PREFIX}${throwCounter}`;
  else if (kind === 1) value = Object.assign(new Error(`fuzz error ${throwCounter}`), { code: 'FUZZ_OWN' });
  else if (kind === 2) value = new TypeError(`fuzz type error ${throwCounter}`);
  else value = { fuzzThrown: throwCounter };
  if (typeof value === 'object') thrownByFuzzer.add(value);
  return value;
}

function isFuzzThrown(value) {
  if (typeof value === 'string') return value.startsWith(THROWN_PREFIX);
  return value !== null && typeof value === 'object' && thrownByFuzzer.has(value);
}

function detachedView() {
  const ab = new ArrayBuffer(4096);
  const view = new Uint8Array(ab);
  structuredClone(ab, { transfer: [ab] });
  return view;
}

function withHoles() {
  const a = [1, , 3]; // eslint-disable-line no-sparse-arrays
  return a;
}

// Entries: [description, make(ctx)], where ctx = { rng, engine (record or
// null), engines, closeEngine(), other(), lastThrown }.
const AWKWARD = [
  ['undefined', () => undefined],
  ['null', () => null],
  ['NaN', () => NaN],
  ['Infinity', () => Infinity],
  ['-Infinity', () => -Infinity],
  ['-1', () => -1],
  ['-0', () => -0],
  ['0', () => 0],
  ['1.5', () => 1.5],
  ['2^31', () => 2 ** 31],
  ['2^32', () => 2 ** 32],
  ['2^53', () => 2 ** 53],
  ['2^64', () => 2 ** 64],
  ['-2^63', () => -(2 ** 63)],
  ['2n**64n+5n', () => 2n ** 64n + 5n],
  ['-1n', () => -1n],
  ['-(2n**70n)', () => -(2n ** 70n)],
  ['0n', () => 0n],
  ['"4096"', () => '4096'],
  ['"0x1000"', () => '0x1000'],
  ['""', () => ''],
  ['true', () => true],
  ['Symbol()', () => Symbol('fuzz')],
  ['{}', () => ({})],
  ['{valueOf: 0x1000}', () => ({ valueOf() { return 0x1000; } })],
  ['[]', () => []],
  ['[1, , 3]', () => withHoles()],
  ['new Array(5)', () => new Array(5)],
  ['[4096n, "x"]', () => [4096n, 'x']],
  ['Buffer(0)', () => Buffer.alloc(0)],
  ['Buffer(7)', () => Buffer.alloc(7)],
  ['Buffer(4096, nop)', () => Buffer.alloc(4096, 0x90)],
  ['Buffer(4096).subarray(3)', () => Buffer.alloc(4099).subarray(3)],
  ['Buffer over SAB(8192) at 4096', () => Buffer.from(new SharedArrayBuffer(8192), 4096, 4096)],
  ['Uint8Array over SAB(4096)', () => new Uint8Array(new SharedArrayBuffer(4096))],
  ['Uint16Array(5)', () => new Uint16Array(5)],
  ['Float64Array(3)', () => new Float64Array(3)],
  ['BigInt64Array(2)', () => new BigInt64Array(2)],
  ['Uint32Array(1024) at offset 4', () => new Uint32Array(new ArrayBuffer(4100), 4, 1024)],
  ['DataView(16)', () => new DataView(new ArrayBuffer(16))],
  ['SharedArrayBuffer(4096)', () => new SharedArrayBuffer(4096)],
  ['ArrayBuffer(16)', () => new ArrayBuffer(16)],
  ['resizable ArrayBuffer view', () => new Uint8Array(new ArrayBuffer(4096, { maxByteLength: 8192 }))],
  ['detached Uint8Array', () => detachedView()],
  ['function that throws', (ctx) => function thrower() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); }],
  ['function', () => function noop() {}],
  ['getter that throws', (ctx) => ({
    get address() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); },
    get memory() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); },
    get context() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); },
  })],
  ['getter that closes the engine', (ctx) => ({
    get memory() { ctx.closeEngine(); return []; },
    get context() { ctx.closeEngine(); return undefined; },
    get address() { ctx.closeEngine(); return 0x1000n; },
    size: 0x1000,
    perms: 7,
  })],
  ['array whose element getter closes the engine', (ctx) => {
    const a = [0, 1];
    Object.defineProperty(a, 0, { get() { ctx.closeEngine(); return 1; } });
    return a;
  }],
  ['array whose element getter throws', (ctx) => {
    const a = [0, 1];
    Object.defineProperty(a, 1, { get() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); } });
    return a;
  }],
  ['Proxy that throws', (ctx) => new Proxy({}, {
    get() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); },
    has() { throw (ctx.lastThrown = fuzzThrow(ctx.rng)); },
  })],
  ['Proxy over an array', () => new Proxy([35, 36], {})],
  ['Promise', () => Promise.resolve(1)],
  ['Date', () => new Date(0)],
  ['engine (this one)', (ctx) => (ctx.engine ? ctx.engine.uc : undefined)],
  ['engine (another)', (ctx) => { const o = ctx.other(); return o ? o.uc : undefined; }],
  ['closed engine', (ctx) => ctx.closedEngine()],
  ['Object.create(Unicorn.prototype)', (ctx) => Object.create(ctx.unicorn.Unicorn.prototype)],
  ['new UnicornContext()', (ctx) => new ctx.unicorn.UnicornContext()],
  ['Object.create(UnicornContext.prototype)', (ctx) => Object.create(ctx.unicorn.UnicornContext.prototype)],
  ['context of another engine', (ctx) => ctx.foreignContext()],
  ['freed context', (ctx) => ctx.freedContext()],
  ['state of another engine', (ctx) => ctx.foreignState()],
];

module.exports = { AWKWARD, fuzzThrow, isFuzzThrown };
