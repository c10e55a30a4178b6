#include "event_pump.h"

#include <new>

#include "../module/module_data.h"

namespace tindral {

namespace {

// The stage as typed arrays (EventStage, event_queue.h; a record is 32
// bytes from byte 8): `words` (BigUint64Array) holds the address of record i
// at 1 + 4i, its value at 2 + 4i and its sequence number at 3 + 4i; `sizes`
// (Uint32Array) and `ints` (Int32Array) hold its size at 8 + 8i; `halves`
// (Uint16Array) its type at 18 + 16i and its flags at 19 + 16i (kSequenced
// 1, kAfterCodeEvent 2: the memory callback's trailing sequence argument, or
// undefined, or none); ints[0] and ints[1] are `progress` and `deleted`.
// Strict code: the callback gets `this` undefined, as from a native call. No
// global is read, so patched globals change nothing.
constexpr char kCodePump[] =
    "(function (callback, words, sizes, ints, halves) { 'use strict';"
    " return function (start, count) { for (let i = start; i < count; i++) { ints[0] = i + 1;"
    " callback(words[1 + 4 * i], sizes[8 + 8 * i], words[2 + 4 * i]); if (ints[1] !== 0) return; } }; })";
constexpr char kBlockPump[] =
    "(function (callback, words, sizes, ints, halves) { 'use strict';"
    " return function (start, count) { for (let i = start; i < count; i++) { ints[0] = i + 1;"
    " callback(words[1 + 4 * i], sizes[8 + 8 * i]); if (ints[1] !== 0) return; } }; })";
constexpr char kMemoryPump[] =
    "(function (callback, words, sizes, ints, halves) { 'use strict';"
    " return function (start, count) { for (let i = start; i < count; i++) { ints[0] = i + 1;"
    " const flags = halves[19 + 16 * i];"
    " if (flags === 0) callback(halves[18 + 16 * i], words[1 + 4 * i], ints[8 + 8 * i], words[2 + 4 * i]);"
    " else callback(halves[18 + 16 * i], words[1 + 4 * i], ints[8 + 8 * i], words[2 + 4 * i],"
    " flags === 3 ? words[3 + 4 * i] : void 0);"
    " if (ints[1] !== 0) return; } }; })";
static_assert(kSequenced == 1 && kAfterCodeEvent == 2, "the flags the memory pump compares");

// Which factory serves a kind of hook, or -1.
int PumpShape(HookKind kind) {
  switch (kind) {
    case HookKind::Code: return 0;
    case HookKind::Block: return 1;
    case HookKind::Memory:
    case HookKind::InvalidMemory: return 2;
    default: return -1;
  }
}

constexpr const char* kPumpSources[] = {kCodePump, kBlockPump, kMemoryPump};

// The shape's factory, compiled the first time an environment needs it.
napi_value PumpFactory(napi_env env, int shape) {
  Napi::FunctionReference& cached = GetModuleData(env).eventPumpFactories[shape];
  napi_value factory = nullptr;
  if (!cached.IsEmpty() && napi_get_reference_value(env, cached.operator napi_ref(), &factory) == napi_ok &&
      factory != nullptr) {
    return factory;
  }
  napi_value script = nullptr;
  if (napi_create_string_utf8(env, kPumpSources[shape], NAPI_AUTO_LENGTH, &script) != napi_ok ||
      napi_run_script(env, script, &factory) != napi_ok) {
    return nullptr;
  }
  cached = Napi::Persistent(Napi::Function(env, factory));
  return factory;
}

// The ArrayBuffer over the stage shares in owning it.
void ReleaseStage(napi_env /*env*/, void* /*data*/, void* hint) {
  delete static_cast<std::shared_ptr<EventStage>*>(hint);
}

napi_value Fail(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  return nullptr;
}

}  // namespace

napi_value CreateEventPump(napi_env env, HookKind kind, napi_value callback,
                           std::shared_ptr<EventStage>& stage) {
  const int shape = PumpShape(kind);
  if (shape < 0) return nullptr;
  auto created = std::make_shared<EventStage>();
  auto* owner = new std::shared_ptr<EventStage>(created);
  napi_value buffer = nullptr;
  if (napi_create_external_arraybuffer(env, created.get(), sizeof(EventStage), ReleaseStage, owner,
                                       &buffer) != napi_ok) {
    delete owner;
    return Fail(env);
  }
  napi_value factory = nullptr;
  napi_value argv[5] = {callback, nullptr, nullptr, nullptr, nullptr};
  napi_value receiver = nullptr;
  napi_value pump = nullptr;
  if (napi_create_typedarray(env, napi_biguint64_array, sizeof(EventStage) / 8, buffer, 0, &argv[1]) != napi_ok ||
      napi_create_typedarray(env, napi_uint32_array, sizeof(EventStage) / 4, buffer, 0, &argv[2]) != napi_ok ||
      napi_create_typedarray(env, napi_int32_array, sizeof(EventStage) / 4, buffer, 0, &argv[3]) != napi_ok ||
      napi_create_typedarray(env, napi_uint16_array, sizeof(EventStage) / 2, buffer, 0, &argv[4]) != napi_ok ||
      (factory = PumpFactory(env, shape)) == nullptr || napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, factory, 5, argv, &pump) != napi_ok) {
    return Fail(env);
  }
  stage = std::move(created);
  return pump;
}

}  // namespace tindral
