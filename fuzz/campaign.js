'use strict';

// One segment of a fuzzing campaign, run in a child process by surface.js.
// It opens engines of every architecture, calls random methods of the public
// surface with a mix of valid and awkward arguments (idle, from hook
// callbacks of synchronous and asynchronous runs, while asynchronous runs are
// pending), and checks the invariants after every call. A failed invariant
// prints the seed, the iteration and the call, and exits with status 3.

// Inputs kept out by construction, because they crash or break libunicorn
// 2.0.1 itself (not the module), each where the arguments are made:
// - uc_mem_map of huge page-aligned sizes (memMap, stateRestore records):
//   the failure leaves the engine broken. Sizes above MAX_MAP_BYTES that
//   the library would try to allocate are replaced.
// - SPARC and M68K runs that start anywhere but at their loaded code, or over
//   other code: those engines ("fragile") only start at a snippet, their
//   code page is never written, unmapped, protected or replaced, and they
//   only take back their own snapshots. Their traps are left out of the
//   snippets too (see snippets.js).
// - ARM page-size control writes of 1, 2^30 and 2^31.
// - Random x86 bytes ("tcg fatal error" abort): nothing written into guest
//   memory is random (zeros, nops or the snippets), x86 engines only take
//   snapshots of their own mode, and registers that steer the guest are not
//   written from callbacks during its run.
// - memRead and stateSave of sizes Node.js would try to allocate and cannot
//   (up to 4 GiB): memRead asks for at most MAX_READ_BYTES, or for more than
//   a Buffer can hold (which Node.js refuses cleanly).
// Besides, for memory's sake: most engines always run with an instruction
// count and the others never (the first run without a count after one with
// a count flushes the translation cache, about a gigabyte per engine), two
// engines per segment get a translation-cache flush, and trace rings stay
// below 64 MiB.

const fs = require('node:fs');
const util = require('node:util');
const { setImmediate: nextTurn } = require('node:timers/promises');
const unicorn = require('..');
const { TraceRing } = require('../trace');
const { CODE, DATA, SPIN_OFFSET, TARGETS } = require('./snippets');
const { Rng, mix } = require('./prng');
const { AWKWARD, fuzzThrow, isFuzzThrown } = require('./values');

const { Unicorn, UnicornContext } = unicorn;

const EXIT_INVARIANT = 3;
const MAX_ENGINES = 6;
const MAX_DEPTH = 2;
// How long an asynchronous run may stay pending after its emuStop before it
// counts as hung.
const PROMISE_WATCHDOG_MS = 20000;
const BACKSTOP_STOP_MS = 5000;
// The largest guest region the fuzzer maps: uc_mem_map of huge page-aligned
// sizes fails in libunicorn 2.0.1 in a way that leaves the engine broken.
const MAX_MAP_BYTES = 16 * 1024 * 1024;
// Buffers Node.js could allocate (up to 4 GiB) but that would exhaust memory
// are not asked for; larger sizes are refused by Node.js and are fed.
const MAX_READ_BYTES = 16 * 1024 * 1024;
const NODE_BUFFER_MAX = 2 ** 32;
const PAGE_SIZE_WRITE = 0x44000001;
const TB_FLUSH_WRITE = 0x4000000a;
const DEBUG_RSS = process.env.FUZZ_DEBUG_RSS === '1';
// Without asynchronous runs a segment is deterministic: for narrowing down.
const NO_ASYNC = process.env.FUZZ_NO_ASYNC === '1';

const TWO64 = 1n << 64n;

// ---------------------------------------------------------------------------
// Conversions as the module performs them, for the exclusions below.

// napi_get_value_int32 / ToInt32.
function int32Of(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return value | 0;
}

// The 64-bit value a size or address argument becomes (BigInt modulo 2^64,
// Number through int64), or null when it is not certain (huge Numbers).
function u64Of(value) {
  if (typeof value === 'bigint') return ((value % TWO64) + TWO64) % TWO64;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return 0n;
    if (Math.abs(value) >= 2 ** 63) return null;
    return ((BigInt(Math.trunc(value)) % TWO64) + TWO64) % TWO64;
  }
  return 0n; // refused before it reaches the library
}

// Whether a run's timeout argument is a time limit the module keeps (a
// BigInt or Number of 1 to 2^50 - 1 microseconds after conversion).
function hasTimeLimit(value) {
  const microseconds = u64Of(value);
  return microseconds !== null && microseconds > 0n && microseconds < 2n ** 50n;
}

function describe(value) {
  try {
    return describeValue(value);
  } catch {
    return 'object (a fake engine or context)';
  }
}

function describeValue(value) {
  switch (typeof value) {
    case 'undefined': return 'undefined';
    case 'string': return JSON.stringify(value);
    case 'bigint': return `${value}n`;
    case 'number': return Object.is(value, -0) ? '-0' : String(value);
    case 'symbol': return 'Symbol()';
    case 'function': return `function ${value.name || '(anonymous)'}`;
    default: break;
  }
  if (value === null) return 'null';
  if (value instanceof Unicorn) return `Unicorn(handle ${value.handle === 0n ? 'closed' : 'open'})`;
  if (value instanceof UnicornContext) return `UnicornContext(size ${value.size})`;
  if (Buffer.isBuffer(value)) return `Buffer(${value.length}, offset ${value.byteOffset})`;
  if (ArrayBuffer.isView(value)) return `${value.constructor.name}(${value.byteLength} bytes)`;
  if (Array.isArray(value)) return `[${value.length} elements]`;
  const name = value.constructor && value.constructor.name;
  return name ? `${name} {${Object.keys(value).slice(0, 4).join(', ')}}` : 'object';
}

// ---------------------------------------------------------------------------

class Campaign {
  constructor({ seed, segment, firstIteration, iterations, deadline, trace, progressFd }) {
    this.seed = seed;
    this.segment = segment;
    this.firstIteration = firstIteration;
    this.iterations = iterations;
    this.deadline = deadline;
    this.trace = trace;
    this.progressFd = progressFd;
    this.rng = new Rng(mix(seed, segment));
    this.iteration = firstIteration;
    this.engines = [];
    this.closedEngines = [];
    this.contexts = [];
    this.states = [];
    this.rings = [];
    this.pendingRuns = new Set();
    this.depth = 0;
    this.current = null; // the call being made, for failure reports
    this.thrownDuringCall = [];
    this.lastThrown = undefined;
    this.callbackBudget = 0;
    this.calls = 0;
    this.flushedEngines = 0;
    this.backstops = 0; // asynchronous runs that had to be stopped
    this.nextEngineId = 0;
    this.inIntr = null; // engine record whose interrupt callback is running
  }

