// Realistic TypeScript use of the whole module surface. It must compile under
// the strict settings of tsconfig.json; the type assertions below also pin the
// declared types down, so that a looser declaration (any, number for a
// literal, a wider callback) fails here as well.
import unicorn = require('tindral_unicorn');
import unicornDefault, {
  Unicorn,
  UnicornContext,
  ARCH,
  MODE,
  PROT,
  HOOK,
  MEM,
  QUERY,
  ERR,
  X86_REG,
  ARM_REG,
  ARM64_REG,
  MIPS_REG,
  version,
  archSupported,
  strerror,
} from 'tindral_unicorn';
import type {
  Address,
  MemoryRegion,
  MemoryRegionRecord,
  RegisterValue,
  StateObject,
  HookHandle,
  VersionInfo,
  DescriptorRegister,
  CachedBlock,
} from 'tindral_unicorn';
import constants = require('tindral_unicorn/constants');

// Compile-time equality of two types.
type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
function expectType<T extends true>(): T | void {}

// The three ways of loading the module name the same objects.
expectType<Equal<typeof unicorn, typeof unicornDefault>>();
expectType<Equal<typeof unicorn.Unicorn, typeof Unicorn>>();

// Constants carry their exact values.
expectType<Equal<typeof ARCH.UC_ARCH_X86, 4>>();
expectType<Equal<typeof ARCH.ARM64, 2>>();
expectType<Equal<typeof MODE.UC_MODE_BIG_ENDIAN, 1073741824>>();
expectType<Equal<typeof MODE.MODE_64, 8>>();
expectType<Equal<typeof PROT.RW, 3>>();
expectType<Equal<typeof HOOK.MEM_ALL, 7168>>();
expectType<Equal<typeof HOOK.UC_HOOK_MEM_INVALID, 1008>>();
expectType<Equal<typeof MEM.UC_MEM_WRITE_PROT, 22>>();
expectType<Equal<typeof QUERY.PAGE_SIZE, 2>>();
expectType<Equal<typeof ERR.UC_ERR_FETCH_UNMAPPED, 8>>();
expectType<Equal<typeof X86_REG.RIP, 41>>();
expectType<Equal<typeof ARM_REG.FP, typeof ARM_REG.R11>>();
expectType<Equal<typeof ARM64_REG.LR, 2>>();
expectType<Equal<typeof MIPS_REG.ZERO, 2>>();

// Results of the free functions.
const libraryVersion: VersionInfo = version();
expectType<Equal<typeof libraryVersion.string, string>>();
console.log(`libunicorn ${libraryVersion.major}.${libraryVersion.minor} (${libraryVersion.combined})`);
const supported: boolean = archSupported(ARCH.X86);
const errorText: string = strerror(ERR.UC_ERR_READ_UNMAPPED);
console.log(supported, errorText);

// Method signatures.
expectType<Equal<ReturnType<Unicorn['memRead']>, Buffer>>();
expectType<Equal<ReturnType<Unicorn['memRegions']>, MemoryRegion[]>>();
expectType<Equal<ReturnType<Unicorn['regRead']>, number | bigint | Buffer>>();
expectType<Equal<ReturnType<Unicorn['emuStartAsync']>, Promise<void>>>();
expectType<Equal<ReturnType<Unicorn['contextSave']>, UnicornContext>>();
expectType<Equal<ReturnType<Unicorn['stateSave']>, StateObject>>();
expectType<Equal<Unicorn['handle'], bigint>>();
expectType<Equal<MemoryRegion['begin'], bigint>>();
expectType<Equal<MemoryRegionRecord['data'], Buffer>>();

/** Formats a register value of any width. */
function describeRegister(value: RegisterValue): string {
  if (typeof value === 'number') return `0x${value.toString(16)} (Number)`;
  if (typeof value === 'bigint') return `0x${value.toString(16)} (BigInt)`;
  return `${value.toString('hex')} (${value.length}-byte Buffer)`;
}

const CODE = 0x1000;
const STACK = 0x200000n;

