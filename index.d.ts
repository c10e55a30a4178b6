// Type declarations for tindral_unicorn: the Unicorn CPU emulator (libunicorn 2)
// for Node.js. The module is CommonJS; it can be loaded as
//   import unicorn = require('tindral_unicorn');
//   import { Unicorn, ARCH } from 'tindral_unicorn';       // with esModuleInterop
//   const { Unicorn, ARCH } = require('tindral_unicorn');  // in JavaScript
// From an ES module, import the default export (`import unicorn from
// 'tindral_unicorn'`): Node.js cannot see the named exports of this module.
//
// Conventions of every call: guest addresses are accepted as BigInt or Number
// and produced as BigInt; sizes accept Numbers and BigInts where noted;
// permissions, identifiers and types are Numbers. Every fault is thrown
// synchronously: a TypeError for a wrong argument, a RangeError for the trace
// ring's sizes and for sizes larger than any Buffer (memRead, stateSave), an
// Error otherwise. A library failure reads
// "<operation>: <library text> (code: N)", e.g.
// "Failed to read memory: Invalid memory read (UC_ERR_READ_UNMAPPED) (code: 6)".
// The module gives some library codes itself, before the library is asked,
// for inputs on which libunicorn 2.0.1 would abort or break the engine
// (UC_ERR_NOMEM, UC_ERR_RESOURCE, UC_ERR_ARG, UC_ERR_EXCEPTION; see the
// methods). No thrown error carries a `code` property. A method called on an
// object its class did not make throws TypeError "Illegal invocation"
// (V8's check); a getter, Error "Invalid argument".

/// <reference types="node" />

declare namespace tindral_unicorn {
  // ---------------------------------------------------------------------------
  // Value types

  /** A guest address: a BigInt (taken modulo 2^64) or a Number (a negative one as its 64-bit two's complement). */
  type Address = bigint | number;

  /** A byte count or other 64-bit quantity: a BigInt (modulo 2^64) or a Number. */
  type Size = number | bigint;

  /** The typed arrays the module reads bytes from (a Buffer is one); the byte length counts, not the element count. A DataView is refused, except by `memRead` and `memWrite` (see `ByteView`). */
  type TypedArray =
    | Int8Array
    | Uint8Array
    | Uint8ClampedArray
    | Int16Array
    | Uint16Array
    | Int32Array
    | Uint32Array
    | Float32Array
    | Float64Array
    | BigInt64Array
    | BigUint64Array;

  /** Bytes handed to the module: a Buffer, or any other typed array. */
  type Bytes = Buffer | TypedArray;

  /**
   * Any view of bytes, as `memWrite` writes them and `memRead` fills them: a
   * Buffer, another typed array, or a DataView (the bytes it views).
   */
  type ByteView = Bytes | DataView;

  /**
   * Register identifiers of `regReadBatch` and `regWriteBatch` as an 8-, 16-
   * or 32-bit integer typed array (a Buffer is one), copied at the call.
   */
  type RegisterIdArray = Int8Array | Uint8Array | Uint8ClampedArray | Int16Array | Uint16Array | Int32Array | Uint32Array;

  /**
   * Values of `regWriteBatch` as 64-bit words, copied at the call: each
   * element is written as a BigInt of its value would be (masked to the
   * register's width; the low 8 bytes of a wider register). Descriptor
   * registers refuse them, as they refuse BigInts.
   */
  type RegisterWordArray = BigInt64Array | BigUint64Array;

  /**
   * Why the last run of an engine ended (`Unicorn#stopReason`):
   * - `until`: the guest reached the run's end address (`address`: the program counter);
   * - `count`: the run's instruction count ran out (`address`: the program counter);
   * - `timeLimit`: the run's time limit passed;
   * - `emuStop`: `emuStop()` was called during the run;
   * - `breakpoint`: the guest reached a native breakpoint (`address`: the breakpoint);
   * - `exception`: a callback of a synchronous run threw (`emuStart` rethrew it);
   * - `fault`: the library ended the run with an error (`error`: its code, as in the thrown message);
   * - `abandoned`: the environment exited, or its Worker was terminated, during the run;
   * - `halt`: the guest stopped by itself, as an x86 `hlt` does (`address`: the program counter);
   * - `backlog`: a hook of `emuStart` queued 8,388,608 events, the most a synchronous run may hold (`emuStart` threw).
   */
  type StopReason =
    | { kind: 'until' | 'count' | 'halt' | 'breakpoint'; address: bigint }
    | { kind: 'fault'; error: number }
    | { kind: 'timeLimit' | 'emuStop' | 'exception' | 'abandoned' | 'backlog' };

  /**
   * A register value as read: registers of 1, 2 or 4 bytes are Numbers, 8-byte
   * registers BigInts, wider ones (x87, XMM, YMM, ZMM, Q, V) Buffers of exactly
   * their width. The width follows from the register and the engine's
   * architecture and mode.
   */
  type RegisterValue = number | bigint | Buffer;

  /**
   * A register value as written: a Number or BigInt (masked to the register's
   * width; for a wider register it fills the low 8 bytes and zeroes the rest),
   * or a Buffer or typed array whose bytes are copied in (cut at the width,
   * zero-filled when shorter).
   */
  type RegisterInput = number | bigint | Bytes;

  /**
   * An x86 descriptor-table register (GDTR, IDTR, LDTR, TR) as read: the
   * library's `uc_x86_mmr` record. GDTR and IDTR use only `base` and `limit`.
   * The library keeps the limit's low 16 bits of GDTR and IDTR, and outside
   * 64-bit mode the base's low 32 bits.
   */
  interface DescriptorRegister {
    /** The segment selector (LDTR, TR). */
    selector: number;
    /** The linear base address. */
    base: bigint;
    /** The limit. */
    limit: number;
    /** The descriptor's attributes (LDTR, TR): the second word of its descriptor. */
    flags: number;
  }

  /**
   * A descriptor-table register as written: an object whose absent fields
   * are 0 (Numbers or BigInts, each masked to its field), or a Buffer or typed
   * array of the library's 24-byte `uc_x86_mmr` record (selector u16,
   * padding, base u64, limit u32, flags u32; cut at 24 bytes, zero-filled).
   */
  type DescriptorRegisterInput =
    | { selector?: number | bigint; base?: Address; limit?: number | bigint; flags?: number | bigint }
    | Bytes;

  /** The coordinates of an ARM coprocessor register (`UC_ARM_REG_CP_REG`, 139); absent fields are 0. */
  interface ArmCoprocessorRegister {
    /** The coprocessor, 15 for the system control registers. */
    cp?: number;
    /** 1 for a 64-bit register (`mcrr`/`mrrc`). */
    is64?: number;
    /** 1 for the Secure bank. */
    sec?: number;
    crn?: number;
    crm?: number;
    opc1?: number;
    opc2?: number;
  }

  /** The coordinates of an ARM64 system register (`UC_ARM64_REG_CP_REG`, 290), as `msr`/`mrs` encode them; absent fields are 0. */
  interface Arm64CoprocessorRegister {
    op0?: number;
    op1?: number;
    crn?: number;
    crm?: number;
    op2?: number;
  }

  /**
   * What addresses an MSR or CP_REG access: an MSR id (a Number, for
   * `X86_REG.MSR`), or the coordinates of a coprocessor register.
   */
  type RegisterSelector = number | ArmCoprocessorRegister | Arm64CoprocessorRegister;

  /** The identifiers of GDTR, IDTR, LDTR and TR, which read as a `DescriptorRegister` on x86 engines. */
  type DescriptorRegisterId = 242 | 243 | 244 | 245;

  /** What `regRead(regId, selector)` gives: a BigInt with a selector, else by the identifier. */
  type RegisterReadResult<Id extends number, S> = [S] extends [RegisterSelector]
    ? bigint
    : Id extends DescriptorRegisterId
      ? RegisterValue | DescriptorRegister
      : RegisterValue;

  /** What `regWrite(regId, value, selector)` takes as `value`. */
  type RegisterWriteValue<Id extends number, S> = [S] extends [RegisterSelector]
    ? number | bigint | Bytes
    : Id extends DescriptorRegisterId
      ? RegisterInput | DescriptorRegisterInput
      : RegisterInput;

  /** A translated block as `ctlRead` of `UC_CTL_TB_REQUEST_CACHE` describes it (the library's `uc_tb`). */
  interface CachedBlock {
    /** The block's address. */
    pc: bigint;
    /** Its number of instructions. */
    icount: number;
    /** Its length in bytes. */
    size: number;
  }

  /** The words `ctlRead` reads other than 32-bit values, and what they give. */
  type ControlReadResult<W extends number> = number extends W
    ? number
    : W extends 0x84000003
      ? bigint
      : W extends 0x88000006
        ? bigint[]
        : W extends 0xc8000008
          ? CachedBlock
          : number;

  /** The arguments after the control word of `ctlRead`: an address for a cache request. */
  type ControlReadArguments<W extends number> = number extends W
    ? [address?: Address]
    : W extends 0xc8000008
      ? [address: Address]
      : [];