  // -------------------------------------------------------------------------
  // Reporting

  fail(message, extra) {
    const call = this.current;
    const lines = [
      `INVARIANT FAILED: ${message}`,
      `  seed ${this.seed}, segment ${this.segment}, iteration ${this.iteration}`,
    ];
    if (call) lines.push(`  call: ${call.label}(${call.args.join(', ')}) [${call.where}]`);
    if (extra !== undefined) lines.push(`  got: ${extra instanceof Error ? extra.stack : describe(extra)}`);
    lines.push(`  replay: node fuzz/surface.js --seed ${this.seed} --segment ${this.segment} ` +
      `--iterations ${this.iteration - this.firstIteration + 1} --trace`);
    fs.writeSync(2, `${lines.join('\n')}\n`);
    process.exit(EXIT_INVARIANT);
  }

  log(text) {
    if (this.trace) fs.writeSync(1, `${text}\n`);
  }

  // -------------------------------------------------------------------------
  // Invariants

  checkThrown(error) {
    if (isFuzzThrown(error)) {
      if (!this.thrownDuringCall.includes(error)) this.fail('a value the fuzzer threw came back from another call', error);
      return;
    }
    if (error === null || typeof error !== 'object') this.fail('threw a non-object', error);
    const ctor = error.constructor;
    if (ctor !== Error && ctor !== TypeError && ctor !== RangeError) {
      this.fail(`threw an instance of ${ctor && ctor.name} instead of Error, TypeError or RangeError`, error);
    }
    if (typeof error.message !== 'string' || error.message.length === 0) this.fail('threw an error without a message', error);
    if (Object.hasOwn(error, 'code')) this.fail(`threw an error with a code property (${String(error.code)})`, error);
  }

  // After a call on `rec` threw: the engine is either closed, or usable.
  probe(rec) {
    if (!rec) return;
    const uc = rec.uc;
    const handle = uc.handle;
    if (typeof handle !== 'bigint') this.fail('handle getter returned a non-BigInt', handle);
    if (typeof uc.pageSize !== 'number' || !(uc.pageSize > 0)) this.fail('pageSize getter returned a bad value', uc.pageSize);
    if (uc.arch !== rec.target.arch) this.fail('arch getter changed', uc.arch);
    if (handle === 0n) {
      try {
        uc.memRegions();
      } catch (error) {
        if (error.constructor !== Error || error.message !== 'Engine is closed') this.fail('a closed engine refused with something else', error);
        return;
      }
      this.fail('a closed engine listed its regions');
    }
    // During an asynchronous run the guest may be executing, except while
    // one of its interrupt callbacks holds it.
    if (rec.pending && this.inIntr !== rec) return;
    try {
      const regions = uc.memRegions();
      if (!Array.isArray(regions)) this.fail('memRegions returned a non-array after a failure', regions);
      uc.regRead(rec.target.pc);
    } catch (error) {
      this.fail('engine unusable after a failed call (probe threw)', error);
    }
  }

  checkResult(label, rec, value) {
    switch (label) {
      case 'memRegions':
        if (!Array.isArray(value)) this.fail('memRegions returned a non-array', value);
        for (const r of value) {
          if (typeof r.begin !== 'bigint' || typeof r.end !== 'bigint' || typeof r.perms !== 'number' || r.end < r.begin) {
            this.fail('memRegions returned a malformed region', r);
          }
        }
        break;
      case 'memRead':
        if (!Buffer.isBuffer(value)) this.fail('memRead returned a non-Buffer', value);
        break;
      case 'regRead': {
        // x86 GDTR, IDTR, LDTR and TR read as their record.
        const descriptor = value !== null && typeof value === 'object' && !Buffer.isBuffer(value) &&
          typeof value.selector === 'number' && typeof value.base === 'bigint' &&
          typeof value.limit === 'number' && typeof value.flags === 'number';
        if (typeof value !== 'number' && typeof value !== 'bigint' && !Buffer.isBuffer(value) && !descriptor) {
          this.fail('regRead returned a bad type', value);
        }
        break;
      }
      case 'contextSave':
        if (!(value instanceof UnicornContext)) this.fail('contextSave returned a non-context', value);
        break;
      case 'stateSave':
        if (value === null || typeof value !== 'object' || !(value.context instanceof UnicornContext)) this.fail('stateSave returned a malformed state', value);
        break;
      case 'hookAdd':
      case 'hookAddSAB':
        if (typeof value !== 'number') this.fail(`${label} returned a non-number`, value);
        break;
      case 'emuStartAsync':
        if (!(value instanceof Promise)) this.fail('emuStartAsync returned a non-promise', value);
        break;
      default:
        break;
    }
  }

  // Calls fn() as `label` with `args` (for the report) and checks the
  // outcome. Returns { ok, value } or { ok: false, error }.
  invoke(label, rec, args, fn, where) {
    const outer = this.current;
    const outerThrown = this.thrownDuringCall;
    this.current = { label, args: args.map(describe), where: `${where || 'idle'}${rec ? `, engine ${rec.id} ${rec.target.name}` : ''}` };
    this.thrownDuringCall = [];
    this.calls += 1;
    this.log(`#${this.iteration} ${'  '.repeat(this.depth)}${label}(${this.current.args.join(', ')}) [${this.current.where}]`);
    let result;
    const rssBefore = DEBUG_RSS ? process.memoryUsage.rss() : 0;
    try {
      const value = fn();
      this.checkResult(label, rec, value);
      result = { ok: true, value };
    } catch (error) {
      this.checkThrown(error);
      this.probe(rec);
      result = { ok: false, error };
    }
    if (DEBUG_RSS) {
      const grown = process.memoryUsage.rss() - rssBefore;
      if (grown > 200 * 2 ** 20) fs.writeSync(2, `rss +${(grown / 2 ** 20).toFixed(0)} MiB: ${label}(${this.current.args.join(', ')}) [${this.current.where}] on ${rec ? rec.target.name + (rec.counted ? ' counted' : ' free') : '-'}\n`);
    }
    this.syncClosed(rec);
    // Values thrown inside an inner call may surface from the outer one.
    outerThrown.push(...this.thrownDuringCall);
    this.thrownDuringCall = outerThrown;
    this.current = outer;
    return result;
  }