function buildEngine(): Unicorn {
  const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
  uc.memMap(CODE, 0x1000, PROT.ALL);
  uc.memMap(STACK, 0x10000n, PROT.READ | PROT.WRITE);
  uc.memWrite(
    CODE,
    Buffer.from([
      0x48, 0xc7, 0xc0, 0x2a, 0x00, 0x00, 0x00, // mov rax, 42
      0x48, 0xff, 0xc0, // inc rax
      0xcd, 0x80, // int 0x80
    ]),
  );
  uc.memWrite(STACK, new Uint32Array([1, 2, 3, 4]));
  uc.regWrite(X86_REG.RSP, STACK + 0x8000n);
  uc.regWrite(X86_REG.EAX, 0);
  uc.regWrite(X86_REG.XMM0, Buffer.alloc(16, 0xff));
  return uc;
}

const uc = buildEngine();
console.log(uc.arch, uc.mode, uc.handle.toString(16), uc.pageSize);
const reason: unicorn.StopReason | null = uc.stopReason;
uc.mmioMap(0x20000, 0x1000, (offset: number, size: number) => offset + size, null);
uc.hookAdd(HOOK.CODE, (address: bigint) => { if (address === 0x1000n) uc.emuStop(); }, { begin: 0x1000, end: 0x1000, hold: true });
uc.hookAdd(HOOK.INSN, (port: number, size: number) => port + size, { instruction: 218 });
uc.hookAdd(HOOK.INSN_INVALID, () => true);
if (reason !== null && reason.kind === 'breakpoint') console.log(reason.address.toString(16));
if (reason !== null && reason.kind === 'fault') console.log(reason.error);

// Memory.
const shared = Buffer.alloc(0x1000);
uc.memMapPtr(0x10000, shared, PROT.RW);
uc.memProtect(0x10000, 0x1000, PROT.READ);
const bytes: Buffer = uc.memRead(CODE, 12);
console.log(bytes.toString('hex'));
// Into the caller's memory: the target comes back with its own type.
const wordTarget = new Uint32Array(2);
const words = uc.memRead(CODE, 8, wordTarget);
expectType<Equal<typeof words, typeof wordTarget>>();
const page: Buffer = uc.memRead(CODE, 12, Buffer.alloc(16));
const view: DataView = uc.memRead(CODE, 4, new DataView(new ArrayBuffer(8), 4));
console.log(words[0], page.subarray(0, 12).equals(bytes), view.getUint32(0, true));
// @ts-expect-error TS2740: a read into a Uint16Array gives that Uint16Array, not a Buffer
const notBuffer: Buffer = uc.memRead(CODE, 4, new Uint16Array(2));
console.log(notBuffer.length);
uc.memWrite(CODE + 0x800, new DataView(new ArrayBuffer(4)));
for (const region of uc.memRegions()) {
  const length: bigint = region.end - region.begin + 1n;
  console.log(region.begin, length, (region.perms & PROT.EXEC) !== 0);
}
uc.memUnmap(0x10000, 0x1000n);

// Registers, one at a time and in batches.
const rax = uc.regRead(X86_REG.RAX);
console.log(describeRegister(rax));
if (typeof rax === 'bigint') uc.regWrite(X86_REG.RAX, rax + 1n);
const [rip, eflags, xmm0] = uc.regReadBatch([X86_REG.RIP, X86_REG.EFLAGS, X86_REG.XMM0]);
console.log(describeRegister(rip), describeRegister(eflags), Buffer.isBuffer(xmm0));
const generalIds: number[] = [X86_REG.RBX, X86_REG.RCX];
const general: RegisterValue[] = uc.regReadBatch(generalIds);
console.log(general.map(describeRegister));
uc.regWriteBatch([X86_REG.RBX, X86_REG.ECX, X86_REG.XMM1], [0x1234n, -1, Buffer.alloc(16)]);
uc.regWriteBatch(generalIds, general);
// Identifiers in an integer typed array, values as 64-bit words: both copied at the call.
const argumentIds = new Int32Array([X86_REG.RDI, X86_REG.RSI, X86_REG.RDX]);
const argumentValues = new BigUint64Array([1n, 0x2000n, 16n]);
uc.regWriteBatch(argumentIds, argumentValues);
uc.regWriteBatch(generalIds, new BigInt64Array([-1n, 2n]));
uc.regWriteBatch(new Uint8Array([X86_REG.RAX]), [rax]);
const fromTyped: RegisterValue[] = uc.regReadBatch(argumentIds);
console.log(fromTyped.map(describeRegister), uc.regReadBatch(Buffer.from([X86_REG.RAX])).length);
try {
  // @ts-expect-error TS2345: values of a batch as a typed array are 64-bit words only
  uc.regWriteBatch(argumentIds, new Float64Array([1, 2, 3]));
} catch (error) {
  if (error instanceof TypeError) console.log(error.message); // Expected 2 arguments: array of regIds, array of values
}

