// ContextWrap: the native object behind every JavaScript `UnicornContext`.
// It owns at most one saved CPU context and remembers which kind of engine
// saved it, so it never needs that engine again.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>

namespace tindral {

class ContextWrap : public Napi::ObjectWrap<ContextWrap> {
 public:
  static const napi_type_tag kTypeTag;
  static Napi::Function DefineClass(Napi::Env env);

  explicit ContextWrap(const Napi::CallbackInfo& info);
  ~ContextWrap() override;

  Napi::Value Free(const Napi::CallbackInfo& info);
  Napi::Value GetSize(const Napi::CallbackInfo& info);

  // Takes ownership of `context`, saved by `engine` (the engine numbered
  // `serial`) of `arch` and `mode`.
  void Adopt(uc_context* context, uc_engine* engine, int32_t arch, int32_t mode, uint64_t serial);

  // The saved context when it can be restored into the engine numbered
  // `serial`, of `arch` and `mode`, else null.
  uc_context* ContextFor(int32_t arch, int32_t mode, uint64_t serial) const;

  // The ContextWrap behind `value`, or null when it is not a UnicornContext.
  static ContextWrap* FromValue(napi_env env, napi_value value);

  // The ContextWrap the constructor made last on this thread (null once
  // taken): what a constructor call made from native code just created,
  // known without looking the object up again.
  static ContextWrap* TakeConstructed();

  uc_context* savedContext = nullptr;
  uc_engine* engineHandle = nullptr;

 private:
  void Release();

  int32_t savedArch = 0;
  int32_t savedMode = 0;
  uint64_t savedSerial = 0;
  size_t savedSize = 0;
};

}  // namespace tindral