  /** The arguments after the control word of `ctlWrite`. */
  type ControlWriteArguments<W extends number> = number extends W
    ? [value: number | readonly Address[] | Address, end?: Address]
    : W extends 0x48000006
      ? [exits: readonly Address[]]
      : W extends 0x48000009
        ? [begin: Address, end: Address]
        : [value: number];

  /** A hook handle as `hookAdd`, `hookAddSAB` and `hookAddCoverage` return it. */
  type HookHandle = number;

  /** An architecture number, a value of `ARCH`. */
  type Arch = ArchConstants[keyof ArchConstants];

  /** A protection value: a combination of the bits of `PROT` (read 1, write 2, execute 4). */
  type Prot = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7;

  /** A memory access kind as memory hook callbacks receive it, a value of `MEM`. */
  type MemoryAccessType = MemConstants[keyof MemConstants];

  /** Access kinds reported to a hook on mapped memory: read, write, fetch, read-after. */
  type ValidMemoryAccessType = 16 | 17 | 18 | 25;

  /** Access kinds reported to an invalid-memory hook: the unmapped and protection faults. */
  type InvalidMemoryAccessType = 19 | 20 | 21 | 22 | 23 | 24;

  // ---------------------------------------------------------------------------
  // Hook types, each served by one callback form

  /** Hook types delivered as code events: `UC_HOOK_CODE` (4), alone or together with `UC_HOOK_BLOCK` (12). */
  type CodeHookType = 4 | 12;

  /** `UC_HOOK_BLOCK`: one event per translated basic block entered. */
  type BlockHookType = 8;

  /** `UC_HOOK_INTR`: interrupts; the guest waits until the callback has returned. */
  type InterruptHookType = 1;

  /** `UC_HOOK_INSN`: one instruction kind (x86 `syscall`, `sysenter`, `in`, `out`, `cpuid`; ARM64 `mrs`, `msr`, `sys`, `sysl`); always held. */
  type InstructionHookType = 2;

  /** `UC_HOOK_INSN_INVALID`: an instruction the library cannot decode; always held. */
  type InvalidInstructionHookType = 16384;

  /** Hooks on mapped memory: any non-empty combination of `UC_HOOK_MEM_READ` (1024), `_WRITE` (2048), `_FETCH` (4096) and `_READ_AFTER` (8192). */
  type MemoryHookType =
    1024 | 2048 | 3072 | 4096 | 5120 | 6144 | 7168 | 8192 | 9216 | 10240 | 11264 | 12288 | 13312 | 14336 | 15360;

  /**
   * Invalid-memory hooks: any non-empty combination of the unmapped (16, 32,
   * 64) and protection (128, 256, 512) kinds, up to `UC_HOOK_MEM_INVALID`
   * (1008). An unmapped access in 0x1000..0x7FFFFFFFFFFF is mapped on the fly
   * (whole pages, all rights, at most 1000 regions per run) and retried.
   */
  type InvalidMemoryHookType =
    | 16 | 32 | 48 | 64 | 80 | 96 | 112 | 128 | 144 | 160 | 176 | 192 | 208 | 224 | 240 | 256
    | 272 | 288 | 304 | 320 | 336 | 352 | 368 | 384 | 400 | 416 | 432 | 448 | 464 | 480 | 496 | 512
    | 528 | 544 | 560 | 576 | 592 | 608 | 624 | 640 | 656 | 672 | 688 | 704 | 720 | 736 | 752 | 768
    | 784 | 800 | 816 | 832 | 848 | 864 | 880 | 896 | 912 | 928 | 944 | 960 | 976 | 992 | 1008;

  /** Every hook type `hookAdd` accepts; any other value is refused with "Failed to add hook". */
  type HookType =
    | CodeHookType
    | BlockHookType
    | InterruptHookType
    | InstructionHookType
    | InvalidInstructionHookType
    | MemoryHookType
    | InvalidMemoryHookType;

  /**
   * `hookAdd`'s options object, in place of `begin`, `end` and `instruction`.
   * `hold: true` makes the callback hold the guest: it runs at the event,
   * while the guest waits, and may use registers and memory; its `emuStop`
   * stops there and its exception ends the run. Interrupt, instruction and
   * invalid-instruction hooks always hold (`hold: false` is a TypeError).
   */
  interface HookOptions {
    begin?: Address;
    end?: Address;
    instruction?: number;
    hold?: boolean;
  }

  /** An ARM64 system register as `mrs`, `msr`, `sys` and `sysl` hooks receive it (the library's `uc_arm64_cp_reg`). */
  interface SystemRegister {
    crn: number;
    crm: number;
    op0: number;
    op1: number;
    op2: number;
    /** The value `msr` writes. */
    val: bigint;
  }

  /**
   * Called before each executed instruction.
   * @param address the instruction's address
   * @param size its length in bytes
   * @param sequence the engine's trace sequence number, shared by every code hook and trace ring of the engine
   */
  type CodeHookCallback = (address: bigint, size: number, sequence: bigint) => void;

  /**
   * Called when a basic block is entered.
   * @param address the block's address
   * @param size its length in bytes
   */
  type BlockHookCallback = (address: bigint, size: number) => void;

  /**
   * Called for an access to mapped memory.
   * @param type the access kind (`MEM.UC_MEM_READ`, `UC_MEM_WRITE`, `UC_MEM_FETCH`, `UC_MEM_READ_AFTER`)
   * @param address the accessed address
   * @param size the access width in bytes
   * @param value the value written (or read, after the read) as an unsigned 64-bit pattern
   * @param sequence in a run that takes sequence numbers (the engine has a code hook or a trace ring), the
   *   `sequence` of the last code event before the access (the accessing instruction's, where a code hook or
   *   trace ring covers it), or `undefined` when the run has taken none yet; absent in other runs (the
   *   callback gets four arguments)
   */
  type MemoryHookCallback = (
    type: ValidMemoryAccessType,
    address: bigint,
    size: number,
    value: bigint,
    sequence?: bigint,
  ) => void;

  /**
   * Called for an invalid access after the missing page has been mapped (never
   * for a fault that was not mapped, so never for protection faults alone).
   * A held one (`hold: true`) is called instead of the mapping, and returns
   * true (truthy) when it dealt with the access, which the library retries;
   * anything else ends the run with the fault.
   * @param type the fault kind (`MEM.UC_MEM_READ_UNMAPPED` and the like)
   * @param address the faulting address
   * @param size the access width in bytes
   * @param value the value of the access as an unsigned 64-bit pattern
   * @param sequence as for `MemoryHookCallback`: the last code event's sequence number, `undefined`, or absent
   */
  type InvalidMemoryHookCallback = (
    type: InvalidMemoryAccessType,
    address: bigint,
    size: number,
    value: bigint,
    sequence?: bigint,
  ) => void;

  /**
   * Called for an interrupt while the guest waits: the callback may read and
   * write registers and memory or call `emuStop()`, and the guest resumes only
   * when it returns.
   * @param intno the interrupt number
   */
  type InterruptHookCallback = (intno: number) => void;

  /** x86 `syscall` and `sysenter`, while the guest waits; the library carries out `sysenter` after it. */
  type SyscallHookCallback = () => void;
  /** x86 `in`: the result (a Number or BigInt) is what the guest reads. */
  type PortInHookCallback = (port: number, size: number) => number | bigint;
  /** x86 `out`. */
  type PortOutHookCallback = (port: number, size: number, value: number) => void;
  /** x86 `cpuid`: truthy when the callback set the registers (the instruction is then skipped). */
  type CpuidHookCallback = () => unknown;
  /** ARM64 `mrs`, `msr`, `sys`, `sysl`: truthy skips the instruction (for `mrs`, write `register` yourself). */
  type SystemRegisterHookCallback = (register: number, cpRegister: SystemRegister) => unknown;
  /** An instruction hook's callback, by instruction. */
  type InstructionHookCallback =
    | SyscallHookCallback
    | PortInHookCallback
    | PortOutHookCallback
    | CpuidHookCallback
    | SystemRegisterHookCallback;
  /** An instruction the library cannot decode: truthy means no error (the library ends the run after it either way). */
  type InvalidInstructionHookCallback = () => unknown;

  /** A device's read: the result (a Number or BigInt) is what the guest reads. */
  type DeviceReadCallback = (offset: number, size: number) => number | bigint;
  /** A device's write. */
  type DeviceWriteCallback = (offset: number, size: number, value: number) => void;

  /** Any hook callback; used when the hook type is only known as a number. */
  type HookCallback =
    | CodeHookCallback
    | BlockHookCallback
    | MemoryHookCallback
    | InvalidMemoryHookCallback
    | InterruptHookCallback
    | InstructionHookCallback
    | InvalidInstructionHookCallback;

  // ---------------------------------------------------------------------------
  // Plain objects

  /** A mapped region as `memRegions()` lists it. */
  interface MemoryRegion {
    /** First address of the region. */
    begin: bigint;
    /** Last address of the region, inclusive (one page at 0x1000 ends at 0x1fff). */
    end: bigint;
    /** The region's protection bits (`PROT`). */
    perms: number;
  }

