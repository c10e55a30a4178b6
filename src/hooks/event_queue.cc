#include "event_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "../emulation/run_completion.h"

namespace tindral {

EventQueue::~EventQueue() {
  Chunk* chunk = readChunk != nullptr ? readChunk : firstChunk;
  while (chunk != nullptr) {
    Chunk* next = chunk->next;
    delete chunk;
    chunk = next;
  }
  delete spare.load(std::memory_order_acquire);
  if (heldMarker != nullptr) ArriveAtCompletion(nullptr, heldMarker);
}

bool EventQueue::NextChunk() {
  Chunk* chunk = spare.exchange(nullptr, std::memory_order_acquire);
  if (chunk == nullptr) chunk = new (std::nothrow) Chunk;
  if (chunk == nullptr) return false;  // out of memory: this record is lost
  chunk->next = nullptr;
  // Linked before any record in it is published.
  if (writeChunk != nullptr) {
    writeChunk->next = chunk;
  } else {
    firstChunk = chunk;
  }
  writeChunk = chunk;
  writeSlot = 0;
  return true;
}

void EventQueue::NextReadChunk() {
  if (readChunk == nullptr) {
    readChunk = firstChunk;
  } else if (readSlot == kChunkRecords) {
    // The producer linked the next chunk before publishing the record
    // waiting in it; this one is done with and kept for reuse.
    Chunk* done = readChunk;
    readChunk = done->next;
    readSlot = 0;
    delete spare.exchange(done, std::memory_order_acq_rel);
  }
}

EventRecord EventQueue::Take() {
  NextReadChunk();
  ++consumed;
  taken.store(consumed, std::memory_order_release);
  return readChunk->records[readSlot++];
}

void EventQueue::TakeInto(EventRecord* out, uint32_t count) {
  while (count > 0) {
    NextReadChunk();
    const uint32_t piece = std::min(count, kChunkRecords - readSlot);
    std::memcpy(out, readChunk->records + readSlot, piece * sizeof(EventRecord));
    readSlot += piece;
    consumed += piece;
    out += piece;
    count -= piece;
  }
  taken.store(consumed, std::memory_order_release);
}

}  // namespace tindral
