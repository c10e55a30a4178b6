'use strict';

// The TypeScript declarations of the module (index.d.ts), checked with the
// TypeScript compiler in one program over test/types: usage.ts and usage.js
// must compile cleanly under strict settings, and every statement marked
// `// @ts-expect-error TSnnnn` (errors.ts, and the misuse in usage.js) must
// fail with exactly that error code. The declared exports, class members and
// constant values are then compared with the running module, and the usage
// example is run against it.
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const ts = require('typescript');
const unicorn = require('..');

const root = path.join(__dirname, '..');
const typesDir = path.join(__dirname, 'types');
const configPath = path.join(typesDir, 'tsconfig.json');
const declarationPath = path.join(root, 'index.d.ts');

const MARKER = /\/\/ @ts-expect-error(?:\s+TS(\d+))?/;

let program;
let checker;
let rootFiles;

// Reads a checked file with its `@ts-expect-error` directives disarmed (same
// length, so positions stay), so that the errors they expect are reported.
function createHost(options) {
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (fileName, languageVersion, onError, shouldCreate) => {
    if (!rootFiles.has(path.resolve(fileName))) {
      return getSourceFile(fileName, languageVersion, onError, shouldCreate);
    }
    const text = fs.readFileSync(fileName, 'utf8').replaceAll('@ts-expect-error', '#ts-expect-error');
    return ts.createSourceFile(fileName, text, languageVersion, true);
  };
  return host;
}

// Line (1-based) of each expected error, with its code, by marker.
function expectedErrors(fileName) {
  const expected = new Map();
  fs.readFileSync(fileName, 'utf8')
    .split('\n')
    .forEach((line, index) => {
      const match = MARKER.exec(line);
      if (!match) return;
      assert.ok(match[1], `${path.basename(fileName)}:${index + 1}: the marker names no error code`);
      expected.set(index + 2, Number(match[1]));
    });
  return expected;
}

const format = (diagnostics) =>
  ts.formatDiagnostics(diagnostics, {
    getCanonicalFileName: (name) => name,
    getCurrentDirectory: () => root,
    getNewLine: () => '\n',
  });

before(
  () => {
    const parsed = ts.getParsedCommandLineOfConfigFile(configPath, {}, {
      ...ts.sys,
      onUnRecoverableConfigFileDiagnostic: (diagnostic) => assert.fail(format([diagnostic])),
    });
    assert.deepEqual(parsed.errors, []);
    rootFiles = new Set(parsed.fileNames.map((name) => path.resolve(name)));
    program = ts.createProgram({
      rootNames: parsed.fileNames,
      options: parsed.options,
      host: createHost(parsed.options),
    });
    checker = program.getTypeChecker();
  },
  { timeout: 60000 },
);

test('the package points TypeScript at index.d.ts', { timeout: 10000 }, () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(pkg.types, 'index.d.ts');
  assert.ok(pkg.files.includes('index.d.ts'), 'index.d.ts is published');
  for (const file of rootFiles) {
    const resolved = ts.resolveModuleName('tindral_unicorn', file, program.getCompilerOptions(), ts.sys);
    assert.equal(resolved.resolvedModule && path.resolve(resolved.resolvedModule.resolvedFileName), declarationPath);
  }
});

test('usage compiles cleanly and each marked misuse fails with its error code', { timeout: 60000 }, () => {
  const diagnostics = ts.getPreEmitDiagnostics(program);
  const problems = [];
  const stray = diagnostics.filter((d) => !d.file || !rootFiles.has(path.resolve(d.file.fileName)));
  if (stray.length > 0) problems.push(`outside the checked files:\n${format(stray)}`);

  let markers = 0;
  for (const fileName of rootFiles) {
    const name = path.basename(fileName);
    const expected = expectedErrors(fileName);
    markers += expected.size;
    const found = new Map();
    for (const d of diagnostics) {
      if (!d.file || path.resolve(d.file.fileName) !== fileName) continue;
      const line = d.file.getLineAndCharacterOfPosition(d.start).line + 1;
      if (!expected.has(line)) problems.push(`unexpected error:\n${format([d])}`);
      if (!found.has(line)) found.set(line, []);
      found.get(line).push(d);
    }
    for (const [line, code] of expected) {
      const atLine = found.get(line) || [];
      if (!atLine.some((d) => d.code === code)) {
        const got = atLine.length === 0 ? 'no error' : format(atLine);
        problems.push(`${name}:${line}: expected TS${code}, got ${got}`);
      }
    }
  }
  assert.deepEqual(problems, []);
  assert.ok(markers >= 20, `only ${markers} marked misuses`);
});

