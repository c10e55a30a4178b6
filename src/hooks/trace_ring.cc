/*
 * Traces executed instructions into a ring in shared memory that script code reads while the guest
 * runs. HookAddSAB checks the arguments, registers the hook and writes the ring's header; from
 * then on onTraceCode takes a sequence number for each instruction and either posts it to the
 * callback, when its address is watched, or writes it to a slot. The hook advances the head and
 * the reader advances the tail. The tail is cached in the SabHook and read again here when the
 * ring looks full, which keeps the common way short.
 */
#include "trace_ring.h"

#include "hook_entry.h"

#include <cstring>
#include <memory>
#include <string>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "delivery.h"
#include "shared_memory.h"

namespace tindral {

namespace {

constexpr uint32_t kMagic = 0x54524E47;
constexpr uint32_t kFormatVersion = 1;
// Slots start at byte 64. Before them come four 32-bit fields from byte 0 (magic, version, slot
// size, slot count), then the head at 16, the tail at 24 and the dropped count at 32.
constexpr size_t kHeaderSize = 64;
constexpr size_t kHeadOffset = 16;
constexpr size_t kTailOffset = 24;
constexpr size_t kDroppedOffset = 32;

const char* const kNotShared = "hookAddSAB: sabRef must be a SharedArrayBuffer or a TypedArray over one";

uint32_t* Field(uint8_t* header, size_t offset) {
  return reinterpret_cast<uint32_t*>(header + offset);
}

// Zeroes bytes 16 to 63, so head, tail and dropped count start at 0, then fills the first 16
// bytes. The slots keep what they held.
void WriteHeader(uint8_t* header, uint32_t slotSize, uint32_t slotCount) {
  std::memset(header + kHeadOffset, 0, kHeaderSize - kHeadOffset);
  const uint32_t fields[] = {kMagic, kFormatVersion, slotSize, slotCount};
  std::memcpy(header, fields, sizeof fields);
}

}  // namespace

// The acquire load keeps later slot writes from moving ahead of the read of the tail. Script code
// can store any number there, so it is masked: with 8 slots the mask is 7, and a tail of 13
// becomes 5.
void ReadConsumerTail(SabHook& trace) {
  trace.cachedTail = __atomic_load_n(Field(trace.header, kTailOffset), __ATOMIC_ACQUIRE) & trace.mask;
}

// With `active` cleared, onTraceCode returns at once if the library still calls it.
void DeactivateTrace(SabHook& trace) {
  trace.active = false;
  trace.threadSafeFunction.Abort();
}

namespace {

// The event into the ring, or into `dropped` when the ring is full.
// `tailRead`: the consumer's tail has just been read.
inline __attribute__((always_inline)) void WriteSlot(SabHook* trace, uint64_t address, uint32_t size,
                                                     uint64_t sequence, bool tailRead);

// The slow ways of onTraceCode, out of line so that its common way needs
// no stack frame (each is entered as its last act).
__attribute__((noinline)) void TraceFull(SabHook* trace, uint64_t address, uint32_t size, uint64_t sequence) {
  // Passing true ends the exchange after one retry: if the ring is still full, WriteSlot counts a
  // drop and does not come back here.
  ReadConsumerTail(*trace);
  WriteSlot(trace, address, size, sequence, true);
}

__attribute__((noinline)) void TraceWatched(SabHook* trace, uint64_t address, uint32_t size, uint64_t sequence) {
  // A watched address goes to the callback and not into the ring, so the reader sees a gap in the
  // sequence numbers. Without a callback the event is recorded nowhere.
  if (trace->watchAddresses.count(address) != 0) {
    if (trace->threadSafeFunction.Held()) PostCodeEvent(trace->threadSafeFunction, address, size, sequence);
    return;
  }
  WriteSlot(trace, address, size, sequence, false);
}

void WriteSlot(SabHook* trace, uint64_t address, uint32_t size, uint64_t sequence, bool tailRead) {
  // The ring is shared with script code, which may write anything into it:
  // the index is masked before it addresses a slot.
  const uint32_t head = __atomic_load_n(Field(trace->header, kHeadOffset), __ATOMIC_RELAXED) & trace->mask;
  const uint32_t next = (head + 1) & trace->mask;
  // One slot stays empty, so that equal head and tail can only mean an empty ring. With 8 slots,
  // head 7 and tail 0, next is 0 and the ring is full with 7 events.
  if (next == trace->cachedTail) {
    if (!tailRead) return TraceFull(trace, address, size, sequence);
    // The new event is lost and the unread ones stay as they are.
    __atomic_fetch_add(Field(trace->header, kDroppedOffset), 1, __ATOMIC_RELAXED);
    return;
  }
  // Widened to 64 bits so that the product cannot overflow. Head 3 with 32-byte slots gives byte
  // 96 of the slots, which is byte 160 of the buffer.
  uint8_t* slot = trace->slots + static_cast<uint64_t>(head) * trace->slotSize;
  const uint64_t zero = 0;
  const uint32_t sizeAndReserved[] = {size, 0};
  // Slot layout: sequence at 0, address at 8, size at 16, zeroes from 20 to 31. Further bytes of a
  // larger slot are not written.
  std::memcpy(slot, &sequence, 8);
  std::memcpy(slot + 8, &address, 8);
  std::memcpy(slot + 16, sizeAndReserved, 8);
  std::memcpy(slot + 24, &zero, 8);
  // The release store comes last, so a reader that sees the new head also sees the complete slot.
  __atomic_store_n(Field(trace->header, kHeadOffset), next, __ATOMIC_RELEASE);
}

__attribute__((noinline)) void TracePolled(uc_engine* uc, SabHook* trace, uint64_t address, uint32_t size) {
  // It may be the run's control point (run_plan.h): a stop asked for lands
  // before this instruction, which is then not traced.
  if (trace->engine->control.PollSlow(uc)) return;
  // Taken after the poll, so an instruction that a stop keeps from running uses up no number.
  const uint64_t sequence = trace->engine->NextSequence();
  if (trace->watching) return TraceWatched(trace, address, size, sequence);
  WriteSlot(trace, address, size, sequence, false);
}

}  // namespace

// Before every instruction: the common way (no stop to look at, no watched
// addresses, room in the ring) calls nothing.
void onTraceCode(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* trace = static_cast<SabHook*>(userData);
  if (trace == nullptr || !trace->active) return;
  RunControl& control = trace->engine->control;
  if (!control.PollIsQuick()) return TracePolled(uc, trace, address, size);
  const uint64_t sequence = trace->engine->NextSequence();
  if (trace->watching) return TraceWatched(trace, address, size, sequence);
  WriteSlot(trace, address, size, sequence, false);
}

Napi::Value EngineWrap::HookAddSAB(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 5,
                   "hookAddSAB: expected (type, sabRef, slotSize, slotCount, watchAddresses[, "
                   "legacyCallback, begin, end])");
  if (ToInt32(env, info[0]) != UC_HOOK_CODE) {
    ThrowTypeError(env, "hookAddSAB v4.0.0 only supports UC_HOOK_CODE");
  }
  napi_value shared = SharedBufferOf(env, info[1], kNotShared);
  uint8_t* base = nullptr;
  size_t byteLength = 0;
  napi_value view = WholeView(env, shared, base, byteLength, kNotShared);
  bool detached = false;
  napi_is_detached_arraybuffer(env, shared, &detached);
  if (detached) ThrowError(env, "hookAddSAB: SharedArrayBuffer is detached");