// Hooks: each callback's parameters are inferred from the hook type.
const handles: HookHandle[] = [];
handles.push(
  uc.hookAdd(HOOK.CODE, (address, size, sequence) => {
    const next: bigint = address + BigInt(size);
    console.log(`#${sequence}: ${address} → ${next}`);
  }),
  uc.hookAdd(HOOK.BLOCK, (address, size) => console.log('block', address, size), CODE, CODE + 0xfff),
  uc.hookAdd(HOOK.MEM_ALL, (type, address, size, value) => {
    const kind = type === MEM.UC_MEM_WRITE ? 'write' : 'read';
    console.log(kind, address, size, value & 0xffn);
  }),
  // `|` yields a plain number: the callback then names its parameters' types.
  uc.hookAdd(HOOK.MEM_WRITE | HOOK.MEM_READ, (type: number, address: bigint, size: number, value: bigint) =>
    console.log(type, address, size, value),
  ),
  uc.hookAdd(HOOK.UC_HOOK_MEM_READ_AFTER, (type, address, size, value) => console.log(type, address, size, value)),
  uc.hookAdd(HOOK.UC_HOOK_MEM_UNMAPPED, (type, address, size, value) => {
    if (type === MEM.UC_MEM_WRITE_UNMAPPED) console.log('mapped on the fly', address, size, value);
  }),
  // A trailing sequence number: that of the access's instruction, where a code hook saw it.
  uc.hookAdd(HOOK.MEM_WRITE, (type, address, size, value, sequence) => {
    const instruction: bigint | undefined = sequence;
    console.log(type, address, size, value, instruction ?? 'before any code event');
  }),
  uc.hookAdd(HOOK.UC_HOOK_MEM_INVALID, (type, address, size, value, sequence) => {
    console.log('fault', type, address, size, value, sequence);
    return false; // the fault ends the run
  }, { hold: true }),
  uc.hookAdd(HOOK.INTR, (intno) => {
    if (intno === 0x80) uc.regWrite(X86_REG.EAX, uc.pageSize);
    else uc.emuStop();
  }),
  uc.hookAdd(HOOK.INSN, () => console.log('syscall'), 1n, 0n, 699),
  uc.hookAdd(HOOK.INSN, () => console.log('sysenter'), undefined, undefined, 700),
);

// @ts-expect-error TS2769: a memory event's sequence number may be undefined, or absent
uc.hookAdd(HOOK.MEM_READ, (type: number, address: bigint, size: number, value: bigint, sequence: bigint) => sequence);
expectType<Equal<Parameters<unicorn.MemoryHookCallback>[4], bigint | undefined>>();

// A hook type known only at run time takes any callback form.
const dynamicType: number = Math.random() < 2 ? HOOK.CODE : HOOK.BLOCK;
handles.push(uc.hookAdd(dynamicType, (address: bigint, size: number) => console.log(address, size)));

// A trace ring in shared memory, read with Atomics.
const SLOT_SIZE = 32;
const SLOT_COUNT = 256;
const ring = new SharedArrayBuffer(64 + SLOT_SIZE * SLOT_COUNT);
const watched: Address[] = [CODE + 7, 0x100an];
const traceHandle = uc.hookAddSAB(HOOK.CODE, ring, SLOT_SIZE, SLOT_COUNT, watched, (address, size, sequence) =>
  console.log('watched', address, size, sequence),
);
uc.hookDel(uc.hookAddSAB(HOOK.UC_HOOK_CODE, new Int32Array(ring), SLOT_SIZE, SLOT_COUNT, [], null, CODE, BigInt(CODE) + 0xfffn));

