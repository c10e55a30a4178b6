// Binds prototype methods and getters of a wrapped class to native member
// functions, each with its guard (guards.h), checked before the member is
// entered: `T::Require(env, guard)` for every guard but kAlways. An object
// of another class (or a plain object) is refused and
// never reinterpreted as this class's native object. For methods the runtime
// checks the receiver itself: napi_define_class gives every prototype method
// the class's signature, so V8 throws TypeError "Illegal invocation" before
// the method is entered unless the receiver was made by this class's
// constructor (which wraps it). Getters have no such check, so their receiver
// is identified by its type tag before it is unwrapped.
//
// Finding the native object is the costly part of a small call: in Node.js
// 20 napi_unwrap (and the type tag) is a property lookup of about 500
// instructions, several times a register read. So each environment counts
// the live native objects of each class and remembers the last receiver
// (Receivers, in its ModuleData). A method's receiver passed the class's
// signature check, so with one live object of the class it is that one (no
// call at all); otherwise a call on the last receiver again, the common case
// of a loop over one engine, is recognised by identity through the wrap's
// own weak reference (about 200 instructions). Identity also proves the
// class, so a getter called on the last receiver skips the type tag.
#pragma once

#include <napi.h>

#include <initializer_list>
#include <new>
#include <unordered_set>
#include <vector>

#include "guards.h"

namespace tindral {

// The live native objects of a class in one environment and the last
// receiver among them (JavaScript thread only). A constructor that completes
// counts its object, its destructor (the finaliser, which runs only once the
// JavaScript object is gone) takes it back; an object whose constructor
// threw is never handed to script code, so every receiver a signature check
// lets through is counted.
//
// Objects of a class with `T::kTagged` carry a type tag that tells them from
// other wrapped objects. Tagging costs a property of its own (a map
// transition, about 1000 instructions), too much for objects made as often
// as contexts: objects of the other classes are told by their native object
// being one of `members`, the live ones.
template <typename T>
struct Receivers {
  uint32_t live = 0;
  T* last = nullptr;  // live, or null
  std::unordered_set<const T*> members;  // untagged classes only

  void Constructed(T* native) {
    if constexpr (!T::kTagged) members.insert(native);
    live++;
    last = native;
  }
  void Destroyed(const T* native) {
    if constexpr (!T::kTagged) members.erase(native);
    live--;
    if (last == native) last = nullptr;
  }
  // Whether `native`, unwrapped from some object, is one of the live
  // objects of this class.
  bool Recognises(const void* native) const {
    return native != nullptr && members.count(static_cast<const T*>(native)) != 0;
  }
  // Whether `receiver` is the JavaScript object of `last`.
  bool IsLast(napi_env env, napi_value receiver) const {
    napi_value object = nullptr;
    bool same = false;
    return last != nullptr && napi_get_reference_value(env, static_cast<napi_ref>(*last), &object) == napi_ok &&
           object != nullptr && napi_strict_equals(env, object, receiver, &same) == napi_ok && same;
  }
};

// `kReceiverChecked`: the receiver is known to be an object of the class;
// else it is identified first (a foreign object: Error "Invalid argument",
// what unwrapping one reports).
template <typename T, bool kReceiverChecked>
T* UnwrapReceiver(napi_env env, napi_value receiver, const Receivers<T>& receivers) {
  if constexpr (!kReceiverChecked && T::kTagged) {
    bool tagged = false;
    if (napi_check_object_type_tag(env, receiver, &T::kTypeTag, &tagged) != napi_ok || !tagged) {
      throw Napi::Error::New(env, "Invalid argument");
    }
  }
  void* native = nullptr;
  if (napi_unwrap(env, receiver, &native) != napi_ok || native == nullptr) {
    throw Napi::Error::New(env);
  }
  if constexpr (!kReceiverChecked && !T::kTagged) {
    if (!receivers.Recognises(native)) throw Napi::Error::New(env, "Invalid argument");
  }
  return static_cast<T*>(native);
}

// The native object of `receiver`, with the environment's record of T.
// `kReceiverChecked`: a method's receiver, which the signature check proved
// to be an object of the class.
template <typename T, bool kReceiverChecked>
T* NativeReceiver(napi_env env, napi_value receiver, Receivers<T>& receivers) {
  // The only live object of the class is `last` once it is known.
  if (kReceiverChecked && receivers.live == 1 && receivers.last != nullptr) return receivers.last;
  if (receivers.IsLast(env, receiver)) return receivers.last;
  T* native = UnwrapReceiver<T, kReceiverChecked>(env, receiver, receivers);
  receivers.last = native;
  return native;
}

template <typename T, Napi::Value (T::*Method)(const Napi::CallbackInfo&), bool kReceiverChecked,
          const Guard& kGuard>
napi_value InvokeMember(napi_env env, napi_callback_info callbackInfo) noexcept {
  try {
    Napi::CallbackInfo info(env, callbackInfo);
    // DefineWrappedClass made the environment's record the data of every member.
    T* self = NativeReceiver<T, kReceiverChecked>(env, info.This(), *static_cast<Receivers<T>*>(info.Data()));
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

// Defines class T with `members` (PrototypeMethod, PrototypeGetter), each
// given the environment's record of T as its data, as is the constructor.
template <typename T>
Napi::Function DefineWrappedClass(Napi::Env env, const char* name, Receivers<T>& receivers,
                                  std::initializer_list<Napi::ClassPropertyDescriptor<T>> members) {
  std::vector<Napi::ClassPropertyDescriptor<T>> described(members);
  for (Napi::ClassPropertyDescriptor<T>& member : described) {
    static_cast<napi_property_descriptor&>(member).data = &receivers;
  }
  return Napi::ObjectWrap<T>::DefineClass(env, name, described, &receivers);
}

}  // namespace tindral
