// ContextWrap: the native object behind every JavaScript `UnicornContext`.
// It owns at most one saved CPU context and remembers which kind of engine
// saved it, so that restoring it never needs that engine again; reading and
// writing its registers does (see RegRead).
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../engine/guards.h"

namespace tindral {

class EngineWrap;
struct EngineLink;

// The allocations of freed contexts, kept for the next contexts saved by an
// engine of the same architecture and mode: an x86-64 context is 5.5 KiB,
// which the allocator does not hand out cheaply. One per environment
// (ModuleData), JavaScript thread only. PowerPC and SPARC contexts point
// into the engine that saved them and are never kept.
class ContextPool {
 public:
  ContextPool() = default;
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  ~ContextPool();

  // An allocation for a context of an engine of `arch` and `mode`, or null.
  uc_context* Take(int32_t arch, int32_t mode);
  // Frees `context`, saved by an engine of `arch` and `mode`, or keeps it.
  void Give(uc_context* context, int32_t arch, int32_t mode);

 private:
  struct Kept {
    uc_context* context;
    int32_t arch;
    int32_t mode;
  };
  static constexpr size_t kKept = 8;
  Kept kept_[kKept] = {};
  size_t count_ = 0;
};
template <typename T>
struct Receivers;

class ContextWrap : public Napi::ObjectWrap<ContextWrap> {
 public:
  // Told from other wrapped objects as one of the live contexts
  // (method_binding.h): contexts are made too often for a type tag.
  static constexpr bool kTagged = false;
  static Napi::Function DefineClass(Napi::Env env);

  explicit ContextWrap(const Napi::CallbackInfo& info);
  ~ContextWrap() override;

  Napi::Value Free(const Napi::CallbackInfo& info);
  Napi::Value GetSize(const Napi::CallbackInfo& info);
  Napi::Value RegRead(const Napi::CallbackInfo& info);
  Napi::Value RegWrite(const Napi::CallbackInfo& info);
  Napi::Value GetArch(const Napi::CallbackInfo& info);
  Napi::Value GetMode(const Napi::CallbackInfo& info);

  // Takes ownership of `context`, just saved by `engine`.
  void Adopt(uc_context* context, EngineWrap& engine);

  // `engine`, of the kind ContextFor accepts, has just saved into the
  // context again: it is now the one that saved it.
  void SavedAgainBy(EngineWrap& engine);

  // The saved context when it can be restored into the engine numbered
  // `serial`, of `arch` and `mode`, else null.
  uc_context* ContextFor(int32_t arch, int32_t mode, uint64_t serial) const;

  // Why an engine of `arch` and `mode` numbered `serial` may not save into
  // this context (which holds one that ContextFor refuses it).
  std::string OtherKindText(int32_t arch, int32_t mode, uint64_t serial) const;

  // The ContextWrap behind `value`, or null when it is not a UnicornContext.
  static ContextWrap* FromValue(napi_env env, napi_value value);

  // The ContextWrap the constructor made last in `env` (null once taken):
  // what a constructor call made from native code just created, known
  // without looking the object up again. (Kept with the environment's data
  // rather than in thread-local storage: the module then has none.)
  static ContextWrap* TakeConstructed(napi_env env);

  uc_context* savedContext = nullptr;
  // The context was saved by an engine (and not freed since).
  bool fromEngine = false;

 private:
  void Release();

  // The engine that saved the context, checked to be open and idle, for
  // access to the context's registers; throws otherwise.
  EngineWrap& EngineForAccess(napi_env env, const Guard& guard);

  // The environment's record this context is counted in, and where its
  // allocation goes once freed.
  Receivers<ContextWrap>* receivers_ = nullptr;
  ContextPool* pool_ = nullptr;
  int32_t savedArch = 0;
  int32_t savedMode = 0;
  uint64_t savedSerial = 0;
  size_t savedSize = 0;
  // The engine that saved the context, held weakly: a context never keeps
  // its engine alive.
  std::shared_ptr<EngineLink> savedBy;
};

}  // namespace tindral
