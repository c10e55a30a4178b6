// The memory records of stateSave, one per mapped region: `address`, `size`,
// `perms` and `data`, a Buffer with the region's bytes. A record is a plain
// object whose four properties are accessors backed by a SavedRegion, so that
// stateRestore knows what a record still says without reading it: its fields
// change only through their setters (they cannot be redefined or deleted),
// and the bytes of its Buffer only once the `data` getter has handed the
// Buffer out.
#pragma once

#include <napi.h>

#include <cstdint>

#include "../engine/arguments.h"

namespace tindral {

class SavedRegion {
 public:
  static const napi_type_tag kTypeTag;

  // How records show their values in util.inspect (accessors would show as
  // [Getter/Setter]): the key util.inspect looks up, and the function. Made
  // once for the records of one save.
  struct Inspection {
    napi_value key;
    napi_value function;
  };
  static Inspection NewInspection(napi_env env);

  // A new record of the region at `address` (as the library lists it) whose
  // bytes `data` holds, a Buffer of `size` bytes that nothing else refers
  // to. An unreadable region's record also gets `error`.
  static napi_value New(napi_env env, const Inspection& inspection, uint64_t address, uint64_t size,
                        uint32_t perms, napi_value data, bool readable);

  // The SavedRegion behind `value` while no property of the record has been
  // assigned; null for anything else (hand-made records included, and
  // values that are not objects).
  static SavedRegion* Unedited(napi_env env, napi_value value);

  // Names the record for the life of the process: what a region of an
  // engine holds is known by this number.
  const uint64_t serial;
  const uint64_t address;
  const uint64_t size;
  const uint32_t perms;

  // The script has the Buffer and may have changed its bytes.
  bool Exposed() const { return exposed; }
  // A property was assigned: the record says what its getters say now.
  bool Edited() const { return assignedFields != 0; }

  // The Buffer, and its bytes as they are now: `size` bytes, or none once it
  // was detached (which takes having had it).
  napi_value Data() const { return data.Value(); }
  ByteView Bytes(napi_env env) const { return exposed ? ToTypedArrayView(env, Data()) : bytes; }

 private:
  SavedRegion(uint64_t address, uint64_t size, uint32_t perms, napi_value data, napi_env env);

  enum Field { kAddress, kSize, kPerms, kData, kFields };
  template <Field F>
  static Napi::Value Get(const Napi::CallbackInfo& info);
  template <Field F>
  static void Set(const Napi::CallbackInfo& info);
  static Napi::Value Inspect(const Napi::CallbackInfo& info);
  // The record an accessor was called on; TypeError "Illegal invocation"
  // for any other receiver.
  static SavedRegion* RecordOf(const Napi::CallbackInfo& info);
  // What the property `field` says now.
  napi_value Value(napi_env env, Field field);

  Napi::Reference<Napi::Value> data;
  ByteView bytes;  // of `data`, as it was made
  // Values the script assigned, by field, in an array (Node-API 8 cannot
  // refer to primitives), and which fields they are.
  Napi::Reference<Napi::Value> assigned;
  uint32_t assignedFields = 0;
  bool exposed = false;
};

}  // namespace tindral
