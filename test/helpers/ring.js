'use strict';

// Reading a shared-memory trace ring from JavaScript, in the host's byte
// order: the 64-byte header at byte 0 of the SharedArrayBuffer and the
// fixed-size slots after it. Usable from the main thread and from Workers.

const HEADER_BYTES = 64;
const MAGIC = 0x54524e47;
const FORMAT_VERSION = 1;

// Indices of the header fields in a Uint32Array over the buffer.
const WORD = { magic: 0, formatVersion: 1, slotSize: 2, slotCount: 3, head: 4, tail: 6, dropped: 8 };

// Bytes a ring of this geometry needs.
function ringBytes(slotSize, slotCount) {
  return HEADER_BYTES + slotSize * slotCount;
}

class RingReader {
  // The geometry is given by the test, not read from the header, so that a
  // header the producer failed to write is not trusted.
  constructor(sab, slotSize, slotCount) {
    this.sab = sab;
    this.slotSize = slotSize;
    this.slotCount = slotCount;
    this.words = new Uint32Array(sab, 0, Math.floor(sab.byteLength / 4));
    this.quads = new BigUint64Array(sab, 0, Math.floor(sab.byteLength / 8));
  }

  header() {
    const w = this.words;
    return {
      magic: w[WORD.magic],
      formatVersion: w[WORD.formatVersion],
      slotSize: w[WORD.slotSize],
      slotCount: w[WORD.slotCount],
      head: Atomics.load(w, WORD.head),
      tail: Atomics.load(w, WORD.tail),
      dropped: Atomics.load(w, WORD.dropped),
    };
  }

  get head() { return Atomics.load(this.words, WORD.head); }
  get tail() { return Atomics.load(this.words, WORD.tail); }
  set tail(value) { Atomics.store(this.words, WORD.tail, value); }
  get dropped() { return Atomics.load(this.words, WORD.dropped); }

  // The producer's fields of slot i (slot sizes are multiples of 8, so every
  // field is aligned for its view).
  slot(i) {
    const byte = HEADER_BYTES + i * this.slotSize;
    return {
      sequence: this.quads[byte / 8],
      address: this.quads[byte / 8 + 1],
      size: this.words[byte / 4 + 4],
      reserved32: this.words[byte / 4 + 5],
      reserved64: this.quads[byte / 8 + 3],
    };
  }

  // The bytes of slot i.
  slotBytes(i) {
    return new Uint8Array(this.sab, HEADER_BYTES + i * this.slotSize, this.slotSize);
  }

  // Consumes every published slot from tail up to head and advances tail.
  drain() {
    const head = this.head;
    let tail = this.tail;
    const events = [];
    while (tail !== head) {
      events.push(this.slot(tail));
      tail = (tail + 1) % this.slotCount;
    }
    this.tail = tail;
    return events;
  }
}

module.exports = { HEADER_BYTES, MAGIC, FORMAT_VERSION, WORD, ringBytes, RingReader };
