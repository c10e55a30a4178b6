// Binds prototype methods and getters of a wrapped class to native member
// functions. The receiver is identified by its type tag before it is
// unwrapped, so an object of another class (or a plain object) is refused and
// never reinterpreted as this class's native object.
#pragma once

#include <napi.h>

#include <new>

namespace tindral {

template <typename T>
T* UnwrapReceiver(napi_env env, napi_value receiver) {
  bool tagged = false;
  if (napi_check_object_type_tag(env, receiver, &T::kTypeTag, &tagged) != napi_ok || !tagged) {
    // What unwrapping a foreign object reports.
    throw Napi::Error::New(env, "Invalid argument");
  }
  void* native = nullptr;
  if (napi_unwrap(env, receiver, &native) != napi_ok || native == nullptr) {
    throw Napi::Error::New(env);
  }
  return static_cast<T*>(native);
}

template <typename T, Napi::Value (T::*Method)(const Napi::CallbackInfo&)>
napi_value InvokeMember(napi_env env, napi_callback_info callbackInfo) noexcept {
  try {
    Napi::CallbackInfo info(env, callbackInfo);
    T* self = UnwrapReceiver<T>(env, info.This());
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

template <typename T, Napi::Value (T::*Method)(const Napi::CallbackInfo&)>
Napi::ClassPropertyDescriptor<T> PrototypeMethod(const char* name) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.method = &InvokeMember<T, Method>;
  descriptor.attributes = napi_default;
  return Napi::ClassPropertyDescriptor<T>(descriptor);
}

template <typename T, Napi::Value (T::*Getter)(const Napi::CallbackInfo&)>
Napi::ClassPropertyDescriptor<T> PrototypeGetter(const char* name) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.getter = &InvokeMember<T, Getter>;
  descriptor.attributes = napi_default;
  return Napi::ClassPropertyDescriptor<T>(descriptor);
}

}  // namespace tindral
