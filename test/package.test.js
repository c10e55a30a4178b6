'use strict';

// What the published package holds: what a user needs to build and use the
// module, and nothing of the repository's own (tests, benchmarks, examples,
// build output).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

test('npm pack lists only the sources, entry points, types, docs and licence', { timeout: 60000 }, () => {
  const npm = process.env.npm_execpath;
  const command = npm && npm.endsWith('.js') ? [process.execPath, [npm]] : ['npm', []];
  const output = execFileSync(command[0], [...command[1], 'pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: root,
    encoding: 'utf8',
  });
  const files = JSON.parse(output)[0].files.map((file) => file.path).sort();

  for (const needed of [
    'LICENSE', 'README.md', 'package.json', 'binding.gyp', 'index.js', 'index.d.ts', 'trace.js', 'trace.d.ts',
    'constants.js', 'constants.d.ts',
    'bin/tindral-run.js', 'docs/api.md', 'scripts/build.js', 'src/engine/engine_wrap.cc',
  ]) {
    assert.ok(files.includes(needed), `${needed} is missing from the package`);
  }
  const unwanted = files.filter((file) => /^(test|bench|build|examples|node_modules|\.ci)\//.test(file));
  assert.deepEqual(unwanted, []);
  // Every source file the build compiles is shipped.
  const gyp = fs.readFileSync(path.join(root, 'binding.gyp'), 'utf8');
  for (const source of gyp.match(/src\/[\w/]+\.cc/g)) assert.ok(files.includes(source), source);
});

test('the runner is executable and names node in its first line', () => {
  const runner = path.join(root, 'bin', 'tindral-run.js');
  assert.ok(fs.statSync(runner).mode & 0o111);
  assert.equal(fs.readFileSync(runner, 'utf8').split('\n')[0], '#!/usr/bin/env node');
});
