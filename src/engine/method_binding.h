// Binds prototype methods and getters of a wrapped class to native member
// functions, each with its guard (guards.h), checked before the member is
// entered: `T::Require(env, guard)` for every guard but kAlways. An object
// of another class (or a plain object) is refused and
// never reinterpreted as this class's native object. For methods the runtime
// checks the receiver itself: napi_define_class gives every prototype method
// the class's signature, so V8 throws TypeError "Illegal invocation" before
// the method is entered unless the receiver was made by this class's
// constructor (which wraps it). Getters have no such check, so their receiver
// is identified by its type tag before it is unwrapped; the tag costs about
// as much as the rest of a register read, which is why methods skip it.
#pragma once

#include <napi.h>

#include <new>

#include "guards.h"

namespace tindral {

template <typename T, bool kReceiverChecked>
T* UnwrapReceiver(napi_env env, napi_value receiver) {
  bool tagged = kReceiverChecked;
  if (!kReceiverChecked &&
      (napi_check_object_type_tag(env, receiver, &T::kTypeTag, &tagged) != napi_ok || !tagged)) {
    // What unwrapping a foreign object reports.
    throw Napi::Error::New(env, "Invalid argument");
  }
  void* native = nullptr;
  if (napi_unwrap(env, receiver, &native) != napi_ok || native == nullptr) {
    throw Napi::Error::New(env);
  }
  return static_cast<T*>(native);
}

template <typename T, Napi::Value (T::*Method)(const Napi::CallbackInfo&), bool kReceiverChecked,
          const Guard& kGuard>
napi_value InvokeMember(napi_env env, napi_callback_info callbackInfo) noexcept {
  try {
    Napi::CallbackInfo info(env, callbackInfo);
    T* self = UnwrapReceiver<T, kReceiverChecked>(env, info.This());
    if constexpr (kGuard.access != Access::Always) self->Require(env, kGuard);
    return (self->*Method)(info);
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
  } catch (const std::bad_alloc&) {
    Napi::Error::New(env, "Out of memory").ThrowAsJavaScriptException();
  } catch (const std::exception& error) {
    Napi::Error::New(env, error.what()).ThrowAsJavaScriptException();
  }
  return nullptr;
}

template <typename T, Napi::Value (T::*Method)(const Napi::CallbackInfo&), const Guard& kGuard = guards::kAlways>
Napi::ClassPropertyDescriptor<T> PrototypeMethod(const char* name) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.method = &InvokeMember<T, Method, true, kGuard>;
  descriptor.attributes = napi_default;
  return Napi::ClassPropertyDescriptor<T>(descriptor);
}

template <typename T, Napi::Value (T::*Getter)(const Napi::CallbackInfo&)>
Napi::ClassPropertyDescriptor<T> PrototypeGetter(const char* name) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.getter = &InvokeMember<T, Getter, false, guards::kAlways>;
  descriptor.attributes = napi_default;
  return Napi::ClassPropertyDescriptor<T>(descriptor);
}

}  // namespace tindral