// Edge coverage into a shared map, of a range, removed again.
const edges = new SharedArrayBuffer(1 << 16);
const coverageHandle: unicorn.HookHandle = uc.hookAddCoverage(edges);
uc.hookDel(uc.hookAddCoverage(new Uint8Array(edges, 0, 256), { begin: CODE, end: 0x1fffn }));
console.log(new Uint8Array(edges).some((hits) => hits !== 0), coverageHandle);

function drainRing(buffer: SharedArrayBuffer): Array<{ sequence: bigint; address: bigint; size: number }> {
  const header = new Int32Array(buffer, 0, 16);
  const view = new DataView(buffer);
  const records: Array<{ sequence: bigint; address: bigint; size: number }> = [];
  const head = Atomics.load(header, 4);
  let tail = Atomics.load(header, 6);
  while (tail !== head) {
    const slot = 64 + tail * SLOT_SIZE;
    records.push({
      sequence: view.getBigUint64(slot, true),
      address: view.getBigUint64(slot + 8, true),
      size: view.getUint32(slot + 16, true),
    });
    tail = (tail + 1) % SLOT_COUNT;
  }
  Atomics.store(header, 6, tail);
  return records;
}

// Breakpoints, runs and errors.
uc.breakpointAdd(CODE + 7);
uc.breakpointAdd(BigInt(CODE + 10));
try {
  uc.emuStart(CODE, CODE + 12);
  uc.emuStart(CODE, BigInt(CODE) + 12n, 1_000_000, 100);
  uc.emuStart(CODE, CODE + 12, 5_000_000n);
} catch (error) {
  if (error instanceof Error) console.error(error.message);
}
uc.breakpointDel(CODE + 7);
uc.breakpointDel(0x100an);
console.log(drainRing(ring));
uc.hookDel(traceHandle);
for (const handle of handles) uc.hookDel(handle);
uc.hookDel(BigInt(handles.length));

// Contexts and snapshots.
const context = uc.contextSave();
const contextBytes: number = context.size;
uc.regWrite(X86_REG.RAX, 0n);
uc.contextRestore(context);
context.free();
console.log(contextBytes, new UnicornContext().size);

const snapshot: StateObject = uc.stateSave();
for (const record of snapshot.memory ?? []) {
  console.log(record.address, record.size, record.perms, record.data.length, record.error ?? 'readable');
}
uc.stateRestore(snapshot);
uc.stateRestore({
  context: snapshot.context,
  memory: [{ address: 0x1000n, size: 0x1000, perms: PROT.ALL, data: new Uint8Array(0x1000) }, null],
});
uc.stateRestore({});
uc.stateRestore({ context: null, memory: [{ address: 0x2000, size: 0x1000n, perms: PROT.RW }] });
const [firstRecord] = snapshot.memory ?? [];
if (firstRecord) firstRecord.address = 0x3000n;

// Engine properties and control words.
const pageSize: number = uc.query(QUERY.PAGE_SIZE);
const UC_CTL_READ_PAGE_SIZE = 0x84000001;
console.log(pageSize === uc.ctlRead(UC_CTL_READ_PAGE_SIZE), uc.ctlRead(UC_CTL_READ_PAGE_SIZE | 0));
uc.ctlWrite(0x4000000a, 0);

