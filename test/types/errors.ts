// Wrong uses of the module, each of which the compiler must reject. Every
// marked line is followed by one statement that fails with the error code
// named in the marker; the file compiles only if each of them is an error.
import { Unicorn, UnicornContext, ARCH, MODE, PROT, HOOK, X86_REG, version, archSupported, strerror } from 'tindral_unicorn';
import unicorn = require('tindral_unicorn');
import constants = require('tindral_unicorn/constants');

const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
const ring = new SharedArrayBuffer(64 + 8 * 32);

// Construction
// @ts-expect-error TS2554: arch and mode are required
new Unicorn();
// @ts-expect-error TS2554: mode is required
new Unicorn(ARCH.X86);
// @ts-expect-error TS2345: arch is a Number, not a BigInt
new Unicorn(4n, 8);
// @ts-expect-error TS2348: a class, not a function
unicorn.Unicorn(4, 8);
// @ts-expect-error TS2554: a context is made empty, without arguments
new UnicornContext(1);

// Constants are read-only and exact
// @ts-expect-error TS2540: constants are read-only
HOOK.CODE = 8;
// @ts-expect-error TS2540: register identifiers are read-only
X86_REG.RAX = 0;
// @ts-expect-error TS2322: UC_ARCH_X86 is 4
const wrongArch: 5 = ARCH.UC_ARCH_X86;
// @ts-expect-error TS2339: the invalid-memory kinds have no short names
HOOK.MEM_INVALID;

// Getters are read-only and typed
// @ts-expect-error TS2540: no setter
uc.arch = ARCH.ARM;
// @ts-expect-error TS2322: the handle is a BigInt
const handleNumber: number = uc.handle;
// @ts-expect-error TS2540: a context's size is read-only
uc.contextSave().size = 0;

// Memory
// @ts-expect-error TS2345: a string is no address
uc.memMap('0x1000', 0x1000, PROT.ALL);
// @ts-expect-error TS2345: a string is no size
uc.memRead(0x1000, '16');
// @ts-expect-error TS2554: perms are required
uc.memMap(0x1000, 0x1000);
// @ts-expect-error TS2345: data must be bytes, not a string
uc.memWrite(0x1000, 'text');
// @ts-expect-error TS2345: an ArrayBuffer is no view of bytes
uc.memWrite(0x1000, new ArrayBuffer(8));
// @ts-expect-error TS2345: memory mapped in place must be bytes
uc.memMapPtr(0x1000, [0, 1, 2], PROT.ALL);
// @ts-expect-error TS2322: memRead gives a Buffer
const readText: string = uc.memRead(0x1000, 4);
// @ts-expect-error TS2322: region bounds are BigInts
const regionBegin: number = uc.memRegions()[0]!.begin;

// Registers
// @ts-expect-error TS2322: regRead's result must be narrowed before use as a Number
const eax: number = uc.regRead(X86_REG.EAX);
// @ts-expect-error TS2365: no arithmetic on an unnarrowed register value
uc.regRead(X86_REG.RAX) + 1n;
// @ts-expect-error TS2345: a register value is no string
uc.regWrite(X86_REG.RAX, '1');
// @ts-expect-error TS2345: register identifiers are Numbers
uc.regRead('rax');
// @ts-expect-error TS2345: one value per identifier
uc.regWriteBatch([X86_REG.RAX, X86_REG.RBX], [1n]);
// @ts-expect-error TS2493: one identifier gives one value
uc.regReadBatch([X86_REG.RAX])[1];
// @ts-expect-error TS2322: batch values are register inputs
uc.regWriteBatch([X86_REG.RAX], ['1']);

// Runs
// @ts-expect-error TS2554: begin and until are required
uc.emuStart(0x1000);
// @ts-expect-error TS2345: a string is no address
uc.emuStart('0x1000', 0x2000);
// @ts-expect-error TS2345: the instruction count is a Number
uc.emuStart(0x1000, 0x2000, 0, 5n);
// @ts-expect-error TS2322: an asynchronous run resolves with nothing
const runResult: Promise<number> = uc.emuStartAsync(0x1000, 0x2000);

