'use strict';

// Finds a Python with Unicorn's official binding and runs one measurement
// at a time with unicorn_py.py.
const { execFileSync } = require('child_process');
const path = require('path');
const { parseTiming } = require('./native');

const CANDIDATES = ['/usr/bin/python3', 'python3'];
const SCRIPT = path.join(__dirname, '..', 'unicorn_py.py');

function findPython() {
  for (const candidate of CANDIDATES) {
    try {
      const version = execFileSync(candidate, ['-c', 'import unicorn; print(unicorn.__version__)'], {
        encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      }).trim();
      return { executable: candidate, version };
    } catch {
      // not there, or no binding: try the next one
    }
  }
  return null;
}

function runPython(python, args) {
  return parseTiming(execFileSync(python.executable, [SCRIPT, ...args.map(String)], { encoding: 'utf8' }),
    `python ${args.join(' ')}`);
}

module.exports = { findPython, runPython };