  /**
   * One region of a `StateObject`. Its fields are accessors: they can be
   * assigned (the record then says the new value) but not deleted or
   * redefined, and `data` is the same Buffer each time it is read.
   */
  interface MemoryRegionRecord {
    /** First address of the region. */
    address: bigint;
    /** Length of the region in bytes. */
    size: number;
    /** The region's protection bits (`PROT`). */
    perms: number;
    /** A copy of the region's contents, `size` bytes (zeros when they could not be read). */
    data: Buffer;
    /** Present only when the contents could not be read. */
    error?: string;
  }

  /** A whole-machine snapshot as `stateSave()` returns it. */
  interface StateObject {
    /** The CPU context at the time of the save. */
    context: UnicornContext;
    /** One record per mapped region, in the engine's order; absent only when the engine refused to list its regions. */
    memory?: MemoryRegionRecord[];
  }

  /** A region as `stateRestore` reads it. */
  interface MemoryRegionRecordLike {
    /** First address, page-aligned. */
    address: Address;
    /** Length in bytes, page-aligned; 0 maps nothing. */
    size: Size;
    /** Protection bits (`PROT`). */
    perms: number;
    /** What the region starts with, at most `size` bytes; zeros fill the rest. */
    data?: Bytes;
    /** Ignored. */
    error?: string;
  }

  /**
   * What `stateRestore` accepts: a `StateObject`, or an object built like one.
   * Elements of `memory` that are not objects are skipped.
   */
  interface StateObjectLike {
    /** The CPU context to restore; `null` is none, an empty or freed context is skipped. */
    context?: UnicornContext | null;
    /** The regions to map and fill. */
    memory?: ReadonlyArray<MemoryRegionRecordLike | null | undefined>;
  }

  /** The library version as `version()` reports it. */
  interface VersionInfo {
    /** Major version, e.g. 2. */
    major: number;
    /** Minor version, e.g. 0. */
    minor: number;
    /** The combined value `uc_version` returns. */
    combined: number;
    /** "major.minor", e.g. "2.0". */
    string: string;
  }

  // ---------------------------------------------------------------------------
  // Classes

  /**
   * One Unicorn engine: an emulated CPU of one architecture and mode with its
   * own guest memory. Close it with `close()`; an engine dropped without
   * `close()` is closed when it is collected.
   *
   * While an `emuStartAsync` run is pending, `emuStart`, `emuStartAsync`,
   * `memMapPtr`, `memUnmap`, `memProtect`, the hook methods, the context and
   * snapshot methods, `ctlWrite` and `close` throw (e.g. "Cannot add hooks
   * while emulation is running"). `memMap`, `memRead`, `memWrite`,
   * `memRegions`, the register methods, `query` and `ctlRead` throw likewise
   * while the guest executes, and work inside an interrupt callback, which
   * pauses it. `emuStop`, `breakpointAdd`, `breakpointDel` and the getters
   * always work. On a closed engine every method but `close` throws "Engine
   * is closed".
   *
   * A method called on anything but a `Unicorn` throws TypeError "Illegal
   * invocation" before any other check; a getter throws Error "Invalid
   * argument".
   */
  class Unicorn {
    /** Only the module opens engines: no other object can stand in for one. */
    private readonly _nativeEngine: unknown;

    /**
     * Opens an engine.
     * @param arch architecture, a value of `ARCH`
     * @param mode mode bits, values of `MODE` (e.g. `MODE.MODE_64`, or `MODE.UC_MODE_ARM | MODE.UC_MODE_BIG_ENDIAN`)
     * @throws {TypeError} "arch and mode must be numbers"
     * @throws {Error} "Failed to create Unicorn engine: …" for an unsupported architecture or mode
     */
    constructor(arch: number, mode: number);

    // Runs

    /**
     * Runs the guest on the calling thread from `begin` until it reaches
     * `until`, a time or instruction limit, a breakpoint or a fault. Hook
     * callbacks run after it returns, except interrupt callbacks, which run
     * during the run. The time limit is checked after each interrupt
     * callback, so it ends the run also when callbacks move the program
     * counter back to the interrupt (a run with both a time limit and an
     * interrupt hook gets a block hook for this, slightly slower).
     * @param begin first address to execute
     * @param until address at which the run ends (not executed)
     * @param timeout time limit in microseconds; 0 or absent for none
     * @param count instruction limit; 0 or absent for none
     * @throws {Error} "Emulation failed: …" on a library fault; "Emulation is already running" during an asynchronous run
     * @throws {Error} "Emulation failed: Unhandled CPU exception (UC_ERR_EXCEPTION) (code: 21)" on SPARC for a `begin` not on a 4-byte boundary (nothing runs)
     * @throws the exception of an interrupt callback that threw (the run stops there)
     * @throws {Error} "Emulation stopped: a hook queued 8388608 events, …" when a hook queued more events than a synchronous run may hold
     */
    emuStart(begin: Address, until: Address, timeout?: number | bigint, count?: number): void;

    /**
     * Runs the guest on a thread of the module's own (never one of the
     * runtime's worker pool). Hook callbacks run on this thread while the
     * guest goes on; the promise settles once the run has
     * ended and every queued hook event has been delivered.
     * @param begin first address to execute
     * @param until address at which the run ends (not executed)
     * @param timeout time limit in microseconds; 0 or absent for none
     * @param count instruction limit; 0 or absent for none
     * @returns a promise that resolves when the run ends and rejects with "Emulation failed: …" on a library fault (also code 21 for a SPARC `begin` off a 4-byte boundary, as in `emuStart`)
     * @throws {Error} "Emulation is already running" (synchronously, no promise)
     * @throws {Error} "Cannot start emulation while the environment is exiting" (from an 'exit' listener)
     */
    emuStartAsync(begin: Address, until: Address, timeout?: number | bigint, count?: number): Promise<void>;

    /**
     * Ends the current asynchronous run, from a hook callback or a timer: the
     * guest stops exactly between two blocks (two instructions when code hooks
     * exist) and the run's promise settles as at any other end. A run whose
     * thread has not taken it yet executes nothing and resolves, with the
     * program counter at its `begin` address.
     */
    emuStop(): void;

    // Memory

    /**
     * Maps a region of engine-owned memory.
     * @param address page-aligned start
     * @param size a multiple of the page size
     * @param perms protection bits (`PROT`)
     * @throws {Error} "Failed to map memory: No memory available or memory not present (UC_ERR_NOMEM) (code: 1)" when the host cannot back `size` bytes (asked before the library, which would break the engine; the engine stays usable)
     * @throws {Error} "Failed to map memory: Insufficient resource (UC_ERR_RESOURCE) (code: 20)" when the engine holds `pageSize` − 1 regions already (4095 with 4 KiB pages, 1023 on ARM and ARM64); the library would abort on one more
     * @throws {Error} "Failed to map memory: …" when the library refuses
     */
    memMap(address: Address, size: Size, perms: number): void;

    /**
     * Maps a region whose bytes are `data`'s own memory, shared in place: guest
     * writes show in `data` at once and the guest sees changes made to it. The
     * engine keeps `data` alive while the region is mapped, and marks a plain
     * ArrayBuffer under it as untransferable. Write code with `memWrite`, so
     * that the engine drops stale translations.
     * @param address page-aligned start
     * @param data the backing bytes; their byte length must be a multiple of the page size (not a resizable ArrayBuffer)
     * @param perms protection bits (`PROT`)
     * @throws {Error} "Failed to map memory with pointer: Insufficient resource (UC_ERR_RESOURCE) (code: 20)" at the region limit (see `memMap`)
     * @throws {Error} "Failed to map memory with pointer: …" when the library refuses
     */
    memMapPtr(address: Address, data: Bytes, perms: number): void;

    /**
     * Unmaps a range.
     * @throws {Error} "Failed to unmap memory: Insufficient resource (UC_ERR_RESOURCE) (code: 20)" when the regions, with one more for each end of the range inside a region, would pass the region limit (see `memMap`)
     * @throws {Error} "Failed to unmap memory: …" when the library refuses
     */
    memUnmap(address: Address, size: Size): void;

    /**
     * Changes the protection of a range.
     * @param perms protection bits (`PROT`)
     * @throws {Error} "Failed to change memory protection: Insufficient resource (UC_ERR_RESOURCE) (code: 20)" when the split would pass the region limit (counted as for `memUnmap`)
     * @throws {Error} "Failed to change memory protection: …" when the library refuses
     */
    memProtect(address: Address, size: Size, perms: number): void;

