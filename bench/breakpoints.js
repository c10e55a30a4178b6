'use strict';

// What native breakpoints and the asynchronous control point cost: the
// suite's guest-loop and breakpoint workloads (see index.js), beside the C
// library's plain run, its empty block hook and its address-comparing code
// hook. Usage: node bench/breakpoints.js [index.js options]
const { spawnSync } = require('child_process');
const path = require('path');

const result = spawnSync(process.execPath,
  ['--expose-gc', path.join(__dirname, 'index.js'), '--only', 'loop,breakpoint', ...process.argv.slice(2)],
  { stdio: 'inherit' });
process.exit(result.status ?? 1);
