'use strict';

// The benchmark suite: every workload measured three ways in one run, on the
// same x86-64 guest code — the C library called from a small C program
// (the limit), Unicorn's official Python binding when it is installed, and
// this module — with the three interleaved in every repeat so that machine
// noise hits them alike. Prints medians and the ratios module/C and
// module/Python (module rate / other rate: higher is better; the median of
// the ratios within each repeat) beside their targets, and writes the same
// as JSON.
//
// Usage: node --expose-gc bench/index.js [--quick] [--only name[,name...]]
//          [--repeats N] [--json path] [--list]
// Workloads marked `once` (a distribution over many runs) take one sample.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { version } = require('..');
const { buildNative, buildFloor, runNative, runNativeFields } = require('./lib/native');
const { findPython, runPython } = require('./lib/python');
const { workloads } = require('./workloads');

function usage(message) {
  if (message) console.error(message);
  console.error('Usage: node --expose-gc bench/index.js [--quick] [--only name[,name...]] [--repeats N] [--json path] [--list]');
  console.error(`Workloads: ${workloads.map((w) => w.name).join(', ')}`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = { quick: false, only: null, repeats: null, json: path.join(__dirname, 'results.json'), list: false };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${argument} needs a value`);
      return argv[++i];
    };
    if (argument === '--quick') options.quick = true;
    else if (argument === '--only') options.only = value().split(',').filter(Boolean);
    else if (argument === '--repeats') options.repeats = Number(value());
    else if (argument === '--json') options.json = path.resolve(value());
    else if (argument === '--list') options.list = true;
    else if (argument === '-h' || argument === '--help') usage();
    else usage(`unknown argument ${argument}`);
  }
  if (options.repeats !== null && !(Number.isInteger(options.repeats) && options.repeats > 0 && options.repeats % 2 === 1)) {
    usage('--repeats must be an odd positive integer');
  }
  if (options.only) {
    const unknown = options.only.filter((name) => !workloads.some((w) => w.name === name));
    if (unknown.length > 0) usage(`unknown workload ${unknown.join(', ')}`);
  }
  return options;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
};

function formatValue(value, unit) {
  if (value === undefined || value === null || Number.isNaN(value)) return '-';
  if (unit === 'x') return `${value.toFixed(2)}x`;
  if (unit === 'B/event') return value.toFixed(1);
  if (unit === 'us' || unit === 'runs') return value >= 100 ? value.toFixed(0) : value.toPrecision(2);
  if (unit === '%') return `${value.toPrecision(2)}%`;
  const scales = [[1e9, 'G'], [1e6, 'M'], [1e3, 'k']];
  for (const [scale, suffix] of scales) {
    if (Math.abs(value) >= scale) return `${(value / scale).toPrecision(3)}${suffix}`;
  }
  return value.toPrecision(3);
}

const pick = (field, sample) => {
  if (field === undefined) return undefined;
  const value = typeof field === 'function' ? field(sample) : sample[field];
  return value === undefined || value === null || Number.isNaN(value) ? undefined : value;
};

const medianOf = (values) => (values.some((v) => v === undefined) ? undefined : median(values));

// One table row from a workload's samples. The columns are medians over the
// repeats, and each ratio is the median of the ratios within a repeat, whose
// samples were taken one right after the other: slow changes in the
// machine's load cancel out of those.
function buildRow(row, repeats) {
  const column = (field) => medianOf(repeats.map((sample) => pick(field, sample)));
  const ratio = (field) => {
    if (row.noRatio || field === undefined || row.module === undefined) return undefined;
    return medianOf(repeats.map((sample) => {
      const other = pick(field, sample);
      const module = pick(row.module, sample);
      return other === undefined || module === undefined ? undefined : module / other;
    }));
  };
  const c = column(row.c);
  const python = column(row.python);
  const module = column(row.module);
  const result = { title: row.title, unit: row.unit, c, python, module, ratioC: ratio(row.c), ratioPython: ratio(row.python) };
  const target = row.target;
  if (target && target.c !== undefined && target.python !== undefined) {
    result.target = `module/C >= ${target.c}, module/Py >= ${target.python}`;
    result.met = result.ratioC === undefined || result.ratioPython === undefined ? undefined
      : result.ratioC >= target.c && result.ratioPython >= target.python;
  } else if (target) {
    if (target.c !== undefined) {
      result.target = `module/C >= ${target.c}`;
      result.met = result.ratioC === undefined ? undefined : result.ratioC >= target.c;
    } else if (target.python !== undefined) {
      result.target = `module/Py >= ${target.python}`;
      result.met = result.ratioPython === undefined ? undefined : result.ratioPython >= target.python;
    } else if (target.self !== undefined) {
      result.target = `>= ${target.self}x`;
      result.met = module >= target.self;
    } else if (target.max !== undefined) {
      result.target = `<= ${target.max} ${row.unit === 'B/event' ? 'B' : row.unit}`;
      result.met = module <= target.max;
    }
  }
  return result;
}

function printTable(rows) {
  const header = ['workload', 'unit', 'C', 'Python', 'module', 'module/C', 'module/Py', 'target', 'met'];
  const cells = rows.map((r) => [
    r.title, r.unit, formatValue(r.c, r.unit), formatValue(r.python, r.unit), formatValue(r.module, r.unit),
    r.ratioC === undefined ? '-' : r.ratioC.toFixed(2), r.ratioPython === undefined ? '-' : r.ratioPython.toFixed(2),
    r.target || '', r.target ? (r.met === undefined ? '?' : r.met ? 'yes' : 'NO') : '',
  ]);
  const widths = header.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (values) => values.map((v, i) => (i < 2 || i === 7 ? v.padEnd(widths[i]) : v.padStart(widths[i]))).join('  ').trimEnd();
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const c of cells) console.log(line(c));
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  if (options.list) {
    for (const w of workloads) console.log(`${w.name.padEnd(14)} ${w.title}`);
    return;
  }
  if (typeof global.gc !== 'function') {
    console.error('note: run with node --expose-gc for a collection before every module sample');
  }
  const repeats = options.repeats ?? (options.quick ? 3 : 5);
  const scale = options.quick ? 0.1 : 1;
  const selected = options.only ? workloads.filter((w) => options.only.includes(w.name)) : workloads;

  const binary = buildNative();
  const python = findPython();
  const ctx = {
    quick: options.quick,
    size: (n) => Math.max(1, Math.round(n * scale)),
    native: (args) => runNative(binary, args),
    nativeFields: (args) => runNativeFields(binary, args),
    floor: buildFloor(),
    python: (args, ops) => (python ? (ops * 1e9) / runPython(python, args) : null),
  };

  const cores = os.cpus().length;
  console.log(`tindral_unicorn benchmarks: ${cores} cores, Node.js ${process.version}, libunicorn ${version().string}, ` +
    `median of ${repeats}${options.repeats ? '' : ` (${repeats + 2} for short samples)`}${options.quick ? ', quick: sizes / 10' : ''}`);
  if (python) console.log(`Python binding: ${python.executable} (unicorn ${python.version})`);
  else console.log('Python binding not found: skipping that column');
  console.log('ratio = module rate / other rate (higher is better), the median of the ratios within each repeat; ' +
    'only ratios measured side by side count\n');

  const started = Date.now();
  const results = [];
  const notes = [];
  for (const workload of selected) {
    const samples = {};
    const repeatSamples = [];
    const workloadStarted = Date.now();
    // Workloads whose one sample is a distribution of many runs take one.
    const workloadRepeats = workload.once ? 1 : options.repeats ?? (workload.short ? repeats + 2 : repeats);
    for (let r = 0; r < workloadRepeats; r++) {
      const sample = await workload.measure(ctx);
      repeatSamples.push(sample);
      for (const [key, value] of Object.entries(sample)) {
        if (value === null || value === undefined) continue;
        (samples[key] ??= []).push(value);
      }
    }
    const medians = Object.fromEntries(Object.entries(samples).map(([key, values]) => [key, median(values)]));
    const rows = workload.rows.map((row) => buildRow(row, repeatSamples));
    const workloadNotes = workload.notes ? workload.notes(medians) : [];
    notes.push(...workloadNotes);
    results.push({ name: workload.name, title: workload.title, repeats: workloadRepeats, seconds: (Date.now() - workloadStarted) / 1000, samples, medians, rows, notes: workloadNotes });
    process.stderr.write(`  ${workload.name}: ${((Date.now() - workloadStarted) / 1000).toFixed(1)} s\n`);
  }

  console.log('');
  printTable(results.flatMap((r) => r.rows));
  for (const note of notes) console.log(`note: ${note}`);
  const seconds = (Date.now() - started) / 1000;
  console.log(`\n${seconds.toFixed(0)} s in all`);

  const report = {
    date: new Date().toISOString(),
    machine: { cores, node: process.version, libunicorn: version().string, python: python ? python.version : null },
    repeats,
    quick: options.quick,
    ratio: 'module rate / other rate, higher is better (B/event: lower is better); the median of the ratios within each repeat',
    seconds,
    workloads: results,
  };
  fs.mkdirSync(path.dirname(options.json), { recursive: true });
  fs.writeFileSync(options.json, `${JSON.stringify(report, null, 2)}\n`);
  console.log(`results: ${options.json}`);
}

main().catch((err) => { console.error(err); process.exit(1); });
