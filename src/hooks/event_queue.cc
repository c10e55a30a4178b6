#include "event_queue.h"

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

EventRecord EventQueue::Take() {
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
  ++consumed;
  taken.store(consumed, std::memory_order_release);
  return readChunk->records[readSlot++];
}

}  // namespace tindral
