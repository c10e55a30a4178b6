// What each method of Unicorn needs of its engine before it looks at its
// arguments, and the text it refuses with: one table, applied by the method
// trampoline (method_binding.h) as every method is entered, and by the few
// methods that check again after script code may have run (a getter of an
// argument, a patched global).
//
// Access classes, from the run controller's phases (run_control.h):
//   Always        no check (getters)
//   Open          "Engine is closed" once closed
//   NotExecuting  open, and the guest is not executing on another thread:
//                 allowed inside callbacks and once an asynchronous run has
//                 returned, refused while its guest executes
//   Idle          open, and no run under way at all
//   Restorable    one text for closed or not idle (stateSave, stateRestore)
//   Closable      not idle is refused; a closed engine passes (close())
#pragma once

namespace tindral {

enum class Access { Always, Open, NotExecuting, Idle, Restorable, Closable };

struct Guard {
  Access access;
  const char* refusal;  // the Error of a refused call (classes beyond Open)
};

namespace guards {

inline constexpr Guard kAlways{Access::Always, nullptr};
inline constexpr Guard kOpen{Access::Open, nullptr};

inline constexpr Guard kEmuStart{Access::Idle, "Emulation is already running"};
// emuStartAsync checks kOpen on entry, and this once begin and until are converted.
inline constexpr Guard kEmuStartAsync{Access::Idle, "Emulation is already running"};
inline constexpr Guard kMemMap{Access::NotExecuting, "Cannot map memory while emulation is running"};
inline constexpr Guard kMemMapPtr{Access::Idle, "Cannot map memory while emulation is running"};
inline constexpr Guard kMmioMap{Access::Idle, "Cannot map memory while emulation is running"};
inline constexpr Guard kMemUnmap{Access::Idle, "Cannot unmap memory while emulation is running"};
inline constexpr Guard kMemProtect{Access::Idle, "Cannot protect memory while emulation is running"};
inline constexpr Guard kMemRead{Access::NotExecuting, "Cannot read memory while emulation is running"};
inline constexpr Guard kMemWrite{Access::NotExecuting, "Cannot write memory while emulation is running"};
inline constexpr Guard kMemRegions{Access::NotExecuting, "Cannot list memory regions while emulation is running"};
inline constexpr Guard kRegRead{Access::NotExecuting, "Cannot read registers while emulation is running"};
inline constexpr Guard kRegWrite{Access::NotExecuting, "Cannot write registers while emulation is running"};
inline constexpr Guard kHookAdd{Access::Idle, "Cannot add hooks while emulation is running"};
inline constexpr Guard kHookDel{Access::Idle, "Cannot delete hooks while emulation is running"};
inline constexpr Guard kHookAddCoverage{Access::Idle, "Cannot add hooks while emulation is running"};
inline constexpr Guard kContextSave{Access::Idle, "Cannot save context while emulation is running"};
inline constexpr Guard kContextRestore{Access::Idle, "Cannot restore context while emulation is running"};
inline constexpr Guard kStateSave{Access::Restorable, "Cannot save state: Engine closed or running"};
inline constexpr Guard kStateRestore{Access::Restorable, "Cannot restore state: Engine closed or running"};
inline constexpr Guard kQuery{Access::NotExecuting, "Cannot query engine while emulation is running"};
inline constexpr Guard kCtlWrite{Access::Idle, "Cannot write control options while emulation is running"};
inline constexpr Guard kCtlRead{Access::NotExecuting, "Cannot read control options while emulation is running"};
// ctlRead of UC_CTL_TB_REQUEST_CACHE translates a block on the calling thread.
inline constexpr Guard kRequestCache{Access::Idle, "Cannot request a cached block while emulation is running"};
// UnicornContext#regRead and #regWrite use the engine that saved the context.
inline constexpr Guard kContextRegRead{Access::Idle, "Cannot read context registers while emulation is running"};
inline constexpr Guard kContextRegWrite{Access::Idle, "Cannot write context registers while emulation is running"};
inline constexpr Guard kClose{Access::Closable, "Cannot close engine while emulation is running"};

}  // namespace guards

}  // namespace tindral
