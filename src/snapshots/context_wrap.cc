#include "context_wrap.h"

#include "../engine/method_binding.h"

namespace tindral {

// Marks JavaScript objects created by the UnicornContext constructor.
const napi_type_tag ContextWrap::kTypeTag = {0x2b8f5e9a13c64d07ULL, 0xa4d1706c5e3b9f28ULL};

Napi::Function ContextWrap::DefineClass(Napi::Env env) {
  using C = ContextWrap;
  return ObjectWrap<C>::DefineClass(env, "UnicornContext",
                                    {
                                        PrototypeMethod<C, &C::Free>("free"),
                                        PrototypeGetter<C, &C::GetSize>("size"),
                                    });
}

namespace {

// Each thread runs at most one environment's script code.
thread_local ContextWrap* lastConstructed = nullptr;

}  // namespace

ContextWrap::ContextWrap(const Napi::CallbackInfo& info) : ObjectWrap<ContextWrap>(info) {
  napi_env env = info.Env();
  if (napi_type_tag_object(env, info.This(), &kTypeTag) != napi_ok) throw Napi::Error::New(env);
  lastConstructed = this;
}

ContextWrap* ContextWrap::TakeConstructed() {
  ContextWrap* wrap = lastConstructed;
  lastConstructed = nullptr;
  return wrap;
}

ContextWrap::~ContextWrap() { Release(); }

void ContextWrap::Release() {
  if (savedContext != nullptr) {
    uc_context_free(savedContext);
    savedContext = nullptr;
  }
  savedSize = 0;
}

Napi::Value ContextWrap::Free(const Napi::CallbackInfo& info) {
  Release();
  return info.Env().Undefined();
}

Napi::Value ContextWrap::GetSize(const Napi::CallbackInfo& info) {
  const size_t size = savedContext != nullptr && engineHandle != nullptr ? savedSize : 0;
  return Napi::Number::New(info.Env(), static_cast<double>(size));
}

void ContextWrap::Adopt(uc_context* context, uc_engine* engine, int32_t arch, int32_t mode,
                        uint64_t serial) {
  Release();
  savedContext = context;
  engineHandle = engine;
  savedArch = arch;
  savedMode = mode;
  savedSerial = serial;
  savedSize = uc_context_size(engine);
}

uc_context* ContextWrap::ContextFor(int32_t arch, int32_t mode, uint64_t serial) const {
  if (savedContext == nullptr || savedArch != arch || savedMode != mode) return nullptr;
  // A PowerPC context holds pointers to memory of the engine that saved it
  // (its TLB among them); restored into another engine, both engines would
  // free that memory when they close.
  if (arch == UC_ARCH_PPC && savedSerial != serial) return nullptr;
  return savedContext;
}

ContextWrap* ContextWrap::FromValue(napi_env env, napi_value value) {
  bool tagged = false;
  if (napi_check_object_type_tag(env, value, &kTypeTag, &tagged) != napi_ok || !tagged) {
    return nullptr;
  }
  void* native = nullptr;
  if (napi_unwrap(env, value, &native) != napi_ok) return nullptr;
  return static_cast<ContextWrap*>(native);
}

}  // namespace tindral
