#include "context_wrap.h"

#include <cstring>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../engine/method_binding.h"
#include "../module/module_data.h"
#include "../registers/register_access.h"

namespace tindral {

Napi::Function ContextWrap::DefineClass(Napi::Env env) {
  using C = ContextWrap;
  return DefineWrappedClass<C>(env, "UnicornContext", GetModuleData(env).contexts,
                                    {
                                        PrototypeMethod<C, &C::Free>("free"),
                                        PrototypeGetter<C, &C::GetSize>("size"),
                                        PrototypeMethod<C, &C::RegRead>("regRead"),
                                        PrototypeMethod<C, &C::RegWrite>("regWrite"),
                                        PrototypeGetter<C, &C::GetArch>("arch"),
                                        PrototypeGetter<C, &C::GetMode>("mode"),
                                    });
}

namespace {

const char* const kEngineGone = "The engine that saved this context is closed";

// Runs `access` on `engine` with `context` loaded, then puts the engine's
// own CPU state back; with `keep`, the state after `access` is first saved
// into `context`. libunicorn 2.0.1's uc_context_reg_read and
// uc_context_reg_write reach outside a context's copy of the CPU for some
// registers (they crash on an ARM PC write or an ARM64 CP_REG read, and read
// a live engine's SPARC register windows), while the engine that saved a
// context holds its state exactly: the registers then behave as
// Unicorn#regRead and regWrite see them after a contextRestore.
template <typename Access>
uc_err WithContextLoaded(uc_engine* engine, uc_context* context, bool keep, Access access) {
  uc_context* own = nullptr;
  uc_err err = uc_context_alloc(engine, &own);
  if (err != UC_ERR_OK) return err;
  err = uc_context_save(engine, own);
  if (err == UC_ERR_OK) err = uc_context_restore(engine, context);
  if (err == UC_ERR_OK) {
    err = access(engine);
    if (err == UC_ERR_OK && keep) err = uc_context_save(engine, context);
    uc_context_restore(engine, own);
  }
  uc_context_free(own);
  return err;
}

// libunicorn 2.0.1's SPARC64 contexts hold none of the general registers
// (%g, %o, %l, %i) nor the PC: contextRestore leaves them as they are.
bool HeldByContexts(int32_t arch, int32_t mode, int32_t id) {
  if (arch != UC_ARCH_SPARC || (mode & UC_MODE_SPARC64) == 0) return true;
  const bool general = (id >= UC_SPARC_REG_G0 && id <= UC_SPARC_REG_I7) ||
                       (id >= UC_SPARC_REG_L0 && id <= UC_SPARC_REG_O7);
  return !general && id != UC_SPARC_REG_PC;
}

void RequireHeld(napi_env env, int32_t arch, int32_t mode, int32_t id) {
  if (!HeldByContexts(arch, mode, id)) {
    throw Napi::Error::New(env, "Register " + std::to_string(id) +
                                    " is not part of a saved SPARC64 context (libunicorn 2.0.1 keeps none of the "
                                    "general registers nor the PC in one)");
  }
}

const char* ArchName(int32_t arch) {
  switch (arch) {
    case UC_ARCH_PPC: return "PowerPC";
    case UC_ARCH_SPARC: return "SPARC";
    default: return "";
  }
}

}  // namespace

ContextPool::~ContextPool() {
  for (size_t i = 0; i < count_; i++) uc_context_free(kept_[i].context);
}

uc_context* ContextPool::Take(int32_t arch, int32_t mode) {
  for (size_t i = count_; i-- > 0;) {
    if (kept_[i].arch == arch && kept_[i].mode == mode) {
      uc_context* context = kept_[i].context;
      kept_[i] = kept_[--count_];
      return context;
    }
  }
  return nullptr;
}

void ContextPool::Give(uc_context* context, int32_t arch, int32_t mode) {
  if (arch == UC_ARCH_PPC || arch == UC_ARCH_SPARC || count_ == kKept) {
    uc_context_free(context);
    return;
  }
  kept_[count_++] = Kept{context, arch, mode};
}

ContextWrap::ContextWrap(const Napi::CallbackInfo& info) : ObjectWrap<ContextWrap>(info) {
  ModuleData& data = GetModuleData(info.Env());
  data.lastConstructedContext = this;
  pool_ = &data.contextPool;
  receivers_ = static_cast<Receivers<ContextWrap>*>(info.Data());
  receivers_->Constructed(this);
}

ContextWrap* ContextWrap::TakeConstructed(napi_env env) {
  ModuleData& data = GetModuleData(env);
  ContextWrap* wrap = data.lastConstructedContext;
  data.lastConstructedContext = nullptr;
  return wrap;
}

ContextWrap::~ContextWrap() {
  if (receivers_ != nullptr) receivers_->Destroyed(this);
  Release();
}

void ContextWrap::Release() {
  if (savedContext != nullptr) {
    pool_->Give(savedContext, savedArch, savedMode);
    savedContext = nullptr;
  }
  fromEngine = false;
  savedSize = 0;
  savedBy.reset();
}

Napi::Value ContextWrap::Free(const Napi::CallbackInfo& info) {
  Release();
  return info.Env().Undefined();
}

Napi::Value ContextWrap::GetSize(const Napi::CallbackInfo& info) {
  const size_t size = savedContext != nullptr && fromEngine ? savedSize : 0;
  return Napi::Number::New(info.Env(), static_cast<double>(size));
}

Napi::Value ContextWrap::GetArch(const Napi::CallbackInfo& info) {
  if (savedContext == nullptr) return info.Env().Undefined();
  return Napi::Number::New(info.Env(), savedArch);
}

Napi::Value ContextWrap::GetMode(const Napi::CallbackInfo& info) {
  if (savedContext == nullptr) return info.Env().Undefined();
  return Napi::Number::New(info.Env(), savedMode);
}

void ContextWrap::Adopt(uc_context* context, EngineWrap& engine) {
  Release();
  savedContext = context;
  fromEngine = true;
  savedArch = engine.arch;
  savedMode = engine.mode;
  savedSize = uc_context_size(engine.handle);
  SavedAgainBy(engine);
}

void ContextWrap::SavedAgainBy(EngineWrap& engine) {
  if (engine.serial == savedSerial && savedBy != nullptr) return;
  savedSerial = engine.serial;
  savedBy = engine.link;
}

uc_context* ContextWrap::ContextFor(int32_t arch, int32_t mode, uint64_t serial) const {
  if (savedContext == nullptr || savedArch != arch || savedMode != mode) return nullptr;
  // A PowerPC context holds pointers to memory of the engine that saved it
  // (its TLB among them), a SPARC context a pointer to that engine's
  // register window: restored into another engine, the two would share (and
  // both free, or one outlive) that memory.
  if ((arch == UC_ARCH_PPC || arch == UC_ARCH_SPARC) && savedSerial != serial) return nullptr;
  return savedContext;
}

std::string ContextWrap::OtherKindText(int32_t arch, int32_t mode, uint64_t serial) const {
  if (savedArch == arch && savedMode == mode && serial != savedSerial) {
    return std::string("Cannot save into this context: it holds the state of another ") + ArchName(arch) +
           " engine, which only that engine can use";
  }
  return "Cannot save into this context: it holds the state of an engine of architecture " +
         std::to_string(savedArch) + " and mode " + std::to_string(savedMode) + ", this engine has architecture " +
         std::to_string(arch) + " and mode " + std::to_string(mode);
}

ContextWrap* ContextWrap::FromValue(napi_env env, napi_value value) {
  // The context last used is recognised by identity, for a fraction of what
  // unwrapping costs (method_binding.h).
  Receivers<ContextWrap>& receivers = GetModuleData(env).contexts;
  if (receivers.IsLast(env, value)) return receivers.last;
  void* native = nullptr;
  // Callers decide what an object of no context means.
  if (napi_unwrap(env, value, &native) != napi_ok) return nullptr;
  if (!receivers.Recognises(native)) return nullptr;
  auto* wrap = static_cast<ContextWrap*>(native);
  receivers.last = wrap;
  return wrap;
}

EngineWrap& ContextWrap::EngineForAccess(napi_env env, const Guard& guard) {
  if (savedContext == nullptr) ThrowError(env, "Invalid context");
  // Null once the engine's native object is gone (its finaliser closes the
  // engine), so a value means a live EngineWrap.
  EngineWrap* engine = savedBy != nullptr ? savedBy->engine : nullptr;
  if (engine == nullptr || engine->closed || engine->serial != savedSerial) ThrowError(env, kEngineGone);
  engine->Require(env, guard);
  return *engine;
}

Napi::Value ContextWrap::RegRead(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  EngineForAccess(env, guards::kContextRegRead);
  RequireArguments(info, 1, "Expected 1 argument: regId");
  const int32_t arch = savedArch;
  const int32_t mode = savedMode;
  const RegisterKind kind = DescribeRegister(arch, mode, ToInt32(env, info[0]));
  RequireHeld(env, arch, mode, kind.id);

  RegisterImage image;
  ReadArgumentsToImage(info, kind, image);
  // A selector's getters may have run script code: freed or refilled the
  // context, or closed or started the engine.
  EngineWrap& engine = EngineForAccess(env, guards::kContextRegRead);
  if (savedArch != arch || savedMode != mode) ThrowError(env, "Invalid context");
  const uc_err err = WithContextLoaded(engine.handle, savedContext, false,
                                       [&](uc_engine* uc) { return uc_reg_read(uc, kind.id, image.bytes); });
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read register", err);
  return Napi::Value(env, ImageToValue(env, kind, image));
}

Napi::Value ContextWrap::RegWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  EngineForAccess(env, guards::kContextRegWrite);
  RequireArguments(info, 2, "Expected 2 arguments: regId, value");
  const int32_t arch = savedArch;
  const int32_t mode = savedMode;
  const RegisterKind kind = DescribeRegister(arch, mode, ToInt32(env, info[0]));
  RequireHeld(env, arch, mode, kind.id);