// Exits, the time limit and the translation cache, with the words of the
// constants subpath.
const { CTL } = constants;
uc.memMap(CODE, 0x1000, PROT.ALL); // the last stateRestore left nothing mapped
uc.memWrite(CODE, Buffer.from([0xf4])); // hlt
uc.ctlWrite(CTL.exits_enable, 1);
uc.ctlWrite(CTL.set_exits, [CODE + 7, 0x100an]);
const exits: bigint[] = uc.ctlRead(CTL.get_exits);
const exitCount: number = uc.ctlRead(CTL.get_exits_cnt);
const timeLimit: bigint = uc.ctlRead(CTL.get_timeout);
const block: CachedBlock = uc.ctlRead(CTL.request_cache, CODE);
uc.ctlWrite(CTL.remove_cache, CODE, CODE + 0x1000);
uc.ctlWrite(CTL.exits_disable, 0);
console.log(exits, exitCount, timeLimit, block.pc, block.icount, block.size);
expectType<Equal<typeof CTL.get_exits, 2281701382>>();
expectType<Equal<typeof constants.UC_X86_INS_SYSCALL, 699>>();
expectType<Equal<typeof constants.enums.uc_arch.UC_ARCH_TRICORE, 10>>();
const word: number = constants.UC_CTL_READ(constants.UC_CTL_UC_MODE, 1);
console.log(word === uc.ctlRead(word) ? 'mode word' : 'other');

// Record registers: descriptor tables, MSRs (their id as the selector).
const gdtr = uc.regRead(X86_REG.GDTR);
if (typeof gdtr === 'object' && !Buffer.isBuffer(gdtr)) {
  const table: DescriptorRegister = gdtr;
  console.log(table.base, table.limit);
}
uc.regWrite(X86_REG.GDTR, { base: 0x3000n, limit: 0x27 });
uc.regWrite(X86_REG.LDTR, Buffer.alloc(24));
const lstar: bigint = uc.regRead(X86_REG.MSR, 0xc0000082);
uc.regWrite(X86_REG.MSR, lstar + 1n, 0xc0000082);
const withMsr = uc.regReadBatch([X86_REG.RAX, X86_REG.MSR], [undefined, 0x176]);
uc.regWriteBatch([X86_REG.MSR, X86_REG.IDTR], [0n, { base: 0, limit: 0xfff }], [0x176, null]);
console.log(withMsr.length);

// A context's own registers, architecture and mode.
const saved = uc.contextSave();
saved.regWrite(X86_REG.RAX, 7n);
saved.regWrite(X86_REG.MSR, 1n, 0x176);
const savedRax: RegisterValue = saved.regRead(X86_REG.RAX);
const savedArch: number | undefined = saved.arch;
console.log(savedRax, savedArch, saved.mode, saved.regRead(X86_REG.MSR, 0x176));
uc.contextSave(saved);
saved.free();
uc.close();

// An asynchronous run, stopped from a hook.
async function runAsync(): Promise<bigint> {
  const engine = buildEngine();
  let executed = 0;
  engine.hookAdd(HOOK.CODE, () => {
    executed += 1;
    if (executed > 1000) engine.emuStop();
  });
  engine.hookAdd(HOOK.INTR, () => engine.emuStop());
  try {
    await engine.emuStartAsync(CODE, CODE + 12);
    await engine.emuStartAsync(BigInt(CODE), CODE + 12, 0, 1);
    const [result] = engine.regReadBatch([X86_REG.RAX]);
    return typeof result === 'bigint' ? result : 0n;
  } finally {
    engine.close();
  }
}

// Other architectures.
const arm = new unicorn.Unicorn(unicorn.ARCH.ARM, unicorn.MODE.UC_MODE_THUMB);
arm.regWrite(ARM_REG.R0, 1);
const arm64 = new unicornDefault.Unicorn(ARCH.ARM64, MODE.UC_MODE_ARM);
arm64.regWrite(ARM64_REG.X0, 1n);
const tpidr = { op0: 3, op1: 3, crn: 13, crm: 0, op2: 2 };
arm64.regWrite(constants.UC_ARM64_REG_CP_REG, 0x1000n, tpidr);
const tpidrValue: bigint = arm64.regRead(constants.UC_ARM64_REG_CP_REG, tpidr);
arm.regWrite(constants.UC_ARM_REG_CP_REG, 1, { cp: 15, crn: 13, crm: 0, opc1: 0, opc2: 2 });
console.log(tpidrValue);
const mips = new Unicorn(ARCH.MIPS, MODE.UC_MODE_MIPS32 | MODE.BIG_ENDIAN);
mips.regWrite(MIPS_REG.SP, 0x7fff0000);
for (const engine of [arm, arm64, mips]) engine.close();

void runAsync().then((value) => console.log(value));
