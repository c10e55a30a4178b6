/*
 * Finds the shared buffer behind a script value and gives native code its bytes. SharedBufferOf
 * reduces the value to the buffer, and WholeView builds a Uint8Array over that buffer to read its
 * address and length. Refused values throw a TypeError with the caller's `notShared` text.
 */
#include "shared_memory.h"

#include "../engine/arguments.h"
#include "../engine/errors.h"
#include "../module/module_data.h"

namespace tindral {

napi_value SharedBufferOf(napi_env env, napi_value value, const char* notShared) {
  if (IsArrayBuffer(env, value)) ThrowTypeError(env, notShared);
  // A view stands for its whole buffer: one that starts at byte 64 still yields the buffer from
  // byte 0.
  if (IsTypedArray(env, value)) {
    napi_value underlying = nullptr;
    Check(env, napi_get_typedarray_info(env, value, nullptr, nullptr, nullptr, &underlying, nullptr));
    if (underlying == nullptr || IsArrayBuffer(env, underlying)) ThrowTypeError(env, notShared);
    return underlying;
  }
  if (TypeOf(env, value) != napi_object) ThrowTypeError(env, notShared);
  // SharedArrayBuffer.prototype.byteLength's getter accepts real shared
  // buffers only, and runs no script code on anything else.
  ModuleData& data = GetModuleData(env);
  if (data.sharedByteLength.IsEmpty()) ThrowTypeError(env, notShared);
  napi_value result = nullptr;
  // The value is the getter's `this`. Success is the proof wanted; the length returned is dropped.
  if (napi_call_function(env, value, data.sharedByteLength.Value(), 0, nullptr, &result) != napi_ok) {
    // The getter's exception has to go before the TypeError can be thrown in its place.
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    ThrowTypeError(env, notShared);
  }
  return value;
}

napi_value WholeView(napi_env env, napi_value shared, uint8_t*& base, size_t& length, const char* notShared) {
  ModuleData& data = GetModuleData(env);
  if (data.uint8Array.IsEmpty()) ThrowTypeError(env, notShared);
  napi_value view = nullptr;
  if (napi_new_instance(env, data.uint8Array.Value(), 1, &shared, &view) != napi_ok) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    ThrowTypeError(env, notShared);
  }
  if (!IsTypedArray(env, view)) ThrowTypeError(env, notShared);
  napi_typedarray_type type = napi_int8_array;
  size_t elements = 0;
  void* dataPointer = nullptr;
  napi_value underlying = nullptr;
  size_t offset = 0;
  Check(env, napi_get_typedarray_info(env, view, &type, &elements, &dataPointer, &underlying, &offset));
  // Given something other than a buffer, the constructor would copy it into a new plain
  // ArrayBuffer, which the last test refuses.
  if (type != napi_uint8_array || offset != 0 || underlying == nullptr || IsArrayBuffer(env, underlying)) {
    ThrowTypeError(env, notShared);
  }
  base = static_cast<uint8_t*>(dataPointer);
  // Elements are single bytes here, so their count is the byte length.
  length = elements;
  return view;
}

}  // namespace tindral
