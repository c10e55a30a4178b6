#!/usr/bin/env node
'use strict';

// Writes constants.js and constants.d.ts, the `tindral_unicorn/constants`
// subpath: every constant of libunicorn's public headers by its C name.
// Reads the enums and the numeric `#define UC_...` of unicorn.h and of each
// architecture's header, and the control words of unicorn.h's uc_ctl_*
// macros. The output is committed; test/header-constants.test.js checks it
// against the installed headers, with the C compiler where there is one.
//
// Usage: node scripts/generate-constants.js [INCLUDE_DIR]
//        (default /usr/include/unicorn; writes into the repository root)
const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_INCLUDE = '/usr/include/unicorn';
// In the order unicorn.h includes them, after unicorn.h itself; platform.h
// holds only the portability definitions of compilers without stdint.h.
const HEADERS = ['unicorn.h', 'm68k.h', 'x86.h', 'arm.h', 'arm64.h', 'mips.h', 'sparc.h', 'ppc.h', 'riscv.h',
  's390x.h', 'tricore.h'];

// The function-like macros of unicorn.h, written out in JavaScript.
const MACROS = {
  UC_MAKE_VERSION: { params: ['major', 'minor'], body: '((major << 8) + minor) >>> 0', doc: 'A combined version number as uc_version() returns it.' },
  UC_CTL: { params: ['type', 'nr', 'rw'], body: '(type | (nr << 26) | (rw << 30)) >>> 0', doc: 'A control word: control type, argument count and direction (UC_CTL_IO_*).' },
  UC_CTL_NONE: { params: ['type', 'nr'], body: 'UC_CTL(type, nr, 0)', doc: 'A control word without input or output arguments.' },
  UC_CTL_READ: { params: ['type', 'nr'], body: 'UC_CTL(type, nr, 2)', doc: 'A control word that reads: ctlRead takes it.' },
  UC_CTL_WRITE: { params: ['type', 'nr'], body: 'UC_CTL(type, nr, 1)', doc: 'A control word that writes: ctlWrite takes it.' },
  UC_CTL_READ_WRITE: { params: ['type', 'nr'], body: 'UC_CTL(type, nr, 3)', doc: 'A control word that writes and reads (UC_CTL_TB_REQUEST_CACHE): ctlRead takes it.' },
};

const IO = { UC_CTL_NONE: 0, UC_CTL_WRITE: 1, UC_CTL_READ: 2, UC_CTL_READ_WRITE: 3 };