  const uint32_t slotSize = ToUint32(env, info[2]);
  const uint32_t slotCount = ToUint32(env, info[3]);
  // WriteSlot writes 32 bytes whatever the slot size, so a smaller slot would spill into the next.
  // The multiple of 8 keeps the 64-bit fields aligned within the buffer.
  if (slotSize < 32 || slotSize % 8 != 0) {
    ThrowRangeError(env, "hookAddSAB: slotSize must be >= 32 and multiple of 8");
  }
  // The mask replaces a division only for powers of two. Clearing the lowest set bit leaves 0 for
  // 8 (8 & 7) but 8 for 12 (12 & 11), which is refused.
  if (slotCount == 0 || (slotCount & (slotCount - 1)) != 0) {
    ThrowRangeError(env, "hookAddSAB: slotCount must be a power of two");
  }
  // Computed in 64 bits, as two 32-bit factors could wrap to a small number. 1024 slots of 32
  // bytes need 32832 bytes.
  const uint64_t required = static_cast<uint64_t>(slotCount) * slotSize + kHeaderSize;
  if (byteLength < required) {
    ThrowRangeError(env, "hookAddSAB: SAB too small (" + std::to_string(byteLength) + " < " +
                             std::to_string(required) + ")");
  }
  napi_value watchList = info[4];
  bool isArray = false;
  Check(env, napi_is_array(env, watchList, &isArray));
  if (!isArray) ThrowTypeError(env, "hookAddSAB: watchAddresses must be an array");
  const bool hasCallback = info.Length() >= 6 && TypeOf(env, info[5]) == napi_function;
  const uint64_t begin = ToOptional64(info, 6, 1);
  const uint64_t end = ToOptional64(info, 7, 0);

  auto trace = std::make_unique<SabHook>();
  uint32_t watchCount = 0;
  Check(env, napi_get_array_length(env, watchList, &watchCount));
  trace->watchAddresses.reserve(watchCount);
  for (uint32_t i = 0; i < watchCount; i++) {
    napi_value element = nullptr;
    Check(env, napi_get_element(env, watchList, i, &element));
    const napi_valuetype type = TypeOf(env, element);
    if (type != napi_bigint && type != napi_number) {
      ThrowTypeError(env, "hookAddSAB: watchAddresses entries must be bigint or number");
    }
    trace->watchAddresses.insert(ToAddress(env, element, "address"));
  }
  // Kept as a flag so that onTraceCode can skip the lookup when nothing is watched.
  trace->watching = !trace->watchAddresses.empty();
  // Reading the elements may have run script getters.
  Require(env, guards::kHookAdd);

  trace->wholeSpace = CoversWholeSpace(begin, end);
  trace->engine = this;
  trace->mask = slotCount - 1;
  trace->slotSize = slotSize;
  // These two references keep the shared memory alive while onTraceCode writes through the raw
  // pointers below.
  trace->buffer = Napi::Persistent(Napi::Value(env, info[1]));
  trace->ringView = Napi::Persistent(Napi::Value(env, view));
  trace->header = base;
  trace->slots = base + kHeaderSize;

  if (hasCallback) {
    trace->threadSafeFunction.Create(env, info[5], "UnicornHookSAB", this, &DeliverCodeEvent);
  }
  uc_hook added = 0;
  uc_err err = uc_hook_add(handle, &added, UC_HOOK_CODE, reinterpret_cast<void*>(&onTraceCode),
                           trace.get(), begin, end);
  if (err != UC_ERR_OK) {
    DeactivateTrace(*trace);
    ThrowEngineError(env, "Failed to add SAB hook", err);
  }
  // Everything is checked and the hook is in place (it writes only during
  // runs): only now is the caller's buffer written.
  WriteHeader(base, slotSize, slotCount);
  trace->hookHandle = added;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Moving the unique_ptr leaves the record at the address the library was given as user data.
    sabHooks.insert_or_assign(added, std::move(trace));
  }
  translationStale = true;
  return Napi::Number::New(env, static_cast<double>(added));
}

}  // namespace tindral