// The module's declared value exports, in the order of their declarations.
function declaredExports() {
  const moduleSymbol = checker.getSymbolAtLocation(program.getSourceFile(declarationPath));
  return checker
    .getExportsOfModule(moduleSymbol)
    .filter((symbol) => symbol.flags & ts.SymbolFlags.Value)
    .sort((a, b) => a.valueDeclaration.pos - b.valueDeclaration.pos);
}

const isReadonly = (symbol) =>
  symbol.declarations.every((d) => ts.getCombinedModifierFlags(d) & ts.ModifierFlags.Readonly);
const isPrivate = (symbol) =>
  symbol.declarations.some((d) => ts.getCombinedModifierFlags(d) & ts.ModifierFlags.Private);

test('the declared exports are the module\'s, in order', { timeout: 10000 }, () => {
  const exports = declaredExports();
  assert.deepEqual(exports.map((symbol) => symbol.name), Object.keys(unicorn));
  for (const symbol of exports) {
    const runtime = unicorn[symbol.name];
    if (typeof runtime === 'function') {
      assert.ok(symbol.flags & (ts.SymbolFlags.Class | ts.SymbolFlags.Function), `${symbol.name} is callable`);
    } else {
      assert.ok(symbol.flags & ts.SymbolFlags.Variable, `${symbol.name} is a constant`);
    }
  }
});

test('the declared constants carry the module\'s keys, in order, as read-only literals', { timeout: 10000 }, () => {
  const sourceFile = program.getSourceFile(declarationPath);
  const constants = declaredExports().filter((symbol) => typeof unicorn[symbol.name] === 'object');
  assert.equal(constants.length, 11);
  for (const symbol of constants) {
    const properties = checker.getPropertiesOfType(checker.getTypeOfSymbolAtLocation(symbol, sourceFile));
    const declared = properties.map((property) => {
      const type = checker.getTypeOfSymbolAtLocation(property, sourceFile);
      assert.ok(type.isNumberLiteral(), `${symbol.name}.${property.name} is a numeric literal`);
      assert.ok(isReadonly(property), `${symbol.name}.${property.name} is read-only`);
      return [property.name, type.value];
    });
    assert.deepEqual(declared, Object.entries(unicorn[symbol.name]), symbol.name);
  }
});

test('the declared classes have the prototype members of the module\'s, in order', { timeout: 10000 }, () => {
  const classes = declaredExports().filter((symbol) => symbol.flags & ts.SymbolFlags.Class);
  assert.deepEqual(classes.map((symbol) => symbol.name), ['Unicorn', 'UnicornContext']);
  for (const symbol of classes) {
    const members = checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol)).filter((m) => !isPrivate(m));
    const prototype = unicorn[symbol.name].prototype;
    const runtime = Object.getOwnPropertyNames(prototype).filter((name) => name !== 'constructor');
    assert.deepEqual(members.map((member) => member.name), runtime, symbol.name);
    for (const member of members) {
      const descriptor = Object.getOwnPropertyDescriptor(prototype, member.name);
      if (descriptor.get) {
        assert.ok(!descriptor.set && isReadonly(member), `${symbol.name}.${member.name} is a read-only accessor`);
      } else {
        assert.equal(typeof descriptor.value, 'function');
        assert.ok(member.flags & ts.SymbolFlags.Method, `${symbol.name}.${member.name} is a method`);
      }
    }
  }
});

test('the usage example runs against the module', { timeout: 60000 }, async (t) => {
  // The compiled example loads the module by its package name.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tindral-unicorn-types-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tindral_unicorn'), 'dir');
  const compilerOptions = { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: true };
  for (const name of ['usage.ts', 'usage.js']) {
    const source = fs.readFileSync(path.join(typesDir, name), 'utf8');
    const { outputText } = ts.transpileModule(source, { compilerOptions, fileName: name });
    fs.writeFileSync(path.join(dir, name.replace('.', '-') + '.js'), outputText);
  }
  const script =
    "require('./usage-ts.js');" +
    "const { run } = require('./usage-js.js');" +
    'const rax = run(Buffer.from([0x48, 0xc7, 0xc0, 0x2a, 0, 0, 0]));' +
    "process.on('exit', () => process.stdout.write('\\nrax=' + rax + '\\n'));";
  const { error, stdout, stderr } = await new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { cwd: dir, timeout: 30000, killSignal: 'SIGKILL' }, (err, out, errOut) =>
      resolve({ error: err, stdout: out, stderr: errOut }),
    );
  });
  assert.equal(error, null, stderr);
  assert.match(stdout, /^libunicorn \d+\.\d+ \(\d+\)$/m);
  assert.match(stdout, /\nrax=42\n$/);
  // The example's last asynchronous run executes one instruction, mov rax, 42.
  assert.match(stdout, /^42n$/m);
});