  throwOwn() {
    const value = fuzzThrow(this.rng);
    this.thrownDuringCall.push(value);
    this.lastThrown = value;
    return value;
  }

  syncClosed(rec) {
    for (const r of this.engines) {
      if (!r.closed && r.uc.handle === 0n) {
        r.closed = true;
        this.closedEngines.push(r.uc);
        if (this.closedEngines.length > 8) this.closedEngines.shift();
      }
    }
    if (rec && !rec.closed && rec.uc.handle === 0n) rec.closed = true;
  }

  // -------------------------------------------------------------------------
  // Engines

  openEngine() {
    const target = this.rng.pick(TARGETS);
    let args = [target.arch, target.mode];
    if (this.rng.chance(0.1)) args = [this.awkward().value, this.rng.chance(0.5) ? target.mode : this.awkward().value];
    const r = this.invoke('new Unicorn', null, args, () => new Unicorn(...args));
    if (!r.ok) return null;
    const uc = r.value;
    // Another architecture than asked for (awkward arguments that convert to
    // valid ones): found by its getters.
    const real = TARGETS.find((t) => t.arch === uc.arch && t.mode === uc.mode);
    if (!real) {
      this.invoke('close', null, [], () => uc.close());
      return null;
    }
    const rec = {
      uc, target: real, closed: false, pending: null, syncDepth: 0, hasIntr: false,
      counted: this.rng.chance(0.85),
      id: this.nextEngineId++,
    };
    try {
      uc.memMap(CODE, 0x1000, 7);
      uc.memMap(DATA, 0x1000, 3);
      uc.memWrite(CODE, Buffer.from(real.program));
      uc.memWrite(CODE + SPIN_OFFSET, Buffer.from(real.spin));
    } catch (error) {
      this.fail('setting up a fresh engine failed', error);
    }
    this.engines.push(rec);
    return rec;
  }

  liveEngines() {
    return this.engines.filter((r) => !r.closed);
  }

  randomEngine() {
    const live = this.liveEngines();
    if (live.length === 0) return null;
    return this.rng.pick(live);
  }

  // -------------------------------------------------------------------------
  // Argument generation

  awkwardContext(rec) {
    return {
      rng: this.rng,
      unicorn,
      engine: rec,
      other: () => this.randomEngine(),
      closeEngine: () => {
        if (rec) {
          try { rec.uc.close(); } catch { /* refused while it runs */ }
        }
      },
      closedEngine: () => (this.closedEngines.length ? this.rng.pick(this.closedEngines) : undefined),
      foreignContext: () => (this.contexts.length ? this.rng.pick(this.contexts).context : undefined),
      freedContext: () => {
        if (!this.contexts.length) return undefined;
        const c = this.rng.pick(this.contexts);
        c.context.free();
        return c.context;
      },
      foreignState: () => {
        const fitting = this.states.filter((s) => !rec || this.stateFits(rec, s));
        return fitting.length ? this.rng.pick(fitting).state : undefined;
      },
      set lastThrown(value) {
        this.owner.thrownDuringCall.push(value);
      },
      owner: this,
    };
  }

  awkward(rec) {
    const [d, make] = this.rng.pick(AWKWARD);
    const ctx = this.awkwardContext(rec);
    return { value: make(ctx), d };
  }

  // A state another engine saved may replace this engine's memory: x86
  // engines take only states of their own mode (other code would be random
  // bytes to them), fragile engines only their own states.
  stateFits(rec, s) {
    if (rec.target.fragile) return s.owner === rec;
    if (rec.target.arch === 4) return s.owner.target === rec.target;
    return true;
  }

  validAddress(rec) {
    const t = rec.target;
    const begin = CODE + this.rng.pick(t.starts);
    return this.rng.pick([
      begin, BigInt(begin), DATA, BigInt(DATA), 0x3000, 0x10000n, CODE + t.end, 0x7fff0000,
    ]);
  }

  validSize() {
    return this.rng.pick([0x1000, 0x2000, 0x1000n, 8, 1, 0x400, 0x10000]);
  }

  validRegister(rec) {
    const t = rec.target;
    if (this.rng.chance(0.5)) return this.rng.pick(t.safeRegs);
    if (this.rng.chance(0.3)) return t.pc;
    return this.rng.int(300);
  }

  validValue() {
    return this.rng.pick([0, 1, 0x1234, 0xffffffff, 2n ** 63n, 0x1000n, Buffer.alloc(16), Buffer.alloc(3), new Uint8Array(32)]);
  }

  validBytes(rec) {
    return this.rng.pick([
      () => Buffer.from(rec.target.program),
      () => Buffer.alloc(8),
      () => new Uint8Array(16),
      () => Buffer.alloc(this.rng.int(64)),
    ])();
  }

  // Decides per call how many arguments are awkward.
  awkwardness() {
    return this.rng.weighted([[50, 0], [35, 1], [15, 2]]);
  }

  // Builds an argument list from generators of valid values: with
  // awkwardness 1 one position is awkward, with 2 each is with chance 1/2.
  args(rec, valid) {
    const level = this.awkwardness();
    const chosen = level === 1 ? this.rng.int(valid.length) : -1;
    const out = valid.map((make, i) => {
      if ((level === 1 && i === chosen) || (level === 2 && this.rng.chance(0.5))) return this.awkward(rec).value;
      return make();
    });
    // Sometimes fewer arguments than asked for.
    if (this.rng.chance(0.05)) out.length = this.rng.int(out.length + 1);
    return out;
  }

  // -------------------------------------------------------------------------
  // Exclusions: arguments known to crash libunicorn 2.0.1 itself are
  // replaced by valid ones before the call.

  hugeMapSize(value) {
    const n = u64Of(value);
    return n === null || (n > BigInt(MAX_MAP_BYTES) && n % 256n === 0n);
  }

