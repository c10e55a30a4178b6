'use strict';

// A coverage-guided fuzzer for the TLV1 parser of parser.c (compiled to
// parser-x86_64.bin by build.sh), with a planted out-of-bounds write:
//
//   - the machine is set up once (code, an input page, a 64-byte table at
//     the very end of its page, a stack whose top returns to a stop address)
//     and saved with stateSave();
//   - each iteration takes an input from the corpus, mutates it, restores
//     the snapshot with stateRestore(), writes the input, and runs
//     parse(input, length, table) under a time limit;
//   - a native coverage map (hookAddCoverage) counts the edges between the
//     blocks the parser executes; an input that reaches an edge no input
//     reached before joins the corpus;
//   - a held invalid-memory hook sees the write past the table (the page
//     after it is not mapped) and declines it, so the run ends with the
//     library's fault; stopReason says which, and where.
//
// Usage: node examples/fuzzer/fuzz.js [--seed N] [--iterations N]
// Prints the crashing input and the address of the faulting write.
const fs = require('node:fs');
const path = require('node:path');
const { Unicorn, ARCH, MODE, PROT, HOOK, X86_REG } = require('../..');

const CODE = 0x10000;
const RETURN = CODE + 0xff0; // parse() returns here, where the run ends
const INPUT = 0x20000;
const TABLE_PAGE = 0x30000;
const TABLE = TABLE_PAGE + 0x1000 - 64; // table[64] is the first byte of an unmapped page
const STACK_TOP = 0x41000;
const MAX_INPUT = 256;
const TIME_LIMIT_US = 10_000;
const MAP_SIZE = 1 << 12;

const PARSER = fs.readFileSync(path.join(__dirname, 'parser-x86_64.bin'));
// A valid input: the magic, a key record with the wrong key (so the fill
// record after it is ignored), and a set record.
const SEED_INPUT = Buffer.from('TLV1' + 'K\x02no' + 'F\x03\x01\x02\x03' + 'S\x02\x01\x02', 'latin1');

// A small deterministic generator (xorshift32), so that a seed replays.
function random(seed) {
  let state = (seed >>> 0) || 0x9e3779b9;
  const next = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state;
  };
  return { below: (n) => next() % n };
}

const INTERESTING = [0, 1, 2, 3, 4, 16, 32, 63, 64, 65, 100, 127, 128, 255];

// One to four random changes to a copy of `input` (`other` is another input
// of the corpus, for splicing).
function mutate(rng, input, other) {
  let bytes = Buffer.from(input);
  const changes = 1 + rng.below(4);
  for (let c = 0; c < changes; c++) {
    const at = rng.below(Math.max(1, bytes.length));
    switch (rng.below(6)) {
      case 0: if (bytes.length > 0) bytes[at] ^= 1 << rng.below(8); break;
      case 1: if (bytes.length > 0) bytes[at] = rng.below(256); break;
      case 2: if (bytes.length > 0) bytes[at] = INTERESTING[rng.below(INTERESTING.length)]; break;
      case 3: bytes = Buffer.concat([bytes.subarray(0, at), Buffer.from([rng.below(256)]), bytes.subarray(at)]); break;
      case 4: if (bytes.length > 1) bytes = Buffer.concat([bytes.subarray(0, at), bytes.subarray(at + 1)]); break;
      default: {
        const from = rng.below(Math.max(1, other.length));
        const length = 1 + rng.below(8);
        bytes = Buffer.concat([bytes.subarray(0, at), other.subarray(from, from + length), bytes.subarray(at)]);
      }
    }
  }
  return bytes.length > MAX_INPUT ? bytes.subarray(0, MAX_INPUT) : bytes;
}

