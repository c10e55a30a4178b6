/*
 * Turns failed calls into node-addon-api exceptions and builds the objects, arrays and Buffers
 * that methods return. The throwing helpers raise C++ exceptions, which the method trampoline
 * catches and hands to JavaScript. The builders pass Node-API statuses through Check, so a failed
 * step leaves by the same route instead of returning a half-made value. The array builder also
 * keeps one helper function per environment in the module data.
 */
#include "errors.h"

#include <vector>

#include "../module/module_data.h"

namespace tindral {

void ThrowError(napi_env env, const char* message) {
  throw Napi::Error::New(env, message);
}

void ThrowTypeError(napi_env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

void ThrowRangeError(napi_env env, const std::string& message) {
  throw Napi::RangeError::New(env, message);
}

std::string EngineErrorMessage(const char* operation, uc_err err) {
  std::string message(operation);
  message += ": ";
  message += uc_strerror(err);
  message += " (code: ";
  message += std::to_string(static_cast<int>(err));
  message += ")";
  return message;
}

void ThrowEngineError(napi_env env, const char* operation, uc_err err) {
  throw Napi::Error::New(env, EngineErrorMessage(operation, err));
}

void ThrowFailedCall(napi_env env) {
  throw Napi::Error::New(env);
}

napi_value NewDataObject(napi_env env, std::initializer_list<std::pair<const char*, napi_value>> fields) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(fields.size());
  for (const auto& field : fields) {
    // Zeroed, so method, getter and setter are null and Node-API defines a data property from
    // `value`.
    napi_property_descriptor descriptor{};
    descriptor.utf8name = field.first;
    descriptor.value = field.second;
    // With no flags set, Node-API would define the property read-only, non-enumerable and
    // non-configurable; these three make it behave like one made by plain assignment.
    descriptor.attributes =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    properties.push_back(descriptor);
  }
  napi_value object = nullptr;
  Check(env, napi_create_object(env, &object));
  Check(env, napi_define_properties(env, object, properties.size(), properties.data()));
  return object;
}

namespace {

// Makes an array of its arguments. Strict code reading no global: patched
// globals change nothing.
constexpr char kArrayOfSource[] = "(function () { 'use strict'; return function (...values) { return values; }; })()";

// As many arguments as one call takes; longer arrays are set element by element.
constexpr size_t kLargestArrayOf = 256;

napi_value ArrayOfFunction(napi_env env) {
  Napi::FunctionReference& cached = GetModuleData(env).arrayOf;
  napi_value function = nullptr;
  if (!cached.IsEmpty()) {
    Check(env, napi_get_reference_value(env, cached.operator napi_ref(), &function));
    return function;
  }
  napi_value script = nullptr;
  Check(env, napi_create_string_utf8(env, kArrayOfSource, NAPI_AUTO_LENGTH, &script));
  Check(env, napi_run_script(env, script, &function));
  // A strong reference: the handle in `function` ends with its scope, and later calls in this
  // environment fetch the function from here instead of running the script again.
  cached = Napi::Persistent(Napi::Function(env, function));
  return function;
}

}  // namespace

napi_value NewArrayOf(napi_env env, const napi_value* values, size_t count) {
  napi_value result = nullptr;
  // 256 values still go through the call, 257 are set one by one; 0 also takes the lower path,
  // where the loop does nothing and the array stays empty.
  if (count != 0 && count <= kLargestArrayOf) {
    napi_value undefined = nullptr;
    Check(env, napi_get_undefined(env, &undefined));
    Check(env, napi_call_function(env, undefined, ArrayOfFunction(env), count, values, &result));
    return result;
  }
  Check(env, napi_create_array_with_length(env, count, &result));
  for (size_t i = 0; i < count; i++) Check(env, napi_set_element(env, result, static_cast<uint32_t>(i), values[i]));
  return result;
}

napi_value NewResultBuffer(napi_env env, size_t size, void** data) {
  napi_value buffer = nullptr;
  if (napi_create_buffer(env, size, data, &buffer) == napi_ok) return buffer;
  bool pending = false;
  napi_value error = nullptr;
  // The exception has to be cleared first, because reading a property is refused while one is
  // pending.
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env, &error) != napi_ok) {
    ThrowFailedCall(env);
  }
  std::string message = "Cannot create a Buffer of that size";
  napi_value text = nullptr;
  size_t length = 0;
  bool isError = false;
  // The null buffer asks only for the length in bytes, without the terminator. If a step fails or
  // the text is empty, the fixed message stands.
  if (napi_is_error(env, error, &isError) == napi_ok && isError &&
      napi_get_named_property(env, error, "message", &text) == napi_ok &&
      napi_get_value_string_utf8(env, text, nullptr, 0, &length) == napi_ok && length > 0) {
    message.assign(length, '\0');
    // Node-API counts the terminator in the buffer size: a 5-byte message needs 6, the last byte
    // landing on the string's own terminator.
    napi_get_value_string_utf8(env, text, message.data(), length + 1, &length);
  }
  throw Napi::Error::New(env, message);
}

}  // namespace tindral
