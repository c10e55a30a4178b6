/*
 * Lookups and updates share one identity test, so a native pointer is returned only for the very
 * JavaScript object it was stored with.
 */
#include "state_memo.h"

namespace tindral {

bool StateMemo::Matches(napi_env env, const Entry& entry, napi_value value) {
  if (entry.native == nullptr || entry.object.IsEmpty()) return false;
  napi_value remembered = nullptr;
  bool same = false;
  // Reading a weak reference whose object was collected still gives napi_ok, with a null result,
  // so the status alone doesn't show that the object is alive.
  return napi_get_reference_value(env, entry.object.operator napi_ref(), &remembered) == napi_ok &&
         remembered != nullptr && napi_strict_equals(env, remembered, value, &same) == napi_ok && same;
}

void StateMemo::Remember(napi_env env, Entry& entry, napi_value value, void* native) {
  if (native == nullptr) {
    entry.native = nullptr;
    entry.object.Reset();
    return;
  }
  // Restoring the same state again keeps the existing weak reference instead of creating another.
  if (Matches(env, entry, value)) return;
  entry.object = Napi::Weak(Napi::Value(env, value));
  entry.native = native;
}

SavedRegion* StateMemo::Record(napi_env env, size_t position, napi_value record) const {
  if (position >= records.size() || !Matches(env, records[position], record)) return nullptr;
  return static_cast<SavedRegion*>(records[position].native);
}

ContextWrap* StateMemo::Context(napi_env env, napi_value value) const {
  return Matches(env, context, value) ? static_cast<ContextWrap*>(context.native) : nullptr;
}

void StateMemo::RememberRecord(napi_env env, size_t position, napi_value record, SavedRegion* region) {
  // Positions may arrive with gaps: position 3 on an empty vector makes four entries, and 0 to 2
  // match nothing because their native pointer is null.
  if (records.size() <= position) records.resize(position + 1);
  Remember(env, records[position], record, region);
}

void StateMemo::RememberContext(napi_env env, napi_value value, ContextWrap* wrap) {
  Remember(env, context, value, wrap);
}

}  // namespace tindral