    /**
     * Reads `size` bytes of guest memory into the start of `target` (the
     * bytes it views; the rest is left alone) and returns `target` itself.
     * While devices are mapped the bytes go through a copy of the module's
     * own, into the target as it is once the read is over (a device's
     * callback may have shrunk or detached it).
     * @param target a Buffer, another typed array or a DataView of at least `size` bytes
     * @throws {RangeError} "size must not exceed the target's 8 bytes" (its byte length)
     * @throws {Error} "Failed to read memory: Invalid argument (UC_ERR_ARG) (code: 15)" for a size above 2^31 − 1
     * @throws {Error} "The target shrank while memory was read"
     * @throws {Error} "Failed to read memory: …" when any byte is unmapped (code 6); the target is left as it was
     */
    memRead<T extends ByteView>(address: Address, size: Size, target: T): T;
    /**
     * Reads guest memory into a new Buffer (a copy). A read of up to 1024
     * bytes may return a slice of Node.js's shared Buffer pool, as
     * `Buffer.allocUnsafe` does: its `buffer` can be larger than the read and
     * its `byteOffset` nonzero.
     * @throws {RangeError} "size must not exceed 4294967296 bytes (buffer.constants.MAX_LENGTH)"
     * @throws {Error} "Failed to read memory: Invalid argument (UC_ERR_ARG) (code: 15)" for a size above 2^31 − 1
     * @throws {Error} "Failed to read memory: No memory available or memory not present (UC_ERR_NOMEM) (code: 1)" when the host refuses the Buffer's memory
     * @throws {Error} "Failed to read memory: …" when any byte is unmapped (code 6, checked before allocating for 64 KiB and more)
     */
    memRead(address: Address, size: Size): Buffer;

    /**
     * Writes `data`'s bytes (its whole byte length; a DataView's bytes) into guest memory.
     * @throws {TypeError} "data must be a Buffer" (anything but a typed array or DataView)
     * @throws {Error} "Failed to write memory: …"
     */
    memWrite(address: Address, data: ByteView): void;

    /** Lists the mapped regions, with inclusive ends. */
    memRegions(): MemoryRegion[];

    // Registers

    /**
     * Reads one register; its type follows its width (see `RegisterValue`).
     * GDTR, IDTR, LDTR and TR of an x86 engine read as a `DescriptorRegister`;
     * an MSR (`X86_REG.MSR`, selector: its id) or a coprocessor register
     * (`UC_ARM_REG_CP_REG`, `UC_ARM64_REG_CP_REG`, selector: its coordinates)
     * as a BigInt.
     * @param regId a register identifier (`X86_REG`, `ARM_REG`, `ARM64_REG`, `MIPS_REG`, `tindral_unicorn/constants`, or any number of the library's headers)
     * @param selector the MSR id or the coprocessor coordinates, for MSR and CP_REG only
     * @throws {TypeError} "UC_X86_REG_MSR needs an MSR id: regRead(regId, msrId)" (and the like for CP_REG); "The MSR id must be a Number"; "UC_ARM64_REG_CP_REG selector must be an object { crn, crm, op0, op1, op2 }"
     * @throws {Error} "Failed to read register: …", e.g. code 15 for coordinates of no register
     */
    regRead<Id extends number, S extends RegisterSelector | undefined = undefined>(
      regId: Id,
      selector?: S,
    ): RegisterReadResult<Id, S>;

    /**
     * Writes one register. GDTR, IDTR, LDTR and TR take a
     * `DescriptorRegisterInput`; MSR and CP_REG a value as for an 8-byte
     * register and their selector.
     * @param regId a register identifier
     * @param value see `RegisterInput`
     * @param selector the MSR id or the coprocessor coordinates, for MSR and CP_REG only
     * @throws {TypeError} "value must be a Buffer, BigInt, or Number"; "UC_X86_REG_GDTR takes an object { selector, base, limit, flags } or a Buffer of its 24-byte record"; "UC_X86_REG_MSR needs an MSR id: regWrite(regId, value, msrId)"
     * @throws {Error} "Cannot load DS with selector 0x10: its descriptor at 0x… is not in readable memory (libunicorn 2.0.1 crashes on one that is not)" for an x86 segment register written in protected mode (also with paging on, which the module cannot look through)
     * @throws {Error} "Failed to write register: …"
     */
    regWrite<Id extends number, S extends RegisterSelector | undefined = undefined>(
      regId: Id,
      value: RegisterWriteValue<Id, S>,
      selector?: S,
    ): void;

    /**
     * Reads several registers in one call; element i is register `regIds[i]`,
     * typed by its width.
     * @param regIds an array of identifiers, or an 8-, 16- or 32-bit integer typed array of them (copied at the call)
     * @param selectors for MSR and CP_REG elements, their selector at the same index (other elements ignore theirs)
     * @throws {TypeError} "Expected 1 argument: array of regIds" (also for other typed arrays)
     * @throws {TypeError} "regIds[2] is UC_X86_REG_MSR, which needs an MSR id in selectors[2]"; "selectors must be an array"
     * @throws {Error} "Failed to read register in batch: …"
     */
    regReadBatch<Ids extends readonly number[] | [] | RegisterIdArray>(
      regIds: Ids,
      selectors?: ReadonlyArray<RegisterSelector | null | undefined>,
    ): Ids extends readonly number[] | []
      ? { -readonly [K in keyof Ids]: RegisterReadResult<Ids[K] & number, undefined> }
      : Array<RegisterReadResult<number, undefined>>;

    /**
     * Writes several registers in one call, in index order; those before a
     * failing element stay written.
     * @param regIds as for `regReadBatch`
     * @param values one value per identifier: an array, or a BigInt64Array or BigUint64Array (copied at the call)
     * @param selectors for MSR and CP_REG elements, their selector at the same index
     * @throws {TypeError} "Expected 2 arguments: array of regIds, array of values" (also for other typed arrays)
     * @throws {TypeError} "regIds and values arrays must have the same length"
     * @throws {TypeError} "All values must be Buffer, BigInt, or Number"
     * @throws {Error} "Failed to write register in batch: …"
     */
    regWriteBatch<Ids extends readonly number[] | [] | RegisterIdArray>(
      regIds: Ids,
      values:
        | (Ids extends readonly number[] | []
            ? { readonly [K in keyof Ids]: RegisterWriteValue<Ids[K] & number, undefined> }
            : ReadonlyArray<RegisterWriteValue<number, undefined>>)
        | RegisterWordArray,
      selectors?: ReadonlyArray<RegisterSelector | null | undefined>,
    ): void;

    // Hooks

    /**
     * Adds a code hook: the callback is called for every executed instruction
     * in `begin..end`.
     * @param type `HOOK.CODE`, or 12 (code and block together, delivered as code events)
     * @param begin first address covered; with the default `begin` 1 and `end` 0, every address
     * @param end last address covered
     * @returns the hook handle, for `hookDel`
     */
    hookAdd(type: CodeHookType, callback: CodeHookCallback, begin?: Address, end?: Address): HookHandle;
    /** Adds a block hook, called for every basic block entered in `begin..end`. */
    hookAdd(type: BlockHookType, callback: BlockHookCallback, begin?: Address, end?: Address): HookHandle;
    /** Adds a hook on accesses to mapped memory (`HOOK.MEM_READ`, `MEM_WRITE`, `MEM_FETCH`, `MEM_ALL`, `UC_HOOK_MEM_READ_AFTER`). */
    hookAdd(type: MemoryHookType, callback: MemoryHookCallback, begin?: Address, end?: Address): HookHandle;
    /**
     * Adds an invalid-memory hook (`HOOK.UC_HOOK_MEM_*_UNMAPPED`, `_PROT`,
     * `_INVALID`): an unmapped access in 0x1000..0x7FFFFFFFFFFF is mapped on
     * the fly and retried, then reported to the callback.
     */
    hookAdd(type: InvalidMemoryHookType, callback: InvalidMemoryHookCallback, begin?: Address, end?: Address): HookHandle;
    /** Adds an interrupt hook; the guest waits for each callback to return. */
    hookAdd(type: InterruptHookType, callback: InterruptHookCallback, begin?: Address, end?: Address): HookHandle;
    /** The same hooks with an options object in place of `begin` and `end` (`hold: true`: the callback holds the guest). */
    hookAdd(type: CodeHookType, callback: CodeHookCallback, options: HookOptions): HookHandle;
    hookAdd(type: BlockHookType, callback: BlockHookCallback, options: HookOptions): HookHandle;
    hookAdd(type: MemoryHookType, callback: MemoryHookCallback, options: HookOptions): HookHandle;
    hookAdd(type: InvalidMemoryHookType, callback: InvalidMemoryHookCallback, options: HookOptions): HookHandle;
    hookAdd(type: InterruptHookType, callback: InterruptHookCallback, options: HookOptions): HookHandle;
    /**
     * Adds an instruction hook, whose callback always holds the guest.
     * @param instruction x86: `UC_X86_INS_SYSCALL` (699), `SYSENTER` (700), `IN` (218), `OUT` (500), `CPUID` (113); ARM64: `UC_ARM64_INS_MRS` (1), `MSR`, `SYS`, `SYSL`; others are refused
     */
    hookAdd(
      type: InstructionHookType,
      callback: InstructionHookCallback,
      begin: Address | undefined,
      end: Address | undefined,
      instruction: number,
    ): HookHandle;
    hookAdd(type: InstructionHookType, callback: InstructionHookCallback, options: HookOptions & { instruction: number }): HookHandle;
    /** Adds a hook on instructions the library cannot decode; the callback always holds the guest. */
    hookAdd(
      type: InvalidInstructionHookType,
      callback: InvalidInstructionHookCallback,
      beginOrOptions?: Address | HookOptions,
      end?: Address,
    ): HookHandle;
    /**
     * Adds a hook whose type is only known as a number at compile time; the
     * callback must have the form of that type.
     * @throws {Error} "Failed to add hook: …" for a type no callback form serves
     */
    hookAdd<T extends number>(
      type: number extends T ? T : never,
      callback: HookCallback,
      begin?: Address | HookOptions,
      end?: Address,
      instruction?: number,
    ): HookHandle;

