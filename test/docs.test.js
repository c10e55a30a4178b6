'use strict';

// Keeps docs/api.md true: runs every ```js block in a child process of its
// own (```js norun blocks excepted), and checks that the reference has a
// section for every export, method and getter, in the module's order,
// constant tables equal to the exported objects, and links that lead to its
// headings.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const unicorn = require('..');

const ROOT = path.join(__dirname, '..');
const DOC = path.join(ROOT, 'docs', 'api.md');
const TIME_LIMIT = 20000; // per block, milliseconds

const CONSTANT_OBJECTS = [
  'ARCH', 'MODE', 'PROT', 'HOOK', 'MEM', 'QUERY', 'ERR', 'X86_REG', 'ARM_REG', 'ARM64_REG', 'MIPS_REG',
];

// Headings and fenced code blocks of a Markdown text, with line numbers and
// the anchors a Markdown renderer gives the headings.
function parse(markdown) {
  const headings = [];
  const blocks = [];
  let fence = null;
  markdown.split('\n').forEach((line, index) => {
    const lineNumber = index + 1;
    if (fence !== null) {
      if (/^```\s*$/.test(line)) {
        if (fence.block !== null) blocks.push(fence.block);
        fence = null;
      } else if (fence.block !== null) {
        fence.block.code.push(line);
      }
      return;
    }
    const opening = line.match(/^```\s*(\S*)\s*(.*)$/);
    if (opening) {
      const heading = headings.length > 0 ? headings[headings.length - 1].text : '(no heading)';
      const isJs = opening[1] === 'js';
      fence = {
        block: isJs ? { heading, line: lineNumber, norun: /\bnorun\b/.test(opening[2]), code: [] } : null,
      };
      return;
    }
    const heading = line.match(/^(#{1,6})\s+(.*?)\s*$/);
    if (heading) headings.push({ level: heading[1].length, text: heading[2], line: lineNumber });
  });
  const slugs = new Map();
  for (const heading of headings) {
    const slug = heading.text.toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
    const count = slugs.get(slug) || 0;
    slugs.set(slug, count + 1);
    heading.anchor = count === 0 ? slug : `${slug}-${count}`;
  }
  assert.equal(fence, null, 'docs/api.md ends inside a code block');
  return { headings, blocks: blocks.map((block) => ({ ...block, code: block.code.join('\n') })) };
}

// The package name, and paths inside the package, become paths in this
// repository.
function localise(code) {
  return code.replace(/require\((['"])tindral_unicorn(\/[^'"]*)?\1\)/g,
    (_, __, inner) => `require(${JSON.stringify(path.join(ROOT, inner || ''))})`);
}

// Runs `code` as a script read from standard input; resolves with how it
// ended and what it printed.
function runScript(code) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-'], { cwd: ROOT, stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), TIME_LIMIT);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, output });
    });
    child.stdin.end(code);
  });
}

const markdown = fs.readFileSync(DOC, 'utf8');
const { headings, blocks } = parse(markdown);

// Index of the first heading at `level` whose text starts with `prefix`
// (after an optional backtick), at or after `from`.
function findHeading(level, prefix, from = 0) {
  const pattern = new RegExp(`^\`?${prefix.replace(/[.()[\]]/g, '\\$&')}\\b`);
  return headings.findIndex((h, i) => i >= from && h.level === level && pattern.test(h.text));
}

describe('docs/api.md examples', { concurrency: 4 }, () => {
  const seen = new Map();
  for (const block of blocks) {
    if (block.norun) continue;
    const count = (seen.get(block.heading) || 0) + 1;
    seen.set(block.heading, count);
    const name = `${block.heading}${count > 1 ? ` #${count}` : ''} (line ${block.line})`;
    it(name, { timeout: TIME_LIMIT + 10000 }, async () => {
      const { status, signal, output } = await runScript(localise(block.code));
      assert.ok(status === 0 && signal === null,
        `example under "${block.heading}" at docs/api.md:${block.line} ended with ` +
        `${signal !== null ? `signal ${signal} (time limit ${TIME_LIMIT} ms)` : `status ${status}`}:\n${output}`);
    });
  }
});

describe('docs/api.md surface', () => {
  it('has runnable examples, and few that are not', () => {
    const runnable = blocks.filter((b) => !b.norun).length;
    assert.ok(runnable >= 40, `only ${runnable} runnable examples`);
    assert.ok(blocks.length - runnable <= 3, 'too many norun blocks');
  });

  it('has a section per export, in export order', () => {
    let from = 0;
    for (const name of Object.keys(unicorn)) {
      const index = findHeading(2, name, from);
      assert.notEqual(index, -1, `no "## ${name}" section after "${headings[from - 1]?.text}"`);
      from = index + 1;
    }
  });

  it('has an entry per Unicorn and UnicornContext member, in prototype order', () => {
    for (const className of ['Unicorn', 'UnicornContext']) {
      const section = findHeading(2, className);
      const end = headings.findIndex((h, i) => i > section && h.level <= 2);
      let from = findHeading(3, `new ${className}`, section);
      assert.ok(from > section && from < end, `no "### new ${className}" entry`);
      for (const name of Object.getOwnPropertyNames(unicorn[className].prototype)) {
        if (name === 'constructor') continue;
        const index = findHeading(3, name, from + 1);
        assert.ok(index > from && index < end, `no "### ${name}" entry in order under ${className}`);
        from = index;
      }
    }
  });

  it('constant tables list every key and value of their object, in order', () => {
    const lines = markdown.split('\n');
    for (const name of CONSTANT_OBJECTS) {
      const section = findHeading(2, name);
      const next = headings.find((h, i) => i > section && h.level <= 2);
      const body = lines.slice(headings[section].line, next ? next.line - 1 : lines.length);
      const listed = [];
      for (const row of body.filter((line) => line.startsWith('|'))) {
        const cells = row.split('|').slice(1, -1).map((cell) => cell.trim());
        for (let i = 0; i + 1 < cells.length; i += 2) {
          const key = cells[i].match(/^`(\w+)`$/);
          if (key && cells[i + 1] !== '' && !Number.isNaN(Number(cells[i + 1]))) {
            listed.push([key[1], Number(cells[i + 1])]);
          }
        }
      }
      assert.deepEqual(listed, Object.entries(unicorn[name]), `table of ${name}`);
    }
  });

  it('links inside the document lead to its headings', () => {
    const anchors = new Set(headings.map((h) => h.anchor));
    const broken = [...markdown.matchAll(/\]\(#([^)]+)\)/g)].map((m) => m[1]).filter((a) => !anchors.has(a));
    assert.deepEqual(broken, []);
  });
});
