'use strict';

// The `tindral_unicorn/constants` subpath against the installed headers of
// libunicorn: the committed tables are what scripts/generate-constants.js
// makes of the headers today, every value is what the C compiler makes of
// its name, the declarations carry the same names and values, and the
// package entry's constant objects agree with them. Skipped, with a
// message, where the headers (or the compiler) are missing.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { generate, DEFAULT_INCLUDE, HEADERS } = require('../scripts/generate-constants');

const ROOT = path.join(__dirname, '..');
const constants = require('../constants');

const headersMissing = HEADERS.some((header) => !fs.existsSync(path.join(DEFAULT_INCLUDE, header)));
const NO_HEADERS = `the libunicorn headers are not installed in ${DEFAULT_INCLUDE} (libunicorn-dev): nothing to compare with`;

// The compiler and its program run without the sanitizer runtimes that
// scripts/sanitize.sh preloads into every process (the linker's own leaks
// would fail them).
const plainEnv = Object.fromEntries(Object.entries(process.env).filter(([name]) => name !== 'LD_PRELOAD'));

function findCompiler() {
  for (const cc of ['cc', 'gcc', 'clang']) {
    try {
      execFileSync(cc, ['--version'], { stdio: 'ignore', env: plainEnv });
      return cc;
    } catch {
      // not there: try the next one
    }
  }
  return null;
}

describe('the committed tables are the headers\' constants', () => {
  it('constants.js and constants.d.ts are what the generator makes of the installed headers', (t) => {
    if (headersMissing) return t.skip(NO_HEADERS);
    const { js, dts } = generate();
    const hint = 'the headers changed: run `node scripts/generate-constants.js` and commit the result';
    assert.equal(fs.readFileSync(path.join(ROOT, 'constants.js'), 'utf8'), js, hint);
    assert.equal(fs.readFileSync(path.join(ROOT, 'constants.d.ts'), 'utf8'), dts, hint);
    return undefined;
  });

  it('every value is the C compiler\'s, the macros included', { timeout: 120000 }, (t) => {
    if (headersMissing) return t.skip(NO_HEADERS);
    const cc = findCompiler();
    if (cc === null) return t.skip('no C compiler (cc, gcc, clang) to evaluate the headers with');
    const { tables } = generate();
    const names = [...tables.enums.flatMap((e) => e.members.map(([name]) => name)), ...tables.defines.map((d) => d.name)];
    // Arguments for the function-like macros, including ones with the top bits set.
    const macroCases = [
      ['UC_MAKE_VERSION', [2, 0]], ['UC_MAKE_VERSION', [1, 255]],
      ['UC_CTL', [6, 2, 1]], ['UC_CTL', [8, 2, 3]], ['UC_CTL', [0xffff, 15, 3]],
      ['UC_CTL_NONE', [10, 0]], ['UC_CTL_READ', [3, 1]], ['UC_CTL_WRITE', [9, 2]], ['UC_CTL_READ_WRITE', [8, 2]],
    ];
    const lines = [
      '#include <unicorn/unicorn.h>',
      '#include <stdio.h>',
      'int main(void) {',
      ...names.map((name) => `  printf("${name} %lld\\n", (long long)(${name}));`),
      ...tables.words.map((w) => `  printf("CTL.${w.name} %lld\\n", (long long)(uint32_t)(${w.expression}));`),
      ...macroCases.map(([macro, args], i) => `  printf("${macro}#${i} %lld\\n", (long long)(uint32_t)(${macro}(${args.join(', ')})));`),
      '  return 0;',
      '}',
    ];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tindral-constants-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'values.c'), lines.join('\n'));
    execFileSync(cc, ['-w', '-o', path.join(dir, 'values'), path.join(dir, 'values.c')],
      { stdio: ['ignore', 'ignore', 'inherit'], env: plainEnv });
    const printed = execFileSync(path.join(dir, 'values'), { encoding: 'utf8', maxBuffer: 1 << 24, env: plainEnv });
    const fromC = Object.fromEntries(printed.trim().split('\n').map((line) => {
      const [name, value] = line.split(' ');
      return [name, Number(value)];
    }));

    const wrong = [];
    for (const name of names) if (constants[name] !== fromC[name]) wrong.push([name, constants[name], fromC[name]]);
    for (const w of tables.words) if (constants.CTL[w.name] !== fromC[`CTL.${w.name}`]) wrong.push([`CTL.${w.name}`, constants.CTL[w.name]]);
    macroCases.forEach(([macro, args], i) => {
      const value = constants[macro](...args);
      if (value !== fromC[`${macro}#${i}`]) wrong.push([`${macro}(${args})`, value, fromC[`${macro}#${i}`]]);
    });
    assert.deepEqual(wrong, []);
    assert.equal(names.length, tables.enums.reduce((n, e) => n + e.members.length, 0) + tables.defines.length);
    return undefined;
  });
});