    /**
     * Deletes a hook of `hookAdd`, `hookAddSAB` or `hookAddCoverage`; events still queued for it
     * are discarded. An unknown handle is no error.
     * @throws {Error} "Failed to delete hook: …"
     */
    hookDel(hookHandle: HookHandle | bigint): void;

    /**
     * Adds a code hook that writes one record per executed instruction into a
     * ring in shared memory, without calling JavaScript.
     *
     * The ring is the start of the SharedArrayBuffer: a 64-byte header, then
     * `slotCount` slots of `slotSize` bytes from byte 64 (slot i at
     * 64 + i × slotSize). Integers are in the host's byte order; offsets are
     * from the start of the buffer, whatever the offset of a typed array given.
     *
     * | offset | field | |
     * |---|---|---|
     * | 0 | u32 `magic` | 0x54524E47 |
     * | 4 | u32 `formatVersion` | 1 |
     * | 8 | u32 `slotSize` | |
     * | 12 | u32 `slotCount` | |
     * | 16 | u32 `head` | next slot the producer writes; written by the engine only (release store) |
     * | 24 | u32 `tail` | next slot the consumer reads; written by the consumer only |
     * | 32 | u32 `dropped` | events lost because the ring was full (atomic increment) |
     * | 20, 28, 36..63 | reserved | 0 |
     *
     * Slot: u64 sequence number at 0, u64 address at 8, u32 instruction size
     * at 16, zeros at 20..31; bytes 32 and up are left alone. The ring is
     * empty when `head` equals `tail` and full when (`head` + 1) mod
     * `slotCount` equals `tail`, so it holds `slotCount` − 1 records. A
     * consumer loads `head` with `Atomics.load`, reads the slots from `tail`
     * up to `head`, then stores the new `tail`. Registration writes the
     * header afresh (indices and `dropped` 0), and only once every argument
     * has been checked: a refused call leaves the buffer as it was.
     *
     * @param type must be `HOOK.CODE`
     * @param sabRef a SharedArrayBuffer, or a typed array over one (its whole buffer is used)
     * @param slotSize bytes per slot: at least 32 and a multiple of 8
     * @param slotCount number of slots: a power of two; the buffer needs 64 + slotCount × slotSize bytes
     * @param watchAddresses addresses whose events go to `legacyCallback` instead of the ring (or nowhere without one)
     * @param legacyCallback called for watched addresses, like a code hook's callback
     * @param begin first address covered (default 1, with `end` 0: every address)
     * @param end last address covered
     * @returns the hook handle, for `hookDel`
     * @throws {TypeError} "hookAddSAB v4.0.0 only supports UC_HOOK_CODE"; "hookAddSAB: sabRef must be a SharedArrayBuffer or a TypedArray over one"
     * @throws {RangeError} "hookAddSAB: slotSize must be >= 32 and multiple of 8"; "hookAddSAB: slotCount must be a power of two"; "hookAddSAB: SAB too small (…)"
     */
    hookAddSAB(
      type: 4,
      sabRef: SharedArrayBuffer | TypedArray,
      slotSize: number,
      slotCount: number,
      watchAddresses: readonly Address[],
      legacyCallback?: CodeHookCallback | null,
      begin?: Address,
      end?: Address,
    ): HookHandle;

    /**
     * Adds a native breakpoint: a run stops before executing the instruction
     * at `address`, without calling JavaScript; also during an asynchronous
     * run. Adding an address twice keeps one breakpoint.
     */
    breakpointAdd(address: Address): void;

    /** Removes a native breakpoint; an address without one is no error. */
    breakpointDel(address: Address): void;

    // Contexts and snapshots

    /**
     * Saves the CPU state into a new `UnicornContext`, or into `context`
     * (returned): one saved by an engine of this architecture and mode (a
     * PowerPC or SPARC one only by this engine), or an empty or freed one,
     * which gets a fresh allocation. Arguments that are not a
     * `UnicornContext` are ignored.
     * @throws {Error} "Cannot save into this context: it holds the state of an engine of architecture 4 and mode 8, this engine has architecture 4 and mode 4" (the context is left as it was)
     * @throws {Error} "Failed to allocate context: …"; "Failed to save context: …"
     */
    contextSave(context?: UnicornContext): UnicornContext;

    /**
     * Restores a CPU state saved by an engine of the same architecture and
     * mode; the context can be used again.
     * @throws {TypeError} "Expected 1 argument: UnicornContext"
     * @throws {Error} "Invalid context" for an empty or freed context or one of another architecture or mode; "Failed to restore context: …"
     */
    contextRestore(context: UnicornContext): void;

    /**
     * Saves the whole machine: the CPU context and a copy of every mapped region.
     * @throws {Error} "Cannot save state: Engine closed or running"
     * @throws {RangeError} "Cannot save a region larger than 4294967296 bytes (buffer.constants.MAX_LENGTH)"
     * @throws {Error} "Failed to save memory: No memory available or memory not present (UC_ERR_NOMEM) (code: 1)" when the host refuses a region's Buffer memory
     */
    stateSave(): StateObject;

    /**
     * Brings back the regions, contents and CPU context of `state`. Reads
     * and checks all of the state before it changes anything: a malformed
     * state leaves the engine as it was. Into an engine whose regions are
     * already the state's it writes back only what changed (what it saw
     * written since the state was saved or restored, or what differs);
     * otherwise it unmaps every region (memory mapped in place included) and
     * maps and fills the state's.
     * @throws {TypeError} "Expected state object"; "address must be a BigInt or Number"; "A number was expected"
     * @throws {RangeError} "Cannot restore state: the data of memory[…] (… bytes) is longer than its size (…)"
     * @throws {Error} "Cannot restore state: Engine closed or running"; "An array was expected"; "Invalid argument"; "Failed to restore state: …" for what the library would refuse (alignment, overlaps, region limit, host memory) or refuses
     */
    stateRestore(state: StateObjectLike): void;

    // Engine properties

    /**
     * Asks the engine for a property.
     * @param queryType a value of `QUERY`
     * @throws {Error} "Query failed: …"
     */
    query(queryType: number): number;

    /**
     * Sets an engine option through a complete `uc_ctl` control word, as
     * `UC_CTL_WRITE(type, nr)` composes it (`CTL` of
     * `tindral_unicorn/constants` names them all). Words above 0x7FFFFFFF
     * may also be given as the negative number with the same low 32 bits.
     * The arguments follow the word:
     *
     * | word | arguments |
     * |---|---|
     * | page size 0x44000001, use of exits 0x44000004, CPU model 0x44000007 | a 32-bit Number |
     * | translation-cache flush 0x4000000a | a Number, unused |
     * | exits 0x48000006 | an array of addresses: runs stop before any of them instead of at `until` once exits are in use |
     * | removal of cached blocks 0x48000009 | `begin`, `end`: the range [begin, end) |
     *
     * @throws {Error} "ctlWrite refuses control word 0x…: this module does not know its arguments" for any other word
     * @throws {TypeError} "exits must be an array of addresses"; "exit must be a BigInt or Number"; "Expected 3 arguments: ctlType, begin, end"
     * @throws {Error} "Control write failed: Invalid argument (UC_ERR_ARG) (code: 15)" for a page size of 1, not a power of two, or above 2^25 (refused before the library, which would abort); other architectures than ARM refuse every page size themselves, with the same text
     * @throws {Error} "Control write failed: …" when the library refuses
     */
    ctlWrite<W extends number>(ctlType: W, ...args: ControlWriteArguments<W>): void;

    /**
     * Reads an engine option through a complete `uc_ctl` control word, as
     * `UC_CTL_READ(type, nr)` composes it:
     *
     * | word | result |
     * |---|---|
     * | mode 0x84000000, page size 0x84000001, architecture 0x84000002, CPU model 0x84000007, number of exits 0x84000005 | a Number |
     * | time limit of the last run 0x84000003 | a BigInt, in the library's nanoseconds |
     * | exits 0x88000006 | a sorted array of BigInts |
     * | cached block 0xc8000008 (`UC_CTL_READ_WRITE`), with its address | a `CachedBlock` |
     *
     * A block is requested only when everything the translator may read from
     * there is mapped and executable: on x86 the 4080 bytes from `address`,
     * elsewhere the rest of its page (4 bytes at least; 6 on S390X, 32 on
     * M68K); never on TriCore.
     * @throws {Error} "ctlRead refuses control word 0x…: this module does not know its arguments" for any other word
     * @throws {Error} "Cannot request a cached block at 0x…: the 4080 bytes from there must be mapped and executable (libunicorn 2.0.1 crashes translating past them)"; "Cannot request a cached block while emulation is running" (during any run)
     * @throws {Error} "Control read failed: …" when the library refuses (e.g. exits while they are not in use)
     */
    ctlRead<W extends number>(ctlType: W, ...args: ControlReadArguments<W>): ControlReadResult<W>;

