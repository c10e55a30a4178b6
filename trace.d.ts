/**
 * Reading a shared-memory code trace ring (`require('tindral_unicorn/trace')`).
 *
 * An engine's code hook registered with `hookAddSAB` writes one slot per
 * executed instruction into a ring in a `SharedArrayBuffer`. This module
 * allocates such rings, registers the hook and consumes the ring with
 * `Atomics`, from the main thread or any Worker holding the buffer; reading
 * needs no native module.
 *
 * Ring layout (all integers in the host's byte order):
 *
 * | byte | width | header field                                           |
 * |------|-------|--------------------------------------------------------|
 * | 0    | u32   | magic, 0x54524E47                                      |
 * | 4    | u32   | format version, 1                                      |
 * | 8    | u32   | slotSize: bytes per slot (>= 32, a multiple of 8)      |
 * | 12   | u32   | slotCount: number of slots (a power of two)            |
 * | 16   | u32   | head: next slot the producer writes (producer only)    |
 * | 24   | u32   | tail: next slot the consumer reads (consumer only)     |
 * | 32   | u32   | dropped: events lost because the ring was full         |
 * | 64   |       | slot 0; slot i starts at 64 + i * slotSize             |
 *
 * | slot byte | width | slot field                                     |
 * |-----------|-------|------------------------------------------------|
 * | 0         | u64   | sequence number of the event                   |
 * | 8         | u64   | instruction address                            |
 * | 16        | u32   | instruction size in bytes                      |
 * | 20        |       | reserved; bytes from 32 on are not written     |
 *
 * The ring is empty when head equals tail; the producer stops one slot short
 * of tail, so at most slotCount - 1 events wait in it. Registering a hook on
 * the buffer rewrites the header and sets head, tail and dropped to 0.
 */

/** The first header word of every ring, 0x54524E47. */
export const MAGIC: number;
/** The ring format version this reader understands, 1. */
export const FORMAT_VERSION: number;
/** Bytes before slot 0, 64. */
export const HEADER_BYTES: number;

/** One executed instruction, as the producer wrote it. */
export interface TraceEvent {
  /** The engine's event number; gaps mean events that were dropped or went elsewhere. */
  sequence: bigint;
  /** Address of the instruction. */
  address: bigint;
  /** Size of the instruction in bytes. */
  size: number;
}

export interface TraceRingOptions {
  /** Number of slots, a power of two from 1 to 2^31; default 4096. The ring holds slotCount - 1 events. */
  slotCount?: number;
  /** Bytes per slot, at least 32 and a multiple of 8; default 32. */
  slotSize?: number;
}

export interface AttachOptions {
  /** Addresses whose events go to `onWatched` (or nowhere) instead of the ring. */
  watchAddresses?: ReadonlyArray<bigint | number>;
  /** Called later on the JavaScript thread for each event at a watched address. */
  onWatched?: (address: bigint, size: number, sequence: bigint) => void;
  /** First traced address; with `end`, bounds the traced range (begin > end: every address). */
  begin?: bigint | number;
  /** Last traced address. */
  end?: bigint | number;
}

export interface EventsOptions {
  /** Aborting ends the iteration like `stop()`. */
  signal?: AbortSignal;
  /** Milliseconds between polls of an empty ring, finite and >= 0 (0: every event-loop turn); default 1. */
  intervalMs?: number;
}

/** The part of an engine that `attach` uses. */
export interface TraceEngine {
  hookAddSAB(
    type: number,
    sabRef: SharedArrayBuffer,
    slotSize: number,
    slotCount: number,
    watchAddresses: ReadonlyArray<bigint | number>,
    legacyCallback?: ((address: bigint, size: number, sequence: bigint) => void) | undefined,
    begin?: bigint | number,
    end?: bigint | number,
  ): number;
}

/** The arguments of `engine.hookAddSAB` for a ring. */
export type HookArguments = [
  type: 4,
  sabRef: SharedArrayBuffer,
  slotSize: number,
  slotCount: number,
  watchAddresses: ReadonlyArray<bigint | number>,
  legacyCallback?: ((address: bigint, size: number, sequence: bigint) => void) | undefined,
  begin?: bigint | number,
  end?: bigint | number,
];

/** A trace ring in a SharedArrayBuffer and its consumer. Use one consumer per ring at a time. */
export class TraceRing implements AsyncIterable<TraceEvent> {
  /**
   * Allocates a ring of 64 + slotCount * slotSize bytes and writes its header.
   * @throws RangeError when slotCount is not a power of two or slotSize not a multiple of 8 of at least 32.
   */
  constructor(options?: TraceRingOptions);

  /**
   * A reader over a buffer whose header is already written (by the
   * constructor, on any thread, or by `hookAddSAB`); the geometry is read
   * from the header.
   * @throws Error when the magic or format version is missing; RangeError when the header does not fit the buffer.
   */
  static from(buffer: SharedArrayBuffer | ArrayBufferView): TraceRing;

  /** The ring's memory; send it to a Worker and use `TraceRing.from` there. */
  readonly buffer: SharedArrayBuffer;
  readonly slotSize: number;
  readonly slotCount: number;
  /** Events published and not consumed yet. */
  readonly pending: number;
  /** The header's counter of events lost because the ring was full. */
  readonly dropped: number;

  /** The `hookAddSAB` arguments for this ring (hook type 4), trailing unset ones left out. */
  hookArguments(options?: AttachOptions): HookArguments;

  /**
   * Registers the code hook that fills this ring; returns the handle for
   * `engine.hookDel`. Empties the ring (the header is rewritten).
   */
  attach(engine: TraceEngine, options?: AttachOptions): number;

  /** Consumes up to `max` events and returns them in ring order. */
  drain(max?: number): TraceEvent[];

  /**
   * Consumes up to `max` events, calling `callback` for each in ring order
   * without making event objects; returns how many were consumed. An event
   * whose callback throws counts as consumed.
   */
  drainEach(callback: (sequence: bigint, address: bigint, size: number) => void, max?: number): number;

  /**
   * Yields events as they are published, polling while the ring is empty.
   * After `stop()` or an abort it yields what had been published by then
   * (at most slotCount - 1 events) and ends without an error. Events are
   * consumed as they are yielded.
   */
  events(options?: EventsOptions): AsyncIterableIterator<TraceEvent>;

  /** `events()` with the default options. */
  [Symbol.asyncIterator](): AsyncIterableIterator<TraceEvent>;

  /** Ends the iterators created by `events()` before this call. */
  stop(): void;
}
