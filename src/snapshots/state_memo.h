// The objects of the state an engine was last restored from: its memory
// records, by position, and its context, each with the native object behind
// it. A fuzzing loop restores the same state over and over; comparing an
// object with the one remembered is cheaper than unwrapping it again. The
// objects are held weakly: a remembered object that was collected matches
// nothing, and one that matches is alive, and with it its native object.
#pragma once

#include <napi.h>

#include <cstddef>
#include <vector>

namespace tindral {

class ContextWrap;
class SavedRegion;

class StateMemo {
 public:
  // The SavedRegion of `record` if it is the record remembered at
  // `position`, else null.
  SavedRegion* Record(napi_env env, size_t position, napi_value record) const;
  // The ContextWrap of `context` if it is the context remembered, else null.
  ContextWrap* Context(napi_env env, napi_value context) const;

  // Remembers the records of one restore (null where a record is none of
  // stateSave's) and its context (or none).
  void RememberRecord(napi_env env, size_t position, napi_value record, SavedRegion* region);
  void RememberContext(napi_env env, napi_value context, ContextWrap* wrap);
  void ForgetRecordsFrom(size_t count) {
    if (records.size() > count) records.resize(count);
  }

 private:
  struct Entry {
    Napi::Reference<Napi::Value> object;  // weak
    void* native = nullptr;
  };
  static bool Matches(napi_env env, const Entry& entry, napi_value value);
  static void Remember(napi_env env, Entry& entry, napi_value value, void* native);

  std::vector<Entry> records;
  Entry context;
};

}  // namespace tindral