    /**
     * Closes the engine: deletes its hooks, lets go of the Buffers mapped in
     * place and closes the library's engine. Does nothing on a closed engine.
     * @throws {Error} "Cannot close engine while emulation is running"; "Failed to close engine: …"
     */
    close(): void;

    // Accessors (no setters; they work on closed engines too)

    /** The architecture the engine was opened with. */
    readonly arch: number;
    /** The mode the engine was opened with. */
    readonly mode: number;
    /** The library's engine pointer as a number; 0n once closed. */
    readonly handle: bigint;
    /** The engine's page size in bytes; 4096 once closed. */
    readonly pageSize: number;

    // Members added after the first 31

    /**
     * Why the engine's last run ended; `null` before its first run and while
     * a run is under way (inside its callbacks too). A fresh object on every
     * read; an asynchronous run's reason is there once its guest has
     * returned, before the promise settles.
     */
    readonly stopReason: StopReason | null;

    /**
     * Maps a memory-mapped device: every access to `address..address+size`
     * calls `read(offset, size)` (its result is what the guest reads) or
     * `write(offset, size, value)`, holding the guest. Either may be null: the
     * library then refuses that direction to the guest. 8-byte accesses come
     * as two 4-byte calls; memRead and memWrite of the region call the device
     * too. stateSave leaves device regions out, stateRestore leaves them be.
     * @throws {Error} "Cannot map memory while emulation is running"; "Failed to map device memory: …"
     * @throws {TypeError} "read must be a function or null", "write must be a function or null"
     */
    mmioMap(address: Address, size: Size, read: DeviceReadCallback | null, write: DeviceWriteCallback | null): void;

    /**
     * Adds AFL-style edge coverage, counted natively into `map` as the guest
     * runs: a block hook that calls no JavaScript. For a map of 2^k bytes a
     * block at `address` has the id `current = (address × 0x9E3779B97F4A7C15
     * mod 2^64) >> (64 − k)`; the edge from the previous block is the byte at
     * `current ^ previous`, a hit count that stops at 255, and `previous`
     * becomes `current >> 1`. Every run (`emuStart`, `emuStartAsync`) starts
     * with `previous` 0. Blocks outside [`begin`, `end`] do not count and
     * leave `previous` alone. Other threads (a Worker holding the buffer) may
     * read the map at any time; the script clears it between runs as it
     * likes. `hookDel` removes the hook; `close()` too.
     *
     * @param map a SharedArrayBuffer (all of it), or a typed array over one
     *   (the bytes it views), a power of two of at least 2 bytes long
     * @param options `begin` and `end`: the blocks counted (default: all)
     * @returns the hook handle, for `hookDel`
     * @throws {TypeError} "hookAddCoverage: map must be a SharedArrayBuffer or a TypedArray over one";
     *   "hookAddCoverage: options must be an object"; "Expected at least 1 argument: map"
     * @throws {RangeError} "hookAddCoverage: the map must be a power of two of at least 2 bytes long (it is …)"
     * @throws {Error} "Cannot add hooks while emulation is running"; "Engine is closed"
     */
    hookAddCoverage(map: SharedArrayBuffer | TypedArray, options?: { begin?: Address; end?: Address }): HookHandle;
  }

  /**
   * A saved CPU context, as `contextSave()` and `stateSave()` make it. It owns
   * its native context, which is freed by `free()` or when the object is
   * collected; restoring it does not depend on the engine staying open
   * (reading and writing its registers does). Its methods called on another
   * object throw TypeError "Illegal invocation", its getters Error "Invalid
   * argument".
   */
  class UnicornContext {
    /** Only the module makes contexts that hold state: no other object can stand in for one. */
    private readonly _nativeContext: unknown;
    /** An empty context (`size` 0), which `contextRestore` refuses. */
    constructor();
    /** Frees the native context now; later calls do nothing. */
    free(): void;
    /** Byte size of the saved context, 0 when empty or freed. */
    readonly size: number;
    /**
     * Reads a register of the saved state, as `Unicorn#regRead` would after
     * restoring it, without changing any engine. Needs the engine that saved
     * the context open and not running.
     * @throws {Error} "Invalid context" (empty or freed); "The engine that saved this context is closed"; "Cannot read context registers while emulation is running"
     * @throws {Error} "Register 78 is not part of a saved SPARC64 context (…)" for the general registers and the PC of SPARC64 contexts
     */
    regRead<Id extends number, S extends RegisterSelector | undefined = undefined>(
      regId: Id,
      selector?: S,
    ): RegisterReadResult<Id, S>;
    /**
     * Writes a register of the saved state, as `Unicorn#regWrite` would after
     * restoring it, without changing any engine.
     * @throws {Error} "Cannot write context registers while emulation is running"; "Register 248 is not part of a saved context of this engine (…)" for a register the context does not hold
     */
    regWrite<Id extends number, S extends RegisterSelector | undefined = undefined>(
      regId: Id,
      value: RegisterWriteValue<Id, S>,
      selector?: S,
    ): void;
    /** The architecture of the engine that saved the context; undefined when empty or freed. */
    readonly arch: number | undefined;
    /** The mode of the engine that saved the context; undefined when empty or freed. */
    readonly mode: number | undefined;
  }

  // ---------------------------------------------------------------------------
  // Constant objects: plain objects whose keys repeat the library's `UC_`
  // names, followed by short names. Their values are Numbers; the module never
  // reads them back.

  interface ArchConstants {
    /** ARM (32-bit, with Thumb). */
    readonly UC_ARCH_ARM: 1;
    /** ARM64 (AArch64). */
    readonly UC_ARCH_ARM64: 2;
    /** MIPS. */
    readonly UC_ARCH_MIPS: 3;
    /** x86 (16-, 32- and 64-bit). */
    readonly UC_ARCH_X86: 4;
    /** PowerPC. */
    readonly UC_ARCH_PPC: 5;
    /** SPARC. */
    readonly UC_ARCH_SPARC: 6;
    /** Motorola 68K. */
    readonly UC_ARCH_M68K: 7;
    /** ARM (32-bit, with Thumb) */
    readonly ARM: 1;
    /** ARM64 (AArch64) */
    readonly ARM64: 2;
    /** MIPS */
    readonly MIPS: 3;
    /** x86 (16-, 32- and 64-bit) */
    readonly X86: 4;
    /** PowerPC */
    readonly PPC: 5;
    /** SPARC */
    readonly SPARC: 6;
    /** Motorola 68K */
    readonly M68K: 7;
  }

  interface ModeConstants {
    /** Little-endian (the default; no bit set). */
    readonly UC_MODE_LITTLE_ENDIAN: 0;
    /** Big-endian (bit 30), combined with another mode. */
    readonly UC_MODE_BIG_ENDIAN: 1073741824;
    /** ARM instruction set (ARM). */
    readonly UC_MODE_ARM: 0;
    /** Thumb instruction set (ARM). */
    readonly UC_MODE_THUMB: 16;
    /** 16-bit mode (x86). */
    readonly UC_MODE_16: 2;
    /** 32-bit mode (x86). */
    readonly UC_MODE_32: 4;
    /** 64-bit mode (x86). */
    readonly UC_MODE_64: 8;
    /** MIPS III. */
    readonly UC_MODE_MIPS3: 32;
    /** MIPS32 release 6. */
    readonly UC_MODE_MIPS32R6: 64;
    /** MIPS32. */
    readonly UC_MODE_MIPS32: 4;
    /** MIPS64. */
    readonly UC_MODE_MIPS64: 8;
    /** 32-bit SPARC. */
    readonly UC_MODE_SPARC32: 4;
    /** 64-bit SPARC (SPARC V9). */
    readonly UC_MODE_SPARC64: 8;
    /** Short name of `UC_MODE_LITTLE_ENDIAN`. */
    readonly LITTLE_ENDIAN: 0;
    /** Short name of `UC_MODE_BIG_ENDIAN`. */
    readonly BIG_ENDIAN: 1073741824;
    /** Short name of `UC_MODE_16`. */
    readonly MODE_16: 2;
    /** Short name of `UC_MODE_32`. */
    readonly MODE_32: 4;
    /** Short name of `UC_MODE_64`. */
    readonly MODE_64: 8;
  }

  interface ProtConstants {
    /** No access. */
    readonly UC_PROT_NONE: 0;
    /** Readable. */
    readonly UC_PROT_READ: 1;
    /** Writable. */
    readonly UC_PROT_WRITE: 2;
    /** Executable. */
    readonly UC_PROT_EXEC: 4;
    /** Readable, writable and executable. */
    readonly UC_PROT_ALL: 7;
    /** Short name of `UC_PROT_NONE`. */
    readonly NONE: 0;
    /** Short name of `UC_PROT_READ`. */
    readonly READ: 1;
    /** Short name of `UC_PROT_WRITE`. */
    readonly WRITE: 2;
    /** Short name of `UC_PROT_EXEC`. */
    readonly EXEC: 4;
    /** Short name of `UC_PROT_ALL`. */
    readonly ALL: 7;
    /** Readable and writable. */
    readonly RW: 3;
    /** Readable and executable. */
    readonly RX: 5;
    /** Readable, writable and executable (as `ALL`). */
    readonly RWX: 7;
  }