  // -------------------------------------------------------------------------
  // Hook callbacks

  makeCallback(rec, kind) {
    const self = this;
    const call = (cbArgs) => {
      if (kind === 'intr') {
        if (rec.syncDepth > 0) return self.inCallback(rec, 'sync interrupt callback', true);
        const outer = self.inIntr;
        self.inIntr = rec;
        try {
          return self.inCallback(rec, 'async interrupt callback', true);
        } finally {
          self.inIntr = outer;
        }
      }
      return self.inCallback(rec, `${kind} callback`, false, cbArgs);
    };
    return function fuzzCallback(...cbArgs) {
      try {
        return call(cbArgs);
      } catch (thrown) {
        // An instruction hook holds the guest: what its callback throws ends
        // the run, and an asynchronous run's promise rejects with it.
        if (kind === 'insn' && rec.pending !== null && isFuzzThrown(thrown)) rec.pending.heldThrows.push(thrown);
        throw thrown;
      }
    };
  }

  inCallback(rec, where, interrupt) {
    if (this.callbackBudget <= 0) return undefined;
    this.callbackBudget -= 1;
    const n = this.rng.weighted([[60, 0], [30, 1], [10, 3]]);
    for (let i = 0; i < n; i += 1) {
      if (this.rng.chance(0.15)) {
        this.invoke('emuStop', rec, [], () => rec.uc.emuStop(), where);
        continue;
      }
      this.randomCall(this.rng.chance(0.85) ? rec : this.randomEngine(), where, interrupt);
    }
    if (this.rng.chance(0.04)) {
      const value = this.throwOwn();
      if (interrupt && rec.syncDepth > 0 && rec.syncThrow === undefined) rec.syncThrow = value;
      throw value;
    }
    return undefined;
  }

  // -------------------------------------------------------------------------
  // Method calls

  // Arguments of a run that always ends by itself: a limit that the fuzzer
  // chose valid, a time limit on engines with interrupt hooks, and, on
  // fragile architectures, a start where their code is.
  // Most engines always run with a count and the others always without one:
  // the library flushes its whole translation cache at the first run
  // without a count after one with a count (seconds and a gigabyte of
  // memory the first time in an engine).
  runArgs(rec, sync) {
    const t = rec.target;
    const thumb = t.thumb ? 1 : 0;
    const spin = this.rng.chance(0.2);
    const validBegin = () => (spin ? (CODE + SPIN_OFFSET) | thumb : (CODE + this.rng.pick(t.starts)) | thumb);
    const validUntil = () => (spin ? CODE + SPIN_OFFSET + t.spin.length : CODE + t.end);
    const level = this.awkwardness();
    let begin = validBegin();
    let until = validUntil();
    if (level > 0 && !t.fragile && this.rng.chance(0.5)) begin = this.awkward(rec).value;
    if (level > 0 && this.rng.chance(0.4)) until = this.awkward(rec).value;
    if (this.rng.chance(0.2) && Number.isInteger(begin)) begin = BigInt(begin);
    const count = 1 + this.rng.int(2000);
    const limit = () => {
      const microseconds = 1 + this.rng.int(2000);
      return this.rng.chance(0.3) ? BigInt(microseconds) : microseconds;
    };
    // An engine with an interrupt hook can fall into a loop that only a
    // stop ends (an exception the hook serves again and again, from a start
    // elsewhere than its code): its runs all have a time limit, which the
    // module keeps whatever the callbacks do.
    let timeout;
    let countArg;
    if (rec.counted) {
      countArg = count;
      timeout = rec.hasIntr ? limit() : this.rng.weighted([[40, 0], [30, limit()], [30, level > 0 ? this.awkward(rec).value : 0]]);
    } else {
      timeout = limit();
      countArg = 0;
    }
    return [begin, until, timeout, countArg];
  }

  syncRun(rec, where) {
    if (this.depth >= MAX_DEPTH) return;
    const args = this.runArgs(rec, true);
    rec.syncDepth += 1;
    rec.syncThrow = undefined;
    this.depth += 1;
    let result;
    try {
      result = this.invoke('emuStart', rec, args, () => rec.uc.emuStart(...args), where);
    } finally {
      this.depth -= 1;
      rec.syncDepth -= 1;
    }
    if (rec.syncThrow !== undefined) {
      if (result.ok || result.error !== rec.syncThrow) {
        this.current = { label: 'emuStart', args: args.map(describe), where: where || 'idle' };
        this.fail('emuStart did not rethrow the exception of its interrupt callback', result.ok ? undefined : result.error);
      }
      rec.syncThrow = undefined;
    }
  }