describe('the subpath module', () => {
  it('names every enum member and define once, and groups the enums by their C names', () => {
    const { enums, CTL } = constants;
    assert.ok(Object.isFrozen(constants) && Object.isFrozen(enums) && Object.isFrozen(CTL));
    const flat = Object.entries(constants).filter(([, value]) => typeof value === 'number');
    const members = Object.values(enums).flatMap((members) => Object.entries(members));
    assert.equal(new Set(members.map(([name]) => name)).size, members.length, 'no name in two enums');
    for (const [name, value] of members) assert.equal(constants[name], value, name);
    assert.ok(flat.length > members.length, 'the defines come after the enum members');
    // A sample from every header, and the names the issue asked for.
    const sample = {
      UC_ARCH_TRICORE: 10, UC_MODE_RISCV64: 8, UC_ERR_EXCEPTION: 21, UC_HOOK_EDGE_GENERATED: 1 << 15,
      UC_HOOK_TCG_OPCODE: 1 << 16, UC_QUERY_TIMEOUT: 4, UC_CTL_TB_FLUSH: 10, UC_HOOK_MEM_VALID: 7168,
      UC_X86_INS_SYSCALL: 699, UC_X86_INS_SYSENTER: 700, UC_X86_REG_MSR: 248, UC_CPU_X86_HASWELL: 19,
      UC_ARM_REG_CP_REG: 139, UC_ARM64_REG_CP_REG: 290, UC_ARM64_INS_MRS: 1, UC_MIPS_REG_HI: 129,
      UC_PPC_REG_FPR0: 42, UC_SPARC_REG_PC: 88, UC_M68K_REG_PC: 18, UC_RISCV_REG_PC: 190,
      UC_S390X_REG_PC: 65, UC_TRICORE_REG_PC: 40, UC_API_MAJOR: 2, UC_SECOND_SCALE: 1000000,
    };
    for (const [name, value] of Object.entries(sample)) assert.equal(constants[name], value, name);
    assert.equal(enums.uc_x86_insn.UC_X86_INS_SYSCALL, 699);
    assert.equal(enums.UC_MIPS_REG.UC_MIPS_REG_RA, 33);
    assert.equal(CTL.get_exits, constants.UC_CTL_READ(constants.UC_CTL_UC_EXITS, 2));
    assert.equal(CTL.request_cache, constants.UC_CTL_READ_WRITE(constants.UC_CTL_TB_REQUEST_CACHE, 2));
  });

  it('loads without the native module', () => {
    const output = execFileSync(process.execPath, ['-e', `
      const constants = require(${JSON.stringify(path.join(ROOT, 'constants.js'))});
      const native = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
      console.log(JSON.stringify([constants.UC_ARCH_X86, native]));
    `], { encoding: 'utf8' });
    assert.deepEqual(JSON.parse(output), [4, []]);
  });

  it('agrees with the constant objects of the package entry', () => {
    const unicorn = require('..');
    const prefixes = {
      ARCH: 'UC_ARCH_', MODE: 'UC_MODE_', PROT: 'UC_PROT_', HOOK: 'UC_HOOK_', MEM: 'UC_MEM_', QUERY: 'UC_QUERY_',
      ERR: 'UC_ERR_', X86_REG: 'UC_X86_REG_', ARM_REG: 'UC_ARM_REG_', ARM64_REG: 'UC_ARM64_REG_', MIPS_REG: 'UC_MIPS_REG_',
    };
    const wrong = [];
    for (const [object, prefix] of Object.entries(prefixes)) {
      for (const [key, value] of Object.entries(unicorn[object])) {
        // Keys with the library's prefix are its names; short names are the
        // prefix's names without it, except the entry's own aliases.
        const name = key.startsWith('UC_') ? key : `${prefix}${key}`;
        if (Object.hasOwn(constants, name)) {
          if (constants[name] !== value) wrong.push([`${object}.${key}`, value, constants[name]]);
        } else if (key.startsWith('UC_')) {
          wrong.push([`${object}.${key}`, 'not a constant of the headers']);
        }
      }
    }
    assert.deepEqual(wrong, []);
  });
});

describe('constants.d.ts', () => {
  it('declares every runtime name with its value as a literal type, and the macros as functions', { timeout: 60000 }, () => {
    const ts = require('typescript');
    const file = path.join(ROOT, 'constants.d.ts');
    const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
    const diagnostics = ts.getPreEmitDiagnostics(program);
    assert.deepEqual(diagnostics.map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n')), []);
    const checker = program.getTypeChecker();
    const source = program.getSourceFile(file);
    const moduleSymbol = checker.getSymbolAtLocation(source);
    const declared = new Map(checker.getExportsOfModule(moduleSymbol)
      .filter((symbol) => symbol.flags & ts.SymbolFlags.Value).map((symbol) => [symbol.name, symbol]));
    assert.deepEqual([...declared.keys()].sort(), Object.keys(constants).sort());
    const literal = (symbol) => checker.getTypeOfSymbolAtLocation(symbol, source);
    const wrong = [];
    for (const [name, value] of Object.entries(constants)) {
      const type = literal(declared.get(name));
      if (typeof value === 'number') {
        if (!type.isNumberLiteral() || type.value !== value) wrong.push(name);
      } else if (typeof value === 'function') {
        if (type.getCallSignatures().length !== 1) wrong.push(name);
      } else {
        for (const property of checker.getPropertiesOfType(type)) {
          const inner = checker.getTypeOfSymbolAtLocation(property, source);
          const expected = value[property.name];
          if (typeof expected === 'number') {
            if (!inner.isNumberLiteral() || inner.value !== expected) wrong.push(`${name}.${property.name}`);
          } else {
            const members = checker.getPropertiesOfType(inner).map((m) => [m.name, checker.getTypeOfSymbolAtLocation(m, source).value]);
            assert.deepEqual(members, Object.entries(expected), `${name}.${property.name}`);
          }
        }
        assert.deepEqual(checker.getPropertiesOfType(type).map((p) => p.name), Object.keys(value), name);
      }
    }
    assert.deepEqual(wrong, []);
  });
});