  interface HookConstants {
    /** Interrupts and traps; callback `(intno)`, and the guest waits until it returns. */
    readonly UC_HOOK_INTR: 1;
    /** One instruction kind (x86 `syscall` or `sysenter`); callback `()`. */
    readonly UC_HOOK_INSN: 2;
    /** Every instruction; callback `(address, size, sequence)`. */
    readonly UC_HOOK_CODE: 4;
    /** Every basic block; callback `(address, size)`. */
    readonly UC_HOOK_BLOCK: 8;
    /** Reads of unmapped memory (mapped on the fly). */
    readonly UC_HOOK_MEM_READ_UNMAPPED: 16;
    /** Writes to unmapped memory (mapped on the fly). */
    readonly UC_HOOK_MEM_WRITE_UNMAPPED: 32;
    /** Fetches from unmapped memory (mapped on the fly). */
    readonly UC_HOOK_MEM_FETCH_UNMAPPED: 64;
    /** Reads of read-protected memory. */
    readonly UC_HOOK_MEM_READ_PROT: 128;
    /** Writes to write-protected memory. */
    readonly UC_HOOK_MEM_WRITE_PROT: 256;
    /** Fetches from non-executable memory. */
    readonly UC_HOOK_MEM_FETCH_PROT: 512;
    /** Reads of mapped memory. */
    readonly UC_HOOK_MEM_READ: 1024;
    /** Writes to mapped memory. */
    readonly UC_HOOK_MEM_WRITE: 2048;
    /** Fetches from mapped memory. */
    readonly UC_HOOK_MEM_FETCH: 4096;
    /** Reads of mapped memory, after the read (the value is the one read). */
    readonly UC_HOOK_MEM_READ_AFTER: 8192;
    /** All accesses to unmapped memory (16 + 32 + 64). */
    readonly UC_HOOK_MEM_UNMAPPED: 112;
    /** All protection faults (128 + 256 + 512). */
    readonly UC_HOOK_MEM_PROT: 896;
    /** Invalid reads: unmapped or protected (16 + 128). */
    readonly UC_HOOK_MEM_READ_INVALID: 144;
    /** Invalid writes: unmapped or protected (32 + 256). */
    readonly UC_HOOK_MEM_WRITE_INVALID: 288;
    /** Invalid fetches: unmapped or protected (64 + 512). */
    readonly UC_HOOK_MEM_FETCH_INVALID: 576;
    /** Every invalid access (112 + 896). */
    readonly UC_HOOK_MEM_INVALID: 1008;
    /** Every access to mapped memory: reads, writes and fetches (1024 + 2048 + 4096). */
    readonly UC_HOOK_MEM_VALID: 7168;
    /** Short name of `UC_HOOK_INTR`. */
    readonly INTR: 1;
    /** Short name of `UC_HOOK_INSN`. */
    readonly INSN: 2;
    /** Short name of `UC_HOOK_CODE`. */
    readonly CODE: 4;
    /** Short name of `UC_HOOK_BLOCK`. */
    readonly BLOCK: 8;
    /** Short name of `UC_HOOK_MEM_READ`. */
    readonly MEM_READ: 1024;
    /** Short name of `UC_HOOK_MEM_WRITE`. */
    readonly MEM_WRITE: 2048;
    /** Short name of `UC_HOOK_MEM_FETCH`. */
    readonly MEM_FETCH: 4096;
    /** Reads, writes and fetches of mapped memory: the same value as `UC_HOOK_MEM_VALID` (not the invalid kinds, not `UC_HOOK_MEM_READ_AFTER`). */
    readonly MEM_ALL: 7168;
    /** An instruction the library cannot decode: the callback (which always holds the guest) returns true when it dealt with it. */
    readonly UC_HOOK_INSN_INVALID: 16384;
    /** `UC_HOOK_INSN_INVALID`. */
    readonly INSN_INVALID: 16384;
  }

  interface MemConstants {
    /** A read of mapped memory. */
    readonly UC_MEM_READ: 16;
    /** A write to mapped memory. */
    readonly UC_MEM_WRITE: 17;
    /** A fetch from mapped memory. */
    readonly UC_MEM_FETCH: 18;
    /** A read of unmapped memory. */
    readonly UC_MEM_READ_UNMAPPED: 19;
    /** A write to unmapped memory. */
    readonly UC_MEM_WRITE_UNMAPPED: 20;
    /** A fetch from unmapped memory. */
    readonly UC_MEM_FETCH_UNMAPPED: 21;
    /** A write to write-protected memory. */
    readonly UC_MEM_WRITE_PROT: 22;
    /** A read of read-protected memory. */
    readonly UC_MEM_READ_PROT: 23;
    /** A fetch from non-executable memory. */
    readonly UC_MEM_FETCH_PROT: 24;
    /** A read of mapped memory, reported after it happened. */
    readonly UC_MEM_READ_AFTER: 25;
  }

  interface QueryConstants {
    /** The engine's current mode. */
    readonly UC_QUERY_MODE: 1;
    /** The engine's page size in bytes. */
    readonly UC_QUERY_PAGE_SIZE: 2;
    /** The engine's architecture. */
    readonly UC_QUERY_ARCH: 3;
    /** Short name of `UC_QUERY_MODE`. */
    readonly MODE: 1;
    /** Short name of `UC_QUERY_PAGE_SIZE`. */
    readonly PAGE_SIZE: 2;
    /** Short name of `UC_QUERY_ARCH`. */
    readonly ARCH: 3;
  }

  interface ErrConstants {
    /** OK (UC_ERR_OK). */
    readonly UC_ERR_OK: 0;
    /** No memory available or memory not present (UC_ERR_NOMEM). */
    readonly UC_ERR_NOMEM: 1;
    /** Invalid/unsupported architecture (UC_ERR_ARCH). */
    readonly UC_ERR_ARCH: 2;
    /** Invalid handle (UC_ERR_HANDLE). */
    readonly UC_ERR_HANDLE: 3;
    /** Invalid mode (UC_ERR_MODE). */
    readonly UC_ERR_MODE: 4;
    /** Different API version between core & binding (UC_ERR_VERSION). */
    readonly UC_ERR_VERSION: 5;
    /** Invalid memory read (UC_ERR_READ_UNMAPPED). */
    readonly UC_ERR_READ_UNMAPPED: 6;
    /** Invalid memory write (UC_ERR_WRITE_UNMAPPED). */
    readonly UC_ERR_WRITE_UNMAPPED: 7;
    /** Invalid memory fetch (UC_ERR_FETCH_UNMAPPED). */
    readonly UC_ERR_FETCH_UNMAPPED: 8;
    /** Invalid hook type (UC_ERR_HOOK). */
    readonly UC_ERR_HOOK: 9;
    /** Invalid instruction (UC_ERR_INSN_INVALID). */
    readonly UC_ERR_INSN_INVALID: 10;
    /** Invalid memory mapping (UC_ERR_MAP). */
    readonly UC_ERR_MAP: 11;
    /** Write to write-protected memory (UC_ERR_WRITE_PROT). */
    readonly UC_ERR_WRITE_PROT: 12;
    /** Read from non-readable memory (UC_ERR_READ_PROT). */
    readonly UC_ERR_READ_PROT: 13;
    /** Fetch from non-executable memory (UC_ERR_FETCH_PROT). */
    readonly UC_ERR_FETCH_PROT: 14;
    /** Invalid argument (UC_ERR_ARG). */
    readonly UC_ERR_ARG: 15;
    /** Read from unaligned memory (UC_ERR_READ_UNALIGNED). */
    readonly UC_ERR_READ_UNALIGNED: 16;
    /** Write to unaligned memory (UC_ERR_WRITE_UNALIGNED). */
    readonly UC_ERR_WRITE_UNALIGNED: 17;
    /** Fetch from unaligned memory (UC_ERR_FETCH_UNALIGNED). */
    readonly UC_ERR_FETCH_UNALIGNED: 18;
    /** Unknown error code. */
    readonly UC_ERR_HOOK_EXIST: 19;
    /** Insufficient resource (UC_ERR_RESOURCE). */
    readonly UC_ERR_RESOURCE: 20;
    /** Unhandled CPU exception (UC_ERR_EXCEPTION). */
    readonly UC_ERR_EXCEPTION: 21;
    /** Short name of `UC_ERR_OK`. */
    readonly OK: 0;
    /** Short name of `UC_ERR_NOMEM`. */
    readonly NOMEM: 1;
    /** Short name of `UC_ERR_ARCH`. */
    readonly ARCH: 2;
    /** Short name of `UC_ERR_HANDLE`. */
    readonly HANDLE: 3;
    /** Short name of `UC_ERR_MODE`. */
    readonly MODE: 4;
  }

