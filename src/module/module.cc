// Module registration: defines the classes, builds the constant objects and
// fills the exports in their fixed order.
#include <napi.h>
#include <unicorn/unicorn.h>

#include <string>

#include "../constants/constants.h"
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../snapshots/context_wrap.h"
#include "module_data.h"

namespace tindral {

// Returns the object that Init installed for this environment, so the main thread and each Worker
// get their own. The pointer is dereferenced right after the check, so the code relies on
// ThrowError leaving by an exception.
ModuleData& GetModuleData(napi_env env) {
  ModuleData* data = Napi::Env(env).GetInstanceData<ModuleData>();
  if (data == nullptr) ThrowError(env, "Module is not initialised in this environment");
  return *data;
}

namespace {

Napi::Value Version(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  unsigned int major = 0;
  unsigned int minor = 0;
  // uc_version fills both out-parameters and also returns the version packed into one integer,
  // which is passed on as it comes.
  const unsigned int combined = uc_version(&major, &minor);
  Napi::Object result = Napi::Object::New(env);
  result.Set("major", Napi::Number::New(env, major));
  result.Set("minor", Napi::Number::New(env, minor));
  result.Set("combined", Napi::Number::New(env, combined));
  result.Set("string", Napi::String::New(env, std::to_string(major) + "." + std::to_string(minor)));
  return result;
}

Napi::Value ArchSupported(const Napi::CallbackInfo& info) {
  RequireArguments(info, 1, "Expected 1 argument: arch");
  // The number is not checked against the known architectures here: uc_arch_supported answers
  // false for one it does not know.
  const int32_t arch = ToInt32(info.Env(), info[0]);
  return Napi::Boolean::New(info.Env(), uc_arch_supported(static_cast<uc_arch>(arch)));
}

Napi::Value StrError(const Napi::CallbackInfo& info) {
  RequireArguments(info, 1, "Expected 1 argument: errorCode");
  // uc_strerror has a text for unknown codes too, so any integer yields a string.
  const int32_t code = ToInt32(info.Env(), info[0]);
  return Napi::String::New(info.Env(), uc_strerror(static_cast<uc_err>(code)));
}

}  // namespace

// Missing globals leave the references empty; shared rings are then refused.
void CaptureBufferBuiltins(Napi::Env env, ModuleData& data) {
  // Reading a missing global gives undefined rather than an error, hence the IsFunction tests.
  // `Object` and its function are not tested: if they are unusable, the call throws into the catch
  // below, and references captured before that point stay set.
  try {
    Napi::Object global = env.Global();
    Napi::Object objectClass = global.Get("Object").As<Napi::Object>();
    Napi::Function describe = objectClass.Get("getOwnPropertyDescriptor").As<Napi::Function>();
    Napi::Value shared = global.Get("SharedArrayBuffer");
    if (shared.IsFunction()) {
      Napi::Value prototype = shared.As<Napi::Object>().Get("prototype");
      // byteLength is an accessor, and reading it on the prototype itself would throw because the
      // prototype is no buffer. The descriptor yields the getter as a function, which can later be
      // called with the value under test as its receiver.
      Napi::Value descriptor = describe.Call(objectClass, {prototype, Napi::String::New(env, "byteLength")});
      if (descriptor.IsObject()) {
        Napi::Value getter = descriptor.As<Napi::Object>().Get("get");
        if (getter.IsFunction()) data.sharedByteLength = Napi::Persistent(getter.As<Napi::Function>());
      }
    }
    Napi::Value plain = global.Get("ArrayBuffer");
    if (plain.IsFunction()) {
      Napi::Value prototype = plain.As<Napi::Object>().Get("prototype");
      Napi::Value descriptor = describe.Call(objectClass, {prototype, Napi::String::New(env, "resizable")});
      // A runtime without resizable buffers has no such property: the descriptor is then undefined
      // and the reference stays empty.
      if (descriptor.IsObject()) {
        Napi::Value getter = descriptor.As<Napi::Object>().Get("get");
        if (getter.IsFunction()) data.resizable = Napi::Persistent(getter.As<Napi::Function>());
      }
    }
    Napi::Value uint8Array = global.Get("Uint8Array");
    if (uint8Array.IsFunction()) data.uint8Array = Napi::Persistent(uint8Array.As<Napi::Function>());
    Napi::Value buffer = global.Get("Buffer");
    if (buffer.IsFunction()) {
      Napi::Value allocUnsafe = buffer.As<Napi::Object>().Get("allocUnsafe");
      if (allocUnsafe.IsFunction()) data.allocUnsafe = Napi::Persistent(allocUnsafe.As<Napi::Function>());
    }
  } catch (const Napi::Error&) {
    // A script that tampered with these globals gets no shared rings.
  }
}

// What the package's entry point hands over while the module registers.
void CaptureEntryPointValues(Napi::Env env, ModuleData& data) {
  try {
    Napi::Object symbolClass = env.Global().Get("Symbol").As<Napi::Object>();
    Napi::Function symbolFor = symbolClass.Get("for").As<Napi::Function>();
    // Symbol.for looks the key up in the runtime's global symbol registry, so script and native
    // code reach the same symbol by spelling the same text, without passing it to each other.
    Napi::Value markKey = symbolFor.Call(symbolClass, {Napi::String::New(env, "tindral_unicorn.markAsUntransferable")});
    Napi::Value mark = env.Global().Get(markKey);
    if (mark.IsFunction()) data.markAsUntransferable = Napi::Persistent(mark.As<Napi::Function>());
    Napi::Value mainKey = symbolFor.Call(symbolClass, {Napi::String::New(env, "tindral_unicorn.isMainThread")});
    // Only the value true counts. An absent property reads as undefined and gives false, the same
    // as the field's default.
    data.mainThread = env.Global().Get(mainKey).StrictEquals(Napi::Boolean::New(env, true));
  } catch (const Napi::Error&) {
    // Loaded without the entry point: mapped Buffers stay transferable, and
    // synchronous runs watch for a Worker's termination.
  }
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // First: the classes keep their records of live objects in it.
  auto* data = new ModuleData();
  // From here the environment owns the object and deletes it at teardown, and GetModuleData works.
  env.SetInstanceData<ModuleData>(data);
  exports.Set("Unicorn", EngineWrap::DefineClass(env));
  Napi::Function contextClass = ContextWrap::DefineClass(env);
  // A strong reference keeps the class usable from native code even if a script deletes the
  // export.
  data->contextConstructor = Napi::Persistent(contextClass);
  exports.Set("UnicornContext", contextClass);
  // Done while the module loads, so that a script replacing these globals later does not change
  // the functions already held.
  CaptureBufferBuiltins(env, *data);
  CaptureEntryPointValues(env, *data);
  // It touches no state and cannot fail by itself, so a failed call says something about the
  // environment.
  data->probe = Napi::Persistent(Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
    return info.Env().Undefined();
  }));

  exports.Set("ARCH", BuildArchConstants(env));
  exports.Set("MODE", BuildModeConstants(env));
  exports.Set("PROT", BuildProtConstants(env));
  exports.Set("HOOK", BuildHookConstants(env));
  exports.Set("MEM", BuildMemConstants(env));
  exports.Set("QUERY", BuildQueryConstants(env));
  exports.Set("ERR", BuildErrConstants(env));
  exports.Set("X86_REG", BuildX86Registers(env));
  exports.Set("ARM_REG", BuildArmRegisters(env));
  exports.Set("ARM64_REG", BuildArm64Registers(env));
  exports.Set("MIPS_REG", BuildMipsRegisters(env));

  exports.Set("version", Napi::Function::New(env, Version, ""));
  exports.Set("archSupported", Napi::Function::New(env, ArchSupported, ""));
  exports.Set("strerror", Napi::Function::New(env, StrError, ""));
  return exports;
}

}  // namespace tindral

// NODE_API_MODULE pastes the function's name into an identifier of its own, which the qualified
// name tindral::Init could not form; hence this forwarder at global scope.
static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return tindral::Init(env, exports);
}

NODE_API_MODULE(tindral_unicorn, InitModule)
