// The tests' native helper, built beside the module (target tindral_testing):
// - planRun(shape): the run planner (src/emulation/run_plan.cc, compiled in
//   here), so that its decisions can be tested as a table;
// - attach(modulePath), pauseAt(point, call, milliseconds), calls(point):
//   holds the thread that reaches a testing point of the loaded module
//   (src/engine/testing.h) on a chosen call, to widen a race window;
// - watchdogEntries(): how many entries the module's time-limit watchdog
//   holds.
#include <dlfcn.h>
#include <napi.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../../src/emulation/run_plan.h"

namespace {

using Pause = void (*)(const char* point);
using Count = size_t (*)();
Count watchdogEntries = nullptr;

// Per testing point: which call to hold (1 for the first), for how long,
// and how many calls have come.
struct Armed {
  uint32_t call = 0;
  uint32_t milliseconds = 0;
  uint32_t seen = 0;
};
std::mutex armedMutex;
std::map<std::string, Armed> armed;

void PauseAtPoint(const char* point) {
  uint32_t milliseconds = 0;
  {
    std::lock_guard<std::mutex> lock(armedMutex);
    auto found = armed.find(point);
    if (found == armed.end()) return;
    if (++found->second.seen == found->second.call) milliseconds = found->second.milliseconds;
  }
  if (milliseconds != 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Napi::Value Attach(const Napi::CallbackInfo& info) {
  const std::string path = info[0].As<Napi::String>();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return Napi::Boolean::New(info.Env(), false);
  auto* slot = static_cast<std::atomic<Pause>*>(dlsym(module, "tindral_testing_pause"));
  if (slot != nullptr) slot->store(&PauseAtPoint, std::memory_order_release);
  watchdogEntries = reinterpret_cast<Count>(dlsym(module, "tindral_testing_watchdog_entries"));
  dlclose(module);
  return Napi::Boolean::New(info.Env(), slot != nullptr);
}

// pauseAt(point, call, milliseconds): hold the `call`-th arrival at `point`.
// pauseAt() disarms every point.
Napi::Value PauseAt(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(armedMutex);
  if (info.Length() == 0) {
    armed.clear();
    return info.Env().Undefined();
  }
  Armed& entry = armed[info[0].As<Napi::String>().Utf8Value()];
  entry.call = info[1].As<Napi::Number>().Uint32Value();
  entry.milliseconds = info[2].As<Napi::Number>().Uint32Value();
  entry.seen = 0;
  return info.Env().Undefined();
}

// How many times `point` was reached since it was armed.
Napi::Value Calls(const Napi::CallbackInfo& info) {
  std::lock_guard<std::mutex> lock(armedMutex);
  auto found = armed.find(info[0].As<Napi::String>().Utf8Value());
  return Napi::Number::New(info.Env(), found == armed.end() ? 0 : found->second.seen);
}

Napi::Value WatchdogEntries(const Napi::CallbackInfo& info) {
  if (watchdogEntries == nullptr) throw Napi::Error::New(info.Env(), "not attached");
  return Napi::Number::New(info.Env(), static_cast<double>(watchdogEntries()));
}

const char* ControlPointName(tindral::ControlPoint point) {
  switch (point) {
    case tindral::ControlPoint::None: return "none";
    case tindral::ControlPoint::RunBlockHook: return "runBlockHook";
    case tindral::ControlPoint::BreakpointHook: return "breakpointHook";
    case tindral::ControlPoint::TraceRing: return "traceRing";
    case tindral::ControlPoint::CodeHook: return "codeHook";
    case tindral::ControlPoint::CoverageMap: return "coverageMap";
  }
  return "?";
}

Napi::Value PlanRun(const Napi::CallbackInfo& info) {
  Napi::Object shape = info[0].As<Napi::Object>();
  auto flag = [&shape](const char* name) { return shape.Get(name).ToBoolean().Value(); };
  tindral::RunShape input{};
  input.asynchronous = flag("asynchronous");
  input.counted = flag("counted");
  input.perInstructionHooks = flag("perInstructionHooks");
  input.wholeSpaceCodeHook = flag("wholeSpaceCodeHook");
  input.wholeSpaceTraceRing = flag("wholeSpaceTraceRing");
  input.wholeSpaceCoverage = flag("wholeSpaceCoverage");
  input.breakpoints = flag("breakpoints");
  input.inlineCallbacks = flag("inlineCallbacks");
  input.resumableArch = flag("resumableArch");
  input.pollEnvironment = flag("pollEnvironment");
  const tindral::RunPlan plan = tindral::PlanRun(input);
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("controlPoint", ControlPointName(plan.controlPoint));
  result.Set("breakpointHook", plan.breakpointHook);
  result.Set("runBlockHook", plan.runBlockHook);
  result.Set("resumable", plan.resumable);
  return result;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("attach", Napi::Function::New(env, Attach));
  exports.Set("pauseAt", Napi::Function::New(env, PauseAt));
  exports.Set("calls", Napi::Function::New(env, Calls));
  exports.Set("planRun", Napi::Function::New(env, PlanRun));
  exports.Set("watchdogEntries", Napi::Function::New(env, WatchdogEntries));
  return exports;
}

}  // namespace

NODE_API_MODULE(tindral_testing, Init)