// The text of a header without comments, with continued lines joined.
function clean(text) {
  return text
    .replace(/\/\*[\s\S]*?\*\//g, ' ')
    .replace(/\/\/[^\n]*/g, '')
    .replace(/\\\n/g, ' ');
}

// Evaluates a C integer constant expression over `known` names, as BigInt.
function evaluate(expression, known, where) {
  const tokens = expression.match(/0x[0-9a-f]+[ul]*|\d+[ul]*|[A-Za-z_]\w*|<<|>>|[-+*|&^~()]/gi) || [];
  const rest = expression.replace(/0x[0-9a-f]+[ul]*|\d+[ul]*|[A-Za-z_]\w*|<<|>>|[-+*|&^~()]|\s+/gi, '');
  if (rest !== '' || tokens.length === 0) throw new Error(`${where}: cannot read ${JSON.stringify(expression)}`);
  let i = 0;
  const peek = () => tokens[i];
  const take = () => tokens[i++];
  const primary = () => {
    const token = take();
    if (token === undefined) throw new Error(`${where}: ${JSON.stringify(expression)} ends early`);
    if (token === '(') {
      // A cast such as (uc_control_type) is skipped.
      if (/^[A-Za-z_]\w*$/.test(peek()) && !Object.hasOwn(known, peek()) && tokens[i + 1] === ')') {
        i += 2;
        return unary();
      }
      const value = or();
      if (take() !== ')') throw new Error(`${where}: unbalanced ${JSON.stringify(expression)}`);
      return value;
    }
    if (/^\d|^0x/i.test(token)) return BigInt(token.replace(/[ul]+$/i, ''));
    if (Object.hasOwn(known, token)) return BigInt(known[token]);
    throw new Error(`${where}: unknown name ${token} in ${JSON.stringify(expression)}`);
  };
  const unary = () => {
    if (peek() === '-') { take(); return -unary(); }
    if (peek() === '+') { take(); return unary(); }
    if (peek() === '~') { take(); return ~unary(); }
    return primary();
  };
  const binary = (next, operators) => () => {
    let value = next();
    while (operators[peek()]) value = operators[take()](value, next());
    return value;
  };
  const product = binary(unary, { '*': (a, b) => a * b });
  const sum = binary(product, { '+': (a, b) => a + b, '-': (a, b) => a - b });
  const shift = binary(sum, { '<<': (a, b) => a << b, '>>': (a, b) => a >> b });
  const and = binary(shift, { '&': (a, b) => a & b });
  const xor = binary(and, { '^': (a, b) => a ^ b });
  const or = binary(xor, { '|': (a, b) => a | b });
  const value = or();
  if (i !== tokens.length) throw new Error(`${where}: cannot read ${JSON.stringify(expression)}`);
  return value;
}

function toNumber(value, where) {
  const number = Number(value);
  if (!Number.isSafeInteger(number)) throw new Error(`${where}: ${value} is not a safe integer`);
  return number;
}

// Every constant of the headers in `includeDir`: enums (in order, each with
// its members), the numeric defines, and the words of the uc_ctl_* macros.
function readHeaders(includeDir) {
  const known = {};
  const enums = [];
  const defines = [];
  const words = [];
  for (const header of HEADERS) {
    const text = clean(fs.readFileSync(path.join(includeDir, header), 'utf8'));
    // Enums and defines in the order they appear.
    const items = [];
    for (const m of text.matchAll(/typedef\s+enum\s+(\w+)\s*\{([^}]*)\}\s*(\w+)\s*;/g)) items.push({ at: m.index, enumMatch: m });
    for (const m of text.matchAll(/^[ \t]*#[ \t]*define[ \t]+(UC_\w+)(?![\w(])[ \t]*([^\n]*)$/gm)) items.push({ at: m.index, defineMatch: m });
    items.sort((a, b) => a.at - b.at);
    for (const item of items) {
      if (item.enumMatch) {
        const [, tag, body, name] = item.enumMatch;
        const members = [];
        let next = 0n;
        for (const part of body.split(',').map((p) => p.trim()).filter(Boolean)) {
          const [, member, expression] = part.match(/^(\w+)\s*(?:=\s*([\s\S]+))?$/) || [];
          if (!member) throw new Error(`${header}: cannot read enum member ${JSON.stringify(part)}`);
          const value = expression === undefined ? next : evaluate(expression, known, `${header} ${member}`);
          known[member] = toNumber(value, `${header} ${member}`);
          members.push([member, known[member]]);
          next = value + 1n;
        }
        enums.push({ header, name: tag === name ? tag : name, members });
      } else {
        const [, name, expression] = item.defineMatch;
        if (expression.trim() === '') continue;
        known[name] = toNumber(evaluate(expression, known, `${header} ${name}`), `${header} ${name}`);
        defines.push({ header, name, value: known[name] });
      }
    }
    if (header === 'unicorn.h') {
      const pattern = /#\s*define\s+uc_ctl_(\w+)\s*\([^)]*\)\s*uc_ctl\(\s*uc\s*,\s*(UC_CTL_\w+)\(\s*(\w+)\s*,\s*(\d+)\s*\)/g;
      for (const [, name, macro, type, nr] of text.matchAll(pattern)) {
        if (!Object.hasOwn(IO, macro) || !Object.hasOwn(known, type)) throw new Error(`unicorn.h: cannot read uc_ctl_${name}`);
        const word = (known[type] | (Number(nr) << 26) | (IO[macro] << 30)) >>> 0;
        words.push({ name, word, expression: `${macro}(${type}, ${nr})` });
      }
    }
  }
  return { enums, defines, words };
}

const hex = (n) => `0x${n.toString(16)}`;

function renderJs(tables, version) {
  const lines = [
    "'use strict';",
    '',
    "// Every constant of libunicorn's public headers, by its C name: the members",
    '// of every enum and the numeric `#define UC_...` of unicorn.h and of the',
    "// architecture headers, the control words of unicorn.h's uc_ctl_* macros",
    '// (CTL), and the macros that compose control words and versions as',
    `// functions. Generated from the headers of libunicorn ${version} by`,
    '// scripts/generate-constants.js; do not edit.',
    '',
    '// Each enum by its C name, its members in header order.',
    'const enums = Object.freeze({',
  ];
  let header = null;
  for (const e of tables.enums) {
    if (e.header !== header) { lines.push(`  // ${e.header}`); header = e.header; }
    lines.push(`  ${e.name}: Object.freeze({`);
    for (const [member, value] of e.members) lines.push(`    ${member}: ${value},`);
    lines.push('  }),');
  }
  lines.push('});', '', '// The numeric #define constants.', 'const defines = Object.freeze({');
  for (const d of tables.defines) lines.push(`  ${d.name}: ${d.value}, // ${d.header}`);
  lines.push('});', '', '// The control words of the uc_ctl_* macros, as ctlRead and ctlWrite take them.', 'const CTL = Object.freeze({');
  for (const w of tables.words) lines.push(`  ${w.name}: ${hex(w.word)}, // ${w.expression}`);
  lines.push('});', '');
  for (const [name, macro] of Object.entries(MACROS)) {
    lines.push(`// ${macro.doc}`, `function ${name}(${macro.params.join(', ')}) {`, `  return ${macro.body};`, '}', '');
  }
  lines.push(
    '// Every constant by its name (enum members first, in header order, then',
    '// the defines), the tables, and the macros.',
    'module.exports = Object.freeze({',
    '  ...Object.assign({}, ...Object.values(enums)),',
    '  ...defines,',
    '  enums,',
    '  CTL,',
    `  ${Object.keys(MACROS).join(', ')},`,
    '});',
    '',
  );
  return lines.join('\n');
}

function renderDts(tables, version) {
  const lines = [
    '// Type declarations for tindral_unicorn/constants: every constant of',
    `// libunicorn's public headers (libunicorn ${version}) by its C name, with its value`,
    '// as a literal type. Generated by scripts/generate-constants.js; do not edit.',
    '//   import constants = require(\'tindral_unicorn/constants\');',
    '//   const { UC_X86_INS_SYSCALL, CTL } = require(\'tindral_unicorn/constants\');',
    '',
    'declare namespace constants {',
  ];
  for (const e of tables.enums) {
    lines.push(`  /** The members of enum ${e.name} (${e.header}). */`, `  interface ${e.name} {`);
    for (const [member, value] of e.members) lines.push(`    readonly ${member}: ${value};`);
    lines.push('  }');
  }
  lines.push('', '  /** Each enum of the headers by its C name. */', '  const enums: {');
  for (const e of tables.enums) lines.push(`    readonly ${e.name}: ${e.name};`);
  lines.push('  };', '', '  /** The control words of the uc_ctl_* macros of unicorn.h, for ctlRead and ctlWrite. */', '  const CTL: {');
  for (const w of tables.words) lines.push(`    /** ${w.expression} */`, `    readonly ${w.name}: ${w.word};`);
  lines.push('  };', '');
  for (const [name, macro] of Object.entries(MACROS)) {
    lines.push(`  /** ${macro.doc} */`, `  function ${name}(${macro.params.map((p) => `${p}: number`).join(', ')}): number;`);
  }
  lines.push('');
  for (const e of tables.enums) {
    for (const [member] of e.members) lines.push(`  const ${member}: ${e.name}['${member}'];`);
  }
  for (const d of tables.defines) lines.push(`  const ${d.name}: ${d.value};`);
  lines.push('}', '', 'export = constants;', '');
  return lines.join('\n');
}

// The library version the headers declare.
function headerVersion(tables) {
  const value = (name) => tables.defines.find((d) => d.name === name)?.value;
  return `${value('UC_API_MAJOR')}.${value('UC_API_MINOR')}.${value('UC_API_PATCH')}`;
}

function generate(includeDir = DEFAULT_INCLUDE) {
  const tables = readHeaders(includeDir);
  const version = headerVersion(tables);
  return { tables, js: renderJs(tables, version), dts: renderDts(tables, version) };
}

module.exports = { generate, readHeaders, HEADERS, DEFAULT_INCLUDE };

if (require.main === module) {
  const includeDir = process.argv[2] || DEFAULT_INCLUDE;
  const root = path.join(__dirname, '..');
  const { js, dts, tables } = generate(includeDir);
  fs.writeFileSync(path.join(root, 'constants.js'), js);
  fs.writeFileSync(path.join(root, 'constants.d.ts'), dts);
  const members = tables.enums.reduce((n, e) => n + e.members.length, 0);
  console.log(`constants.js, constants.d.ts: ${tables.enums.length} enums (${members} members), ` +
    `${tables.defines.length} defines, ${tables.words.length} control words`);
}