// The engine with the parser in place, its snapshot, and one run of an input
// under a time limit of `timeLimitUs` (of wall-clock time: on a busy machine a
// run that the scheduler holds back that long is a hang too).
function harness({ timeLimitUs = TIME_LIMIT_US } = {}) {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x1000, PROT.READ | PROT.EXEC);
  uc.memMap(INPUT, 0x1000, PROT.READ | PROT.WRITE);
  uc.memMap(TABLE_PAGE, 0x1000, PROT.READ | PROT.WRITE);
  uc.memMap(STACK_TOP - 0x1000, 0x1000, PROT.READ | PROT.WRITE);
  uc.memWrite(CODE, PARSER);
  uc.memWrite(RETURN, Buffer.from([0xf4])); // hlt (never executed: the run ends before it)
  const returnAddress = Buffer.alloc(8);
  returnAddress.writeBigUInt64LE(BigInt(RETURN));
  uc.memWrite(STACK_TOP - 8, returnAddress);
  uc.regWriteBatch([X86_REG.RSP, X86_REG.RDI, X86_REG.RDX], [STACK_TOP - 8, INPUT, TABLE]);

  const map = new Uint8Array(new SharedArrayBuffer(MAP_SIZE));
  uc.hookAddCoverage(map);
  let access = null;
  // Called while the guest waits at the invalid access: declining it ends
  // the run with the library's fault.
  uc.hookAdd(HOOK.UC_HOOK_MEM_INVALID, (type, address, size) => {
    access = { type, address, size };
    return false;
  }, { hold: true });
  const snapshot = uc.stateSave();

  // Runs parse(input) from the snapshot: 'ok', 'crash' or 'hang', with the
  // fault (stopReason and what the hook saw) of a crash.
  const run = (input) => {
    uc.stateRestore(snapshot);
    uc.memWrite(INPUT, input);
    uc.regWrite(X86_REG.RSI, input.length);
    map.fill(0);
    access = null;
    try {
      uc.emuStart(CODE, RETURN, timeLimitUs);
    } catch (error) {
      return { outcome: 'crash', reason: uc.stopReason, access, message: error.message };
    }
    return { outcome: uc.stopReason.kind === 'timeLimit' ? 'hang' : 'ok', result: uc.regRead(X86_REG.EAX) | 0 };
  };
  return { run, map, close: () => uc.close() };
}

// Fuzzes from `seed` for at most `iterations` inputs; returns what it found.
function fuzz({ seed = 1, iterations = 1_000_000, onProgress = () => {} } = {}) {
  const rng = random(seed);
  const target = harness();
  const seen = new Uint8Array(MAP_SIZE); // edges some input reached
  const words = new Uint32Array(target.map.buffer);
  // Whether the last run reached an edge that no input reached before.
  const newEdges = () => {
    let found = false;
    for (let w = 0; w < words.length; w++) {
      if (words[w] === 0) continue;
      for (let i = w * 4; i < w * 4 + 4; i++) {
        if (target.map[i] !== 0 && seen[i] === 0) {
          seen[i] = 1;
          found = true;
        }
      }
    }
    return found;
  };
  const corpus = [];
  const hangs = [];
  const started = process.hrtime.bigint();
  try {
    target.run(SEED_INPUT);
    newEdges();
    corpus.push(SEED_INPUT);
    for (let i = 1; i <= iterations; i++) {
      // Half the time one of the newest inputs: what the last finds opened up.
      const pick = rng.below(2) === 0 ? corpus.length - 1 - rng.below(Math.min(8, corpus.length)) : rng.below(corpus.length);
      const input = mutate(rng, corpus[pick], corpus[rng.below(corpus.length)]);
      const result = target.run(input);
      if (result.outcome === 'crash') {
        const seconds = Number(process.hrtime.bigint() - started) / 1e9;
        return { found: true, iterations: i, seconds, input, ...result, corpus: corpus.length, hangs: hangs.length };
      }
      // A run cut short by its time limit says nothing reliable of its edges.
      if (result.outcome === 'hang') hangs.push(input);
      else if (newEdges()) corpus.push(input);
      if (i % 10_000 === 0) onProgress({ iterations: i, corpus: corpus.length });
    }
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    return { found: false, iterations, seconds, corpus: corpus.length, hangs: hangs.length };
  } finally {
    target.close();
  }
}

module.exports = { fuzz, harness, TABLE, SEED_INPUT };

if (require.main === module) {
  const option = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at < 0 ? fallback : Number(process.argv[at + 1]);
  };
  const seed = option('--seed', 1);
  const result = fuzz({
    seed,
    iterations: option('--iterations', 1_000_000),
    onProgress: ({ iterations, corpus }) => console.log(`${iterations} inputs, corpus ${corpus}`),
  });
  const rate = Math.round(result.iterations / result.seconds);
  if (!result.found) {
    console.log(`no crash in ${result.iterations} inputs (${rate}/s), corpus ${result.corpus}`);
    process.exit(1);
  }
  const { reason, access } = result;
  console.log(`crash after ${result.iterations} inputs (${result.seconds.toFixed(2)} s, ${rate}/s, seed ${seed}, corpus ${result.corpus})`);
  console.log(`input: ${result.input.toString('hex')}  ${JSON.stringify(result.input.toString('latin1'))}`);
  console.log(`${result.message}`);
  console.log(`faulting write at 0x${reason.address.toString(16)} (${access.size} byte), ` +
    `${Number(reason.address) - TABLE} bytes into a 64-byte table at 0x${TABLE.toString(16)}`);
}
