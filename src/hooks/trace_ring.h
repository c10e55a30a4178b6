// The shared-memory code trace: a hook whose trampoline writes one record per
// executed instruction into a ring that lives in a SharedArrayBuffer.
//
// Ring layout (host byte order, offsets from byte 0 of the buffer):
//   0 magic 0x54524E47 | 4 formatVersion 1 | 8 slotSize | 12 slotCount
//   16 head (producer) | 24 tail (consumer) | 32 dropped | 64.. slots
// Slot: 0 sequence u64 | 8 address u64 | 16 size u32 | 20..31 zero.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <unordered_set>

#include "thread_safe_callback.h"

namespace tindral {

class EngineWrap;

struct SabHook {
  Napi::Reference<Napi::Value> buffer;  // sabRef as passed
  // A Uint8Array over the whole shared buffer: what keeps the ring's memory
  // alive, whatever sabRef itself is.
  Napi::Reference<Napi::Value> ringView;
  uint8_t* header = nullptr;
  uint8_t* slots = nullptr;
  uint32_t mask = 0;
  uint32_t slotSize = 0;
  // The producer's last reading of the consumer's tail. The consumer only
  // moves the tail forward, so a stale reading can only make the ring look
  // fuller than it is: the producer reads the tail again only when the ring
  // looks full, instead of pulling the consumer's cache line every event.
  uint32_t cachedTail = 0;
  // Fixed after registration; read without a lock by the producer.
  std::unordered_set<uint64_t> watchAddresses;
  bool watching = false;  // watchAddresses is not empty
  ThreadSafeCallback threadSafeFunction;  // for watched addresses, optional
  uc_hook hookHandle = 0;
  int32_t type = UC_HOOK_CODE;
  EngineWrap* engine = nullptr;
  bool active = true;
  // Registered for every address (begin > end, or 0 to 2^64 - 1).
  bool wholeSpace = false;
};

// The producer, registered as a code hook.
void onTraceCode(uc_engine* uc, uint64_t address, uint32_t size, void* userData);

// Takes a fresh reading of the consumer's tail; done before every run, so
// whatever script code wrote into the header between runs is seen.
void ReadConsumerTail(SabHook& trace);

// Stops a trace hook's deliveries before its record is destroyed.
void DeactivateTrace(SabHook& trace);

}  // namespace tindral