  asyncRun(rec, where) {
    if (NO_ASYNC) return;
    const args = this.runArgs(rec, false);
    const r = this.invoke('emuStartAsync', rec, args, () => rec.uc.emuStartAsync(...args), where);
    if (!r.ok) return;
    const run = {
      rec, promise: r.value, settled: false, started: Date.now(), iteration: this.iteration, args: args.map(describe),
      heldThrows: [],
    };
    rec.pending = run;
    this.pendingRuns.add(run);
    // A run that has not ended after a while is stopped (a guest can fault
    // in a loop that no instruction count ends); its promise must then
    // settle.
    // A run with a time limit ends by it, whatever its guest does: the
    // module keeps the limit. Only a run without one is stopped here.
    const limited = hasTimeLimit(args[2]);
    let watchdog = setTimeout(() => {
      if (!rec.uc.handle) return;
      if (limited) {
        this.current = { label: 'emuStartAsync', args: run.args, where: `started at iteration ${run.iteration}, engine ${rec.id} ${rec.target.name}` };
        this.fail(`an emuStartAsync run with a time limit of ${describe(args[2])} us was still pending after ${BACKSTOP_STOP_MS} ms`);
      }
      // libunicorn 2.0.1 can lose a stop of its own (its count's, say) and
      // then skips every hook: such a guest runs until a second emuStop
      // asks the library itself.
      this.backstops += 1;
      rec.uc.emuStop();
      rec.uc.emuStop();
      watchdog = setTimeout(() => {
        this.current = { label: 'emuStartAsync', args: run.args, where: `started at iteration ${run.iteration}, engine ${rec.id} ${rec.target.name}` };
        let state;
        try {
          rec.uc.memRegions();
          state = 'the guest is no longer executing';
        } catch (error) {
          state = `the guest still executes (${error.message})`;
        }
        if (process.env.FUZZ_PAUSE_ON_HANG === '1') {
          fs.writeSync(2, `paused: pid ${process.pid}, engine ${rec.id} ${rec.target.name}, hooks ${JSON.stringify(rec.hookTypes || [])}, ` +
            `run ${run.args.join(', ')}\n`);
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 120000);
        }
        this.fail(`an emuStartAsync promise did not settle within ${PROMISE_WATCHDOG_MS} ms of emuStop; ${state}`);
      }, PROMISE_WATCHDOG_MS);
    }, BACKSTOP_STOP_MS);
    const settle = (error) => {
      clearTimeout(watchdog);
      run.settled = true;
      this.pendingRuns.delete(run);
      if (rec.pending === run) rec.pending = null;
      if (error !== undefined) {
        const outer = this.current;
        this.current = { label: 'emuStartAsync (rejection)', args: run.args, where: `started at iteration ${run.iteration}` };
        if (isFuzzThrown(error)) {
          if (!run.heldThrows.includes(error)) this.fail('an emuStartAsync promise rejected with a value no callback that holds the guest threw', error);
        } else {
          this.checkThrown(error);
        }
        this.current = outer;
      }
    };
    r.value.then(() => settle(undefined), (error) => settle(error === undefined ? new Error('undefined rejection') : error));
  }

  async awaitRun(run) {
    if (this.rng.chance(0.5)) this.invoke('emuStop', run.rec, [], () => run.rec.uc.emuStop(), 'while pending');
    while (!run.settled) await nextTurn();
  }

  hookTypeFor(rec) {
    const types = [4, 12, 8, 1024, 2048, 4096, 7168, 8192, 16, 112, 1008, 896, 1];
    if (rec.target.arch === 4) types.push(2);
    return this.rng.pick(types);
  }

  // One random method call on `rec` from `where`; `guestRunning` is true
  // inside callbacks of a run of rec (registers and code must not change
  // under the guest there).
  randomCall(rec, where = 'idle', guestRunning = false) {
    if (!rec) return;
    const uc = rec.uc;
    const t = rec.target;
    const inRun = guestRunning || rec.syncDepth > 0 || rec.pending !== null;
    const method = this.rng.weighted([
      [6, 'memMap'], [3, 'memMapPtr'], [3, 'memUnmap'], [3, 'memProtect'], [6, 'memRead'], [5, 'memWrite'],
      [5, 'memRegions'], [8, 'regRead'], [6, 'regWrite'], [4, 'regReadBatch'], [4, 'regWriteBatch'],
      [6, 'hookAdd'], [3, 'hookDel'], [3, 'hookAddSAB'], [4, 'breakpointAdd'], [3, 'breakpointDel'],
      [3, 'contextSave'], [3, 'contextRestore'], [2, 'stateSave'], [2, 'stateRestore'], [3, 'query'],
      [3, 'ctlWrite'], [3, 'ctlRead'], [3, 'emuStop'], [4, 'emuStart'], [3, 'emuStartAsync'], [1, 'close'],
      [2, 'getters'],
    ]);
    const call = (args, fn = () => uc[method](...args)) => this.invoke(method, rec, args, fn, where);
    const addr = () => this.validAddress(rec);
    // Addresses that keep away from the code page, where changes under a
    // running guest or to fragile engines' code are not made.
    const safeAddr = () => this.rng.pick([DATA, 0x3000, 0x10000n, 0x7fff0000]);
    const fragile = t.fragile;
    const keepCode = fragile || inRun;
    switch (method) {
      case 'memMap': {
        const args = this.args(rec, [addr, () => this.validSize(), () => this.rng.int(8)]);
        if (args.length > 1 && this.hugeMapSize(args[1])) args[1] = 0x1000;
        call(args);
        break;
      }
      case 'memMapPtr': {
        const args = this.args(rec, [keepCode ? safeAddr : addr, () => (this.rng.chance(0.5)
          ? Buffer.from(new SharedArrayBuffer(0x1000)) : Buffer.alloc(0x1000)), () => this.rng.int(8)]);
        if (keepCode && args.length > 0) args[0] = safeAddr();
        call(args);
        break;
      }
      case 'memUnmap':
      case 'memProtect': {
        const gens = [keepCode ? safeAddr : addr, () => this.validSize()];
        if (method === 'memProtect') gens.push(() => this.rng.int(8));
        const args = this.args(rec, gens);
        if (keepCode && args.length > 0) args[0] = safeAddr();
        call(args);
        break;
      }
      case 'memRead': {
        const args = this.args(rec, [addr, () => this.validSize()]);
        if (args.length > 1) {
          const n = u64Of(args[1]);
          if (n === null || (n > BigInt(MAX_READ_BYTES) && n <= BigInt(NODE_BUFFER_MAX))) args[1] = 8;
        }
        call(args);
        break;
      }
      case 'memWrite': {
        const args = this.args(rec, [keepCode ? safeAddr : addr, () => this.validBytes(rec)]);
        if (keepCode && args.length > 0) args[0] = safeAddr();
        call(args);
        break;
      }
      case 'memRegions':
        call([]);
        break;
      case 'regRead':
        call(this.args(rec, [() => this.validRegister(rec)]));
        break;
      case 'regWrite': {
        const args = this.args(rec, [() => this.validRegister(rec), () => this.validValue()]);
        // Under a running guest only registers that do not steer it.
        if (inRun && args.length > 0) args[0] = this.rng.pick(t.safeRegs);
        call(args);
        break;
      }
      case 'regReadBatch': {
        const ids = this.rng.chance(0.7)
          ? Array.from({ length: this.rng.int(6) }, () => this.validRegister(rec))
          : this.awkward(rec).value;
        call([ids]);
        break;
      }
      case 'regWriteBatch': {
        const n = this.rng.int(5);
        let ids = Array.from({ length: n }, () => (inRun ? this.rng.pick(t.safeRegs) : this.validRegister(rec)));
        let values = Array.from({ length: this.rng.chance(0.9) ? n : n + 1 }, () => this.validValue());
        if (this.rng.chance(0.2)) values[this.rng.int(values.length + 1)] = this.awkward(rec).value;
        if (!inRun && this.rng.chance(0.2)) ids = this.awkward(rec).value;
        if (this.rng.chance(0.1)) values = this.awkward(rec).value;
        call([ids, values]);
        break;
      }
      case 'hookAdd': {
        const kinds = { 1: 'intr', 2: 'insn', 4: 'code', 12: 'code', 8: 'block' };
        const type = this.hookTypeFor(rec);
        const cb = this.makeCallback(rec, kinds[type] || 'memory');
        const args = this.args(rec, [() => type, () => cb, () => this.rng.pick([1, CODE, 0n]),
          () => this.rng.pick([0, CODE + 0xfff, 2n ** 64n - 1n]), () => this.rng.pick([699, 700, 0])]);
        // The callback's form follows the type the hook really gets.
        if (args.length > 1 && args[1] === cb) args[1] = this.makeCallback(rec, kinds[int32Of(args[0])] || 'memory');
        const r = call(args);
        if (r.ok) {
          if (int32Of(args[0]) === 1) rec.hasIntr = true;
          (rec.hooks || (rec.hooks = [])).push(r.value);
          (rec.hookTypes || (rec.hookTypes = [])).push(int32Of(args[0]));
        }
        break;
      }
      case 'hookDel': {
        const known = rec.hooks && rec.hooks.length ? rec.hooks : [0];
        call(this.args(rec, [() => this.rng.pick(known), () => 0]).slice(0, 1));
        break;
      }
      case 'hookAddSAB': {
        const slotSize = this.rng.pick([32, 40, 64]);
        const slotCount = this.rng.pick([1, 2, 16, 64]);
        const sab = new SharedArrayBuffer(64 + slotSize * slotCount + this.rng.int(3) * 8);
        const args = this.args(rec, [
          () => 4,
          () => (this.rng.chance(0.7) ? sab : new Uint32Array(sab)),
          () => slotSize, () => slotCount,
          () => (this.rng.chance(0.5) ? [] : [CODE, BigInt(CODE + 5)]),
          () => (this.rng.chance(0.5) ? this.makeCallback(rec, 'watched') : null),
          () => 1, () => 0,
        ]);
        const r = call(args);
        if (r.ok) (rec.hooks || (rec.hooks = [])).push(r.value);
        break;
      }
      case 'breakpointAdd':
      case 'breakpointDel':
        call(this.args(rec, [() => (CODE + this.rng.pick(t.starts)) | (t.thumb ? 1 : 0)]));
        break;
      case 'contextSave': {
        const r = call([]);
        if (r.ok) {
          this.contexts.push({ owner: rec, context: r.value });
          if (this.contexts.length > 12) this.contexts.shift();
        }
        break;
      }
      case 'contextRestore': {
        const own = this.contexts.filter((c) => c.owner === rec);
        const args = this.args(rec, [() => (own.length ? this.rng.pick(own).context : new UnicornContext())]);
        call(args);
        break;
      }
      case 'stateSave': {
        const r = call([]);
        if (r.ok) {
          this.states.push({ owner: rec, state: r.value });
          if (this.states.length > 6) this.states.shift();
        }
        break;
      }
      case 'stateRestore': {
        const fitting = this.states.filter((s) => this.stateFits(rec, s));
        let state;
        if (this.rng.chance(0.6) && fitting.length) {
          state = this.rng.pick(fitting).state;
        } else if (!fragile && this.rng.chance(0.5)) {
          // A hand-built state with awkward records.
          const record = () => ({
            address: this.rng.chance(0.8) ? BigInt(this.rng.pick([DATA, 0x3000, 0x10000])) : this.awkward(rec).value,
            size: this.rng.chance(0.8) ? 0x1000 : this.awkward(rec).value,
            perms: this.rng.chance(0.8) ? 3 : this.awkward(rec).value,
            data: this.rng.chance(0.7) ? Buffer.alloc(this.rng.pick([0, 8, 0x1000])) : this.awkward(rec).value,
          });
          const records = Array.from({ length: this.rng.int(3) }, record);
          for (const m of records) if (this.hugeMapSize(m.size)) m.size = 0x1000;
          state = {
            context: this.rng.chance(0.5) ? this.awkward(rec).value : undefined,
            memory: this.rng.chance(0.8) ? records : this.awkward(rec).value,
          };
        } else if (!fragile) {
          state = this.awkward(rec).value;
        } else {
          break;
        }
        call([state]);
        break;
      }
      case 'query':
        call(this.args(rec, [() => this.rng.pick([1, 2, 3, 4, 0])]));
        break;
      case 'ctlWrite': {
        const args = this.args(rec, [
          () => this.rng.pick([0x44000001, 0x44000004, 0x44000007, 0x4000000a, 0x84000000, -0x7c000000]),
          () => this.rng.pick([0, 1, 4096, 1024, 2, 0x10000]),
        ]);
        // A translation-cache flush (like the first run without a count after
        // one with a count) costs an engine about a gigabyte of resident
        // memory: two engines of a segment get one.
        if (args.length > 0 && int32Of(args[0]) === TB_FLUSH_WRITE && !rec.flushed) {
          if (this.flushedEngines >= 2) {
            args[0] = 0x44000004;
          } else {
            rec.flushed = true;
            this.flushedEngines += 1;
          }
        }
        // ARM page-size writes of 1, 2^30 and 2^31 crash libunicorn 2.0.1.
        if (args.length > 1 && int32Of(args[0]) === PAGE_SIZE_WRITE && t.arch === 1 &&
            [1, 2 ** 30, -(2 ** 31)].includes(int32Of(args[1]))) {
          args[1] = 4096;
        }
        call(args);
        break;
      }
      case 'ctlRead':
        call(this.args(rec, [() => this.rng.pick([0x84000000, 0x84000001, 0x84000002, 0x84000007, 0x44000001])]));
        break;
      case 'emuStop':
        call([]);
        break;
      case 'emuStart':
        this.syncRun(rec, where);
        break;
      case 'emuStartAsync':
        this.asyncRun(rec, where);
        break;
      case 'close':
        if (this.rng.chance(0.3) || inRun) call([]);
        break;
      case 'getters':
        call([], () => [uc.arch, uc.mode, uc.handle, uc.pageSize]);
        break;
      default:
        break;
    }
  }

  // -------------------------------------------------------------------------
  // Module-level functions, contexts, receivers

  moduleCall() {
    const what = this.rng.int(8);
    const a = () => (this.rng.chance(0.5) ? this.awkward(null).value : this.rng.int(30));
    switch (what) {
      case 0: this.invoke('version', null, [], () => unicorn.version()); break;
      case 1: { const x = a(); this.invoke('archSupported', null, [x], () => unicorn.archSupported(x)); break; }
      case 2: { const x = a(); this.invoke('strerror', null, [x], () => unicorn.strerror(x)); break; }
      case 3: {
        const x = this.awkward(null).value;
        const r = this.invoke('new UnicornContext', null, [x], () => new UnicornContext(x));
        if (r.ok) this.invoke('UnicornContext.free', null, [], () => { r.value.free(); return r.value.size; });
        break;
      }
      case 4: {
        // A method of the engine class on something that is not an engine.
        const name = this.rng.pick(Object.getOwnPropertyNames(Unicorn.prototype).filter((n) => n !== 'constructor'));
        const receiver = this.rng.pick([{}, new UnicornContext(), Object.create(Unicorn.prototype), null, 5, Unicorn]);
        const desc = Object.getOwnPropertyDescriptor(Unicorn.prototype, name);
        const fn = desc.get || desc.value;
        const args = [this.awkward(null).value, this.awkward(null).value];
        this.invoke(`Unicorn.prototype.${name}.call`, null, [receiver, ...args], () => fn.call(receiver, ...args));
        break;
      }
      case 5: {
        const name = this.rng.pick(['free', 'size']);
        const receiver = this.rng.pick([{}, this.randomEngine() ? this.randomEngine().uc : {}, Object.create(UnicornContext.prototype)]);
        const desc = Object.getOwnPropertyDescriptor(UnicornContext.prototype, name);
        const fn = desc.get || desc.value;
        this.invoke(`UnicornContext.prototype.${name}.call`, null, [receiver], () => fn.call(receiver));
        break;
      }
      case 6: {
        const args = [this.awkward(null).value, this.awkward(null).value];
        this.invoke('Unicorn() without new', null, args, () => Unicorn(...args));
        break;
      }
      case 7: {
        if (!this.contexts.length) break;
        const c = this.rng.pick(this.contexts).context;
        this.invoke('context.size', null, [], () => c.size);
        if (this.rng.chance(0.2)) this.invoke('context.free', null, [], () => c.free());
        break;
      }
      default: break;
    }
  }

  // -------------------------------------------------------------------------
  // Trace rings

  async ringCall() {
    const rec = this.randomEngine();
    const what = this.rng.int(9);
    const ring = this.rings.length ? this.rng.pick(this.rings) : null;
    switch (what) {
      case 0: {
        const opts = this.rng.chance(0.6)
          ? { slotCount: this.rng.pick([1, 2, 16, 64]), slotSize: this.rng.pick([32, 48, 64]) }
          : this.rng.pick([undefined, { slotCount: this.awkward(null).value }, { slotSize: this.awkward(null).value }, this.awkward(null).value]);
        // A ring is allocated at once: sizes that would take more than a few
        // megabytes (up to 2^31 slots are valid) are not asked for.
        if (opts !== null && typeof opts === 'object' && !ArrayBuffer.isView(opts) && !util.types.isProxy(opts)) {
          const count = typeof opts.slotCount === 'number' ? opts.slotCount : 4096;
          const size = typeof opts.slotSize === 'number' ? opts.slotSize : 32;
          if (count * size > 64 * 2 ** 20) Object.assign(opts, { slotCount: 16, slotSize: 32 });
        }
        const r = this.invoke('new TraceRing', null, [opts], () => new TraceRing(opts));
        if (r.ok) {
          this.rings.push(r.value);
          if (this.rings.length > 6) this.rings.shift();
        }
        break;
      }
      case 1: {
        const b = ring && this.rng.chance(0.6) ? ring.buffer : this.awkward(null).value;
        const r = this.invoke('TraceRing.from', null, [b], () => TraceRing.from(b));
        if (r.ok) this.rings.push(r.value);
        break;
      }
      case 2: {
        if (!ring || !rec) break;
        if (rec.pending || rec.syncDepth > 0) break;
        const opts = this.rng.chance(0.6) ? undefined : {
          watchAddresses: this.rng.chance(0.5) ? [CODE] : this.awkward(rec).value,
          onWatched: this.rng.chance(0.5) ? this.makeCallback(rec, 'watched') : this.awkward(rec).value,
          begin: this.rng.chance(0.5) ? undefined : this.awkward(rec).value,
        };
        const target = this.rng.chance(0.9) ? rec.uc : this.awkward(rec).value;
        const r = this.invoke('TraceRing.attach', rec, [target, opts], () => ring.attach(target, opts));
        if (r.ok) (rec.hooks || (rec.hooks = [])).push(r.value);
        break;
      }
      case 3: {
        if (!ring) break;
        const max = this.rng.chance(0.6) ? undefined : this.awkward(null).value;
        this.invoke('TraceRing.drain', null, [max], () => ring.drain(max));
        break;
      }
      case 4: {
        if (!ring) break;
        const max = this.rng.chance(0.6) ? 100 : this.awkward(null).value;
        const cb = this.rng.chance(0.8) ? () => { if (this.rng.chance(0.1)) throw this.throwOwn(); } : this.awkward(null).value;
        this.invoke('TraceRing.drainEach', null, [cb, max], () => ring.drainEach(cb, max));
        break;
      }
      case 5: {
        if (!ring) break;
        this.invoke('TraceRing getters', null, [], () => [ring.buffer, ring.slotSize, ring.slotCount, ring.pending, ring.dropped]);
        const opts = this.rng.chance(0.5) ? undefined : this.awkward(null).value;
        this.invoke('TraceRing.hookArguments', null, [opts], () => ring.hookArguments(opts));
        break;
      }
      case 6: {
        // Script code may write anything into a ring it shares.
        if (!ring) break;
        const words = new Uint32Array(ring.buffer, 0, 16);
        const field = this.rng.pick([2, 3, 4, 6, 8, 0, 1]);
        words[field] = this.rng.pick([0, 1, 0xffffffff, 3, 0x7fffffff, 64]);
        break;
      }
      case 7: {
        if (!ring) break;
        const opts = this.rng.chance(0.6) ? { intervalMs: this.rng.pick([0, 1]) } : this.awkward(null).value;
        const r = this.invoke('TraceRing.events', null, [opts], () => ring.events(opts));
        if (!r.ok) break;
        const it = r.value;
        const stopper = setImmediate(() => ring.stop());
        const deadline = setTimeout(() => this.fail('a TraceRing iterator did not end after stop()'), 10000);
        let n = 0;
        try {
          for await (const event of it) {
            if (typeof event.sequence !== 'bigint') this.fail('a ring event without a BigInt sequence', event);
            n += 1;
            if (n > 64) break;
          }
        } catch (error) {
          this.current = { label: 'TraceRing.events iteration', args: [], where: 'idle' };
          this.checkThrown(error);
        }
        clearImmediate(stopper);
        clearTimeout(deadline);
        break;
      }
      case 8: {
        if (!ring) break;
        this.invoke('TraceRing.stop', null, [], () => ring.stop());
        break;
      }
      default: break;
    }
  }

  // -------------------------------------------------------------------------
  // The loop

  async step() {
    this.callbackBudget = 40;
    const live = this.liveEngines();
    const action = this.rng.weighted([
      [live.length < MAX_ENGINES ? (live.length === 0 ? 50 : 4) : 0, 'open'],
      [40, 'call'],
      [6, 'hooks-and-sync-run'],
      [5, 'async-run'],
      [5, 'await'],
      [2, 'close'],
      [1, 'drop'],
      [3, 'module'],
      [4, 'ring'],
      [1, 'gc'],
    ]);
    switch (action) {
      case 'open': this.openEngine(); break;
      case 'call': this.randomCall(this.randomEngine()); break;
      case 'hooks-and-sync-run': {
        const rec = this.randomEngine();
        if (!rec || rec.pending) { if (rec) this.randomCall(rec, 'while pending'); break; }
        this.addSomeHooks(rec);
        this.syncRun(rec, 'idle');
        break;
      }
      case 'async-run': {
        const rec = this.randomEngine();
        if (!rec) break;
        if (rec.pending) { this.randomCall(rec, 'while pending'); break; }
        this.addSomeHooks(rec);
        this.asyncRun(rec, 'idle');
        if (rec.pending && this.rng.chance(0.3)) await this.awaitRun(rec.pending);
        break;
      }
      case 'await': {
        const runs = [...this.pendingRuns];
        if (runs.length) await this.awaitRun(this.rng.pick(runs));
        else for (let i = 0; i < 3; i += 1) await nextTurn();
        break;
      }
      case 'close': {
        const rec = this.randomEngine();
        if (rec) this.invoke('close', rec, [], () => rec.uc.close(), rec.pending ? 'while pending' : 'idle');
        break;
      }
      case 'drop': {
        // Forgotten without close: the collector closes it (once idle).
        const rec = this.randomEngine();
        if (rec && !rec.pending) {
          this.engines.splice(this.engines.indexOf(rec), 1);
          this.contexts = this.contexts.filter((c) => c.owner !== rec);
          this.states = this.states.filter((s) => s.owner !== rec);
        }
        break;
      }
      case 'module': this.moduleCall(); break;
      case 'ring': await this.ringCall(); break;
      case 'gc': if (typeof global.gc === 'function') global.gc(); break;
      default: break;
    }
    // Callbacks of pending runs are delivered between iterations.
    await nextTurn();
  }

  addSomeHooks(rec) {
    const n = this.rng.int(3);
    for (let i = 0; i < n; i += 1) {
      const type = this.hookTypeFor(rec);
      const kind = { 1: 'intr', 2: 'insn', 4: 'code', 12: 'code', 8: 'block' }[type] || 'memory';
      const args = [type, this.makeCallback(rec, kind), 1, 0];
      if (type === 2) args.push(this.rng.pick([699, 700]));
      const r = this.invoke('hookAdd', rec, args, () => rec.uc.hookAdd(...args));
      if (r.ok) {
        if (type === 1) rec.hasIntr = true;
        (rec.hooks || (rec.hooks = [])).push(r.value);
        (rec.hookTypes || (rec.hookTypes = [])).push(type);
      }
    }
    if (this.rng.chance(0.2)) {
      const bp = (CODE + this.rng.pick(rec.target.starts)) | (rec.target.thumb ? 1 : 0);
      this.invoke('breakpointAdd', rec, [bp], () => rec.uc.breakpointAdd(bp));
    }
  }

  progress() {
    if (this.progressFd !== null) {
      try { fs.writeSync(this.progressFd, `${this.iteration}\n`); } catch { /* parent gone */ }
    }
  }

  async run() {
    process.on('uncaughtException', (error) => {
      if (isFuzzThrown(error)) return; // a hook callback of the fuzzer threw it
      this.current = this.current || { label: '(event delivery)', args: [], where: 'event loop' };
      this.fail('an uncaught exception that the fuzzer did not throw', error);
    });
    process.on('unhandledRejection', (error) => {
      this.fail('an unhandled promise rejection', error);
    });
    const last = this.firstIteration + this.iterations;
    for (this.iteration = this.firstIteration; this.iteration < last && Date.now() < this.deadline; this.iteration += 1) {
      this.progress();
      await this.step();
    }
    this.iteration = Math.min(this.iteration, last - 1);
    // Wind down: every pending run settles, every engine closes.
    for (const run of [...this.pendingRuns]) {
      run.rec.uc.emuStop();
      while (!run.settled) await nextTurn();
    }
    for (const rec of this.liveEngines()) {
      this.invoke('close', rec, [], () => rec.uc.close(), 'wind-down');
      if (rec.uc.handle !== 0n) this.fail('an idle engine did not close');
    }
    return {
      iterations: this.iteration - this.firstIteration + 1, calls: this.calls, rss: process.memoryUsage.rss(),
      backstops: this.backstops,
    };
  }
}

module.exports = { Campaign };