// Hooks: each callback must have the form of its hook type
// @ts-expect-error TS2769: a code hook's address is a BigInt
uc.hookAdd(HOOK.CODE, (address: number) => address);
// @ts-expect-error TS2769: a code hook's sequence number is a BigInt
uc.hookAdd(HOOK.CODE, (address: bigint, size: number, sequence: number) => sequence);
// @ts-expect-error TS2769: a block hook passes no sequence number
uc.hookAdd(HOOK.BLOCK, (address: bigint, size: number, sequence: bigint) => sequence);
// @ts-expect-error TS2769: a memory hook's address is a BigInt
uc.hookAdd(HOOK.MEM_WRITE, (type: number, address: number) => address);
// @ts-expect-error TS2769: an invalid-memory hook's value is a BigInt
uc.hookAdd(HOOK.UC_HOOK_MEM_INVALID, (type: number, address: bigint, size: number, value: number) => value);
// @ts-expect-error TS2769: an interrupt number is a Number
uc.hookAdd(HOOK.INTR, (intno: bigint) => intno);
// @ts-expect-error TS2769: an instruction hook needs the instruction
uc.hookAdd(HOOK.INSN, () => undefined);
// @ts-expect-error TS2769: an instruction hook's callback takes no arguments
uc.hookAdd(HOOK.INSN, (address: bigint) => address, 1, 0, 699);
// @ts-expect-error TS2769: no callback form serves hook type 0
uc.hookAdd(0, () => undefined);
// @ts-expect-error TS2769: the callback must be a function
uc.hookAdd(HOOK.CODE, 'callback');
// @ts-expect-error TS2769: a string is no address
uc.hookAdd(HOOK.CODE, () => undefined, '0x1000');
// @ts-expect-error TS2345: a string is no hook handle
uc.hookDel('1');

// Trace rings
// @ts-expect-error TS2345: trace rings serve code hooks only
uc.hookAddSAB(HOOK.BLOCK, ring, 32, 8, []);
// @ts-expect-error TS2345: the ring lives in a SharedArrayBuffer
uc.hookAddSAB(HOOK.CODE, new ArrayBuffer(64 + 8 * 32), 32, 8, []);
// @ts-expect-error TS2322: watched addresses are BigInts or Numbers
uc.hookAddSAB(HOOK.CODE, ring, 32, 8, ['0x1000']);
// @ts-expect-error TS2554: the watched addresses are required
uc.hookAddSAB(HOOK.CODE, ring, 32, 8);
// @ts-expect-error TS2345: the optional callback is a code hook's
uc.hookAddSAB(HOOK.CODE, ring, 32, 8, [0x1000], (address: number) => address);

// Breakpoints
// @ts-expect-error TS2345: a string is no address
uc.breakpointAdd('0x1000');

// Contexts and snapshots
// @ts-expect-error TS2345: only the module makes contexts
uc.contextRestore({ size: 0, free() {} });
// @ts-expect-error TS2554: the context is required
uc.contextRestore();
// @ts-expect-error TS2532: a snapshot's memory is absent when the regions could not be listed
uc.stateSave().memory.length;
// @ts-expect-error TS2322: a region's address in a snapshot is a BigInt or a Number
uc.stateRestore({ memory: [{ address: '0x1000', size: 0x1000, perms: PROT.ALL }] });
// @ts-expect-error TS2322: a snapshot's region data are bytes
uc.stateRestore({ memory: [{ address: 0x1000n, size: 0x1000, perms: PROT.ALL, data: 'text' }] });
// @ts-expect-error TS2739: the engine is no context
uc.stateRestore({ context: uc });
// @ts-expect-error TS2559: a snapshot is an object
uc.stateRestore(5);

// Engine properties
// @ts-expect-error TS2554: a control write needs its value
uc.ctlWrite(0x44000001);
// @ts-expect-error TS2345: control words are Numbers
uc.ctlRead(0x84000001n);
// @ts-expect-error TS2345: query kinds are Numbers
uc.query('PAGE_SIZE');

// Record registers, contexts and control words of the later forms
// @ts-expect-error TS2345: an MSR id is a Number
uc.regRead(X86_REG.MSR, '0x176');
// @ts-expect-error TS2353: only the descriptor-table registers take a record
uc.regWrite(X86_REG.RAX, { base: 1n });
// @ts-expect-error TS2540: a context's architecture is read-only
uc.contextSave().arch = ARCH.ARM;
// @ts-expect-error TS2345: exits are an array of addresses
uc.ctlWrite(constants.CTL.set_exits, 0x1000);
// @ts-expect-error TS2554: a cache request needs the block's address
uc.ctlRead(constants.CTL.request_cache);
// @ts-expect-error TS2322: the time limit is a BigInt
const timeLimit: number = uc.ctlRead(constants.CTL.get_timeout);
// @ts-expect-error TS2540: the constants subpath is read-only
constants.UC_X86_INS_SYSCALL = 700;

// Free functions
// @ts-expect-error TS2339: the version has no patch part
version().patch;
// @ts-expect-error TS2345: architectures are Numbers
archSupported('x86');
// @ts-expect-error TS2554: the error code is required
strerror();

export { wrongArch, handleNumber, readText, regionBegin, eax, runResult, timeLimit };