  interface X86Registers {
    // 64-bit general registers (BigInt in every mode)
    readonly RAX: 35; readonly RBX: 37; readonly RCX: 38; readonly RDX: 40; readonly RSI: 43; readonly RDI: 39;
    readonly RBP: 36; readonly RSP: 44; readonly R8: 106; readonly R9: 107; readonly R10: 108; readonly R11: 109;
    readonly R12: 110; readonly R13: 111; readonly R14: 112; readonly R15: 113; readonly RIP: 41; readonly RFLAGS: 253;
    // 32-bit general registers (Number)
    readonly EAX: 19; readonly EBX: 21; readonly ECX: 22; readonly EDX: 24; readonly ESI: 29; readonly EDI: 23;
    readonly EBP: 20; readonly ESP: 30; readonly EIP: 26; readonly EFLAGS: 25;
    // 16-bit registers (Number)
    readonly AX: 3; readonly BX: 8; readonly CX: 12; readonly DX: 18; readonly SI: 45; readonly DI: 14;
    readonly BP: 6; readonly SP: 47; readonly IP: 34;
    // 8-bit registers (Number)
    readonly AL: 2; readonly AH: 1; readonly BL: 5; readonly BH: 4; readonly CL: 10; readonly CH: 9;
    readonly DL: 16; readonly DH: 13;
    // segment selectors (Number)
    readonly CS: 11; readonly DS: 17; readonly ES: 28; readonly FS: 32; readonly GS: 33; readonly SS: 49;
    // control registers (BigInt)
    readonly CR0: 50; readonly CR2: 52; readonly CR3: 53; readonly CR4: 54;
    // debug registers (BigInt)
    readonly DR0: 66; readonly DR1: 67; readonly DR2: 68; readonly DR3: 69; readonly DR6: 72; readonly DR7: 73;
    // x87 registers (10-byte Buffers)
    readonly FP0: 82; readonly FP1: 83; readonly FP2: 84; readonly FP3: 85; readonly FP4: 86; readonly FP5: 87;
    readonly FP6: 88; readonly FP7: 89;
    // SSE registers (16-byte Buffers)
    readonly XMM0: 122; readonly XMM1: 123; readonly XMM2: 124; readonly XMM3: 125; readonly XMM4: 126; readonly XMM5: 127;
    readonly XMM6: 128; readonly XMM7: 129; readonly XMM8: 130; readonly XMM9: 131; readonly XMM10: 132; readonly XMM11: 133;
    readonly XMM12: 134; readonly XMM13: 135; readonly XMM14: 136; readonly XMM15: 137;
    // AVX registers (32-byte Buffers)
    readonly YMM0: 154; readonly YMM1: 155; readonly YMM2: 156; readonly YMM3: 157; readonly YMM4: 158; readonly YMM5: 159;
    readonly YMM6: 160; readonly YMM7: 161; readonly YMM8: 162; readonly YMM9: 163; readonly YMM10: 164; readonly YMM11: 165;
    readonly YMM12: 166; readonly YMM13: 167; readonly YMM14: 168; readonly YMM15: 169;
    // MSR (a BigInt, with the MSR id as selector), MXCSR (Number), GDTR, IDTR, LDTR and TR (DescriptorRegister), FS_BASE and GS_BASE (BigInt)
    readonly MSR: 248; readonly MXCSR: 249; readonly GDTR: 243; readonly IDTR: 242; readonly LDTR: 244; readonly TR: 245;
    readonly FS_BASE: 250; readonly GS_BASE: 251;
  }

  interface ArmRegisters {
    // general registers, all Numbers
    readonly R0: 66; readonly R1: 67; readonly R2: 68; readonly R3: 69; readonly R4: 70; readonly R5: 71;
    readonly R6: 72; readonly R7: 73; readonly R8: 74; readonly R9: 75; readonly R10: 76; readonly R11: 77;
    readonly R12: 78;
    // SP, LR, PC, status registers; FP is R11 and IP is R12
    readonly SP: 12; readonly LR: 10; readonly PC: 11; readonly CPSR: 3; readonly SPSR: 13; readonly FP: 77;
    readonly IP: 78;
  }

  interface Arm64Registers {
    // 64-bit general registers (BigInt)
    readonly X0: 199; readonly X1: 200; readonly X2: 201; readonly X3: 202; readonly X4: 203; readonly X5: 204;
    readonly X6: 205; readonly X7: 206; readonly X8: 207; readonly X9: 208; readonly X10: 209; readonly X11: 210;
    readonly X12: 211; readonly X13: 212; readonly X14: 213; readonly X15: 214; readonly X16: 215; readonly X17: 216;
    readonly X18: 217; readonly X19: 218; readonly X20: 219; readonly X21: 220; readonly X22: 221; readonly X23: 222;
    readonly X24: 223; readonly X25: 224; readonly X26: 225; readonly X27: 226; readonly X28: 227; readonly X29: 1;
    readonly X30: 2;
    // 32-bit general registers (Number)
    readonly W0: 168; readonly W1: 169; readonly W2: 170; readonly W3: 171; readonly W4: 172; readonly W5: 173;
    readonly W6: 174; readonly W7: 175; readonly W8: 176; readonly W9: 177; readonly W10: 178; readonly W11: 179;
    readonly W12: 180; readonly W13: 181; readonly W14: 182; readonly W15: 183; readonly W16: 184; readonly W17: 185;
    readonly W18: 186; readonly W19: 187; readonly W20: 188; readonly W21: 189; readonly W22: 190; readonly W23: 191;
    readonly W24: 192; readonly W25: 193; readonly W26: 194; readonly W27: 195; readonly W28: 196; readonly W29: 197;
    readonly W30: 198;
    // SP, PC and NZCV (BigInt); FP is X29 and LR is X30
    readonly SP: 4; readonly PC: 260; readonly NZCV: 3; readonly FP: 1; readonly LR: 2;
    // vector registers (16-byte Buffers)
    readonly Q0: 104; readonly Q1: 105; readonly Q2: 106; readonly Q3: 107;
  }

  interface MipsRegisters {
    // general registers by their ABI names (Number in 32-bit modes, BigInt in 64-bit modes); FP is S8
    readonly ZERO: 2; readonly AT: 3; readonly V0: 4; readonly V1: 5; readonly A0: 6; readonly A1: 7;
    readonly A2: 8; readonly A3: 9; readonly T0: 10; readonly T1: 11; readonly T2: 12; readonly T3: 13;
    readonly T4: 14; readonly T5: 15; readonly T6: 16; readonly T7: 17; readonly S0: 18; readonly S1: 19;
    readonly S2: 20; readonly S3: 21; readonly S4: 22; readonly S5: 23; readonly S6: 24; readonly S7: 25;
    readonly T8: 26; readonly T9: 27; readonly K0: 28; readonly K1: 29; readonly GP: 30; readonly SP: 31;
    readonly FP: 32; readonly RA: 33;
    // PC, HI and LO
    readonly PC: 1; readonly HI: 129; readonly LO: 130;
  }

  /** Architectures, for `new Unicorn(arch, mode)`. */
  const ARCH: ArchConstants;
  /** Mode bits, for `new Unicorn(arch, mode)`; combine them with `|`. */
  const MODE: ModeConstants;
  /** Memory protection bits, for `memMap`, `memMapPtr` and `memProtect`. */
  const PROT: ProtConstants;
  /** Hook types, for `hookAdd` and `hookAddSAB`. */
  const HOOK: HookConstants;
  /** Memory access kinds, as memory hook callbacks receive them. */
  const MEM: MemConstants;
  /** Engine properties, for `query`. */
  const QUERY: QueryConstants;
  /** The library's error codes, as error messages show them after "code: ". */
  const ERR: ErrConstants;
  /**
   * x86 register identifiers (a subset of the library's; the constants
   * subpath has all). The 64-bit registers read as BigInts, the 32-, 16- and
   * 8-bit ones as Numbers, FP0..FP7 as 10-byte Buffers, XMM as 16-byte and
   * YMM as 32-byte Buffers, in every mode; GDTR, IDTR, LDTR and TR as
   * `DescriptorRegister`s, MSR (given its id) as a BigInt.
   */
  const X86_REG: X86Registers;
  /** ARM register identifiers; every one reads as a Number. */
  const ARM_REG: ArmRegisters;
  /** ARM64 register identifiers: X registers, SP, PC, NZCV as BigInts, W registers as Numbers, Q0..Q3 as 16-byte Buffers. */
  const ARM64_REG: Arm64Registers;
  /** MIPS register identifiers: Numbers in 32-bit modes, BigInts in 64-bit modes. */
  const MIPS_REG: MipsRegisters;

  // ---------------------------------------------------------------------------
  // Functions

  /** The version of the Unicorn library in use; a new object on every call. */
  function version(): VersionInfo;

  /**
   * Whether the library supports an architecture; an unknown number gives `false`.
   * @param arch a value of `ARCH`
   */
  function archSupported(arch: number): boolean;

  /**
   * The library's text for an error code.
   * @param errorCode a value of `ERR`
   */
  function strerror(errorCode: number): string;
}

export = tindral_unicorn;
