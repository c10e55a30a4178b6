'use strict';

// Runs every test/**/*.test.js file with Node's test runner. Any arguments
// are passed on to `node --test` (for example --test-name-pattern=...).
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const testDir = path.join(__dirname, '..', 'test');

function collect(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return collect(full);
    return entry.name.endsWith('.test.js') ? [full] : [];
  });
}

const files = collect(testDir).sort();
const result = spawnSync(
  process.execPath,
  ['--expose-gc', '--test', '--test-timeout=120000', ...process.argv.slice(2), ...files],
  { stdio: 'inherit' },
);
process.exit(result.status === null ? 1 : result.status);
