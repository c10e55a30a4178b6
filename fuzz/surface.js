#!/usr/bin/env node
'use strict';

// A fuzzer for the JavaScript surface of the module.
//
//   node fuzz/surface.js --seed N [--seconds S | --iterations I]
//   npm run fuzz -- --seed N --seconds S
//
// The campaign runs in segments of --segment-size iterations, each in its own
// child process, one after the other; the parent watches every child with a
// progress timeout. A crash (signal or unexpected exit status), a hang (no
// progress for --progress-timeout seconds) or a failed invariant ends the
// campaign with a nonzero status and prints the seed, the segment, the
// iteration and the command that replays it:
//
//   node fuzz/surface.js --seed N --segment J --iterations K --trace
//
// runs segment J alone (in a child, as always) up to K iterations and prints
// every call it makes.

const { spawn } = require('node:child_process');

const EXIT_INVARIANT = 3;

function parse(argv) {
  const options = {
    seed: null, seconds: null, iterations: null, segment: null, segmentSize: 2000,
    progressTimeout: 60, trace: false, child: false, first: 0, deadline: null,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      i += 1;
      if (i >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[i];
    };
    const number = () => {
      const text = value();
      const n = Number(text);
      if (!Number.isFinite(n) || n < 0) throw new Error(`${arg}: not a number: ${text}`);
      return n;
    };
    switch (arg) {
      case '--seed': options.seed = value(); break;
      case '--seconds': options.seconds = number(); break;
      case '--iterations': options.iterations = Math.floor(number()); break;
      case '--segment': options.segment = Math.floor(number()); break;
      case '--segment-size': options.segmentSize = Math.max(1, Math.floor(number())); break;
      case '--progress-timeout': options.progressTimeout = number(); break;
      case '--trace': options.trace = true; break;
      // Internal: the child's side.
      case '--child': options.child = true; break;
      case '--first': options.first = Math.floor(number()); break;
      case '--deadline': options.deadline = number(); break;
      case '--help': case '-h': options.help = true; break;
      default: throw new Error(`unknown option ${arg}`);
    }
  }
  return options;
}

const USAGE = `usage: node fuzz/surface.js --seed N [--seconds S | --iterations I]
  [--segment J] [--segment-size N] [--progress-timeout S] [--trace]`;

// ---------------------------------------------------------------------------
// Child: one segment.

async function child(options) {
  const { Campaign } = require('./campaign');
  const campaign = new Campaign({
    seed: options.seed,
    segment: options.segment,
    firstIteration: options.first,
    iterations: options.iterations,
    deadline: options.deadline === null ? Infinity : options.deadline,
    trace: options.trace,
    progressFd: 3,
  });
  const summary = await campaign.run();
  require('node:fs').writeSync(3, `done ${summary.iterations} ${summary.calls} ${summary.rss} ${summary.backstops}\n`);
  // Hooks of engines dropped without close keep the loop alive.
  process.exit(0);
}

// ---------------------------------------------------------------------------
// Parent: segments in sequence, each watched.

function runSegment(options, segment, first, count, deadline) {
  const args = [
    '--expose-gc', __filename, '--child', '--seed', options.seed, '--segment', String(segment),
    '--first', String(first), '--iterations', String(count),
  ];
  if (deadline !== null) args.push('--deadline', String(deadline));
  if (options.trace) args.push('--trace');
  return new Promise((resolve) => {
    const proc = spawn(process.execPath, args, { stdio: ['ignore', 'inherit', 'inherit', 'pipe'] });
    let lastIteration = first - 1;
    let done = null;
    let hung = false;
    let pending = '';
    let timer = null;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        hung = true;
        proc.kill('SIGKILL');
      }, options.progressTimeout * 1000);
    };
    arm();
    proc.stdio[3].setEncoding('utf8');
    proc.stdio[3].on('data', (chunk) => {
      pending += chunk;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        if (line.startsWith('done ')) {
          const [, iterations, calls, rss, backstops] = line.split(' ');
          done = { iterations: Number(iterations), calls: Number(calls), rss: Number(rss), backstops: Number(backstops) };
        } else if (line !== '') {
          lastIteration = Number(line);
        }
      }
      arm();
    });
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, hung, lastIteration, done });
    });
  });
}

async function parent(options) {
  const started = Date.now();
  const deadline = options.seconds === null ? null : started + options.seconds * 1000;
  const total = options.iterations === null ? (options.seconds === null ? 10000 : Infinity) : options.iterations;
  const single = options.segment !== null;
  console.log(`fuzz: seed ${options.seed}` +
    (options.seconds !== null ? `, ${options.seconds} s` : '') +
    (Number.isFinite(total) ? `, ${total} iterations` : '') +
    (single ? `, segment ${options.segment} only` : '') +
    ` (replay with --seed ${options.seed})`);

  let segment = single ? options.segment : 0;
  let ran = 0;
  let calls = 0;
  let peakRss = 0;
  let backstops = 0;
  for (;;) {
    const remaining = total - ran;
    if (remaining <= 0 || (deadline !== null && Date.now() >= deadline)) break;
    const count = single ? remaining : Math.min(options.segmentSize, remaining);
    const first = segment * options.segmentSize;
    const result = await runSegment(options, segment, first, count, deadline);
    if (result.code !== 0 || result.hung || result.done === null) {
      const at = result.lastIteration < first ? first : result.lastIteration;
      const what = result.hung
        ? `hang: no progress for ${options.progressTimeout} s`
        : result.code === EXIT_INVARIANT ? 'invariant failed (see above)'
          : `crash: ${result.signal ? `signal ${result.signal}` : `exit status ${result.code}`}`;
      console.error(`fuzz: ${what}`);
      console.error(`fuzz: seed ${options.seed}, segment ${segment}, iteration ${at}`);
      console.error(`fuzz: replay: node fuzz/surface.js --seed ${options.seed} --segment ${segment} ` +
        `--iterations ${at - first + 1} --trace`);
      process.exit(1);
    }
    ran += result.done.iterations;
    peakRss = Math.max(peakRss, result.done.rss);
    backstops += result.done.backstops;
    calls += result.done.calls;
    if (single) break;
    segment += 1;
  }
  const seconds = (Date.now() - started) / 1000;
  console.log(`fuzz: ${ran} iterations, ${calls} calls in ${seconds.toFixed(1)} s ` +
    `(${(ran / seconds).toFixed(0)} iterations/s, ${(calls / seconds).toFixed(0)} calls/s, ` +
    `child memory at segment end up to ${(peakRss / 2 ** 20).toFixed(0)} MiB), no failure`);
  if (backstops > 0) {
    console.log(`fuzz: ${backstops} asynchronous runs without a time limit had not ended after 5 s and were ended by the fuzzer's emuStop`);
  }
}

function main() {
  let options;
  try {
    options = parse(process.argv.slice(2));
  } catch (error) {
    console.error(`${error.message}\n${USAGE}`);
    process.exit(2);
  }
  if (options.help) {
    console.log(USAGE);
    return;
  }
  if (options.seed === null) {
    console.error(`--seed is required\n${USAGE}`);
    process.exit(2);
  }
  if (options.child) {
    child(options).catch((error) => {
      console.error(error);
      process.exit(EXIT_INVARIANT);
    });
    return;
  }
  parent(options);
}

main();