  RegisterImage image;
  WriteArgumentsToImage(info, kind, image);
  EngineWrap& engine = EngineForAccess(env, guards::kContextRegWrite);
  if (savedArch != arch || savedMode != mode) ThrowError(env, "Invalid context");
  // The engine's own value, to tell a register the context does not hold
  // (some MSRs live outside the part of the CPU a context copies): writing
  // it through the context would change the engine instead.
  RegisterImage before = image;
  uc_err err = uc_reg_read(engine.handle, kind.id, before.bytes);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register", err);
  std::string refusal;
  err = WithContextLoaded(engine.handle, savedContext, true, [&](uc_engine* uc) {
    refusal = RefuseRegisterWrite(uc, arch, mode, kind, image);
    return refusal.empty() ? uc_reg_write(uc, kind.id, image.bytes) : UC_ERR_ARG;
  });
  if (!refusal.empty()) throw Napi::Error::New(env, refusal);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write register", err);
  RegisterImage after = image;
  if (uc_reg_read(engine.handle, kind.id, after.bytes) == UC_ERR_OK &&
      std::memcmp(before.bytes, after.bytes, sizeof before.bytes) != 0) {
    uc_reg_write(engine.handle, kind.id, before.bytes);
    throw Napi::Error::New(env, "Register " + std::to_string(kind.id) +
                                    " is not part of a saved context of this engine (libunicorn 2.0.1 keeps it "
                                    "outside): the write is refused");
  }
  return info.Env().Undefined();
}

}  // namespace tindral
