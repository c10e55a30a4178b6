#include "coverage_map.h"

#include <string>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "hook_entry.h"
#include "shared_memory.h"

namespace tindral {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

const char* const kNotShared = "hookAddCoverage: map must be a SharedArrayBuffer or a TypedArray over one";

// The map's bytes: all of a SharedArrayBuffer, or the bytes a TypedArray
// over one views. Returns what keeps them alive.
napi_value MapBytes(napi_env env, napi_value value, uint8_t*& base, size_t& length) {
  napi_value shared = SharedBufferOf(env, value, kNotShared);
  if (!IsTypedArray(env, value)) return WholeView(env, shared, base, length, kNotShared);
  ByteView view = ToTypedArrayView(env, value);
  base = view.data;
  length = view.length;
  return value;
}

}  // namespace

void onCoverageBlock(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* userData) {
  auto* coverage = static_cast<CoverageHook*>(userData);
  if (coverage == nullptr || !coverage->active) return;
  // As the run's control point (run_plan.h), a stop asked for lands before
  // this block, which is then not counted.
  if (coverage->controlPoint && coverage->engine->control.Poll(uc)) return;
  const uint64_t current = (address * kGolden) >> coverage->shift;
  // Other threads may read the map (and other engines count into it) at
  // any time: single-byte relaxed accesses, plain moves on the hardware.
  uint8_t* slot = coverage->bytes + (current ^ coverage->previous);
  const uint8_t hits = __atomic_load_n(slot, __ATOMIC_RELAXED);
  __atomic_store_n(slot, static_cast<uint8_t>(hits + (hits != 255)), __ATOMIC_RELAXED);
  coverage->previous = current >> 1;
}

void RetireCoverage(CoverageHook& coverage) {
  coverage.active = false;
  coverage.map.Reset();
}

Napi::Value EngineWrap::HookAddCoverage(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected at least 1 argument: map");
  uint8_t* base = nullptr;
  size_t length = 0;
  napi_value keep = MapBytes(env, info[0], base, length);
  if (length < 2 || (length & (length - 1)) != 0) {
    ThrowRangeError(env, "hookAddCoverage: the map must be a power of two of at least 2 bytes long (it is " +
                             std::to_string(length) + ")");
  }
  uint64_t begin = 1;  // with end 0: every address
  uint64_t end = 0;
  if (IsGiven(info, 1)) {
    if (TypeOf(env, info[1]) != napi_object) ThrowTypeError(env, "hookAddCoverage: options must be an object");
    napi_value options = info[1];
    napi_value value = nullptr;
    Check(env, napi_get_named_property(env, options, "begin", &value));
    begin = ToOptional64(env, value, begin);
    Check(env, napi_get_named_property(env, options, "end", &value));
    end = ToOptional64(env, value, end);
    // The options' getters may have run script code.
    Require(env, guards::kHookAddCoverage);
  }

  auto coverage = std::make_unique<CoverageHook>();
  uint32_t bits = 0;
  while ((size_t{1} << bits) < length) bits++;
  coverage->shift = 64 - bits;
  coverage->bytes = base;
  coverage->map = Napi::Persistent(Napi::Value(env, keep));
  coverage->engine = this;
  coverage->wholeSpace = CoversWholeSpace(begin, end);
  uc_hook added = 0;
  const uc_err err = uc_hook_add(handle, &added, UC_HOOK_BLOCK, reinterpret_cast<void*>(&onCoverageBlock),
                                 coverage.get(), begin, end);
  if (err != UC_ERR_OK) {
    RetireCoverage(*coverage);
    ThrowEngineError(env, "Failed to add coverage hook", err);
  }
  coverage->hookHandle = added;
  {
    std::lock_guard<std::mutex> lock(mutex);
    coverageHooks.insert_or_assign(added, std::move(coverage));
  }
  // Blocks cached before the hook went in would not call it.
  translationStale = true;
  return Napi::Number::New(env, static_cast<double>(added));
}

}  // namespace tindral
