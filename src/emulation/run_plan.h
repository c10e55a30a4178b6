// Which hooks a run needs as its control point: the one place where a stop
// asked for from outside the guest (emuStop, a time limit, the installation
// of the breakpoint hook, an environment shutting down) is carried out, on
// the emulator thread, between two blocks or two instructions.
//
// A pure function of the run's shape, so that the choice is written once and
// tested as a table (test/native/run_plan.cc exposes it to the tests).
#pragma once

namespace tindral {

struct RunShape {
  bool asynchronous;     // emuStartAsync: the JavaScript thread acts while the guest runs
  bool counted;          // an instruction count: the library counts with a hook of its own
  bool perInstructionHooks;  // script code hooks or trace rings, of any range
  bool wholeSpaceCodeHook;   // a script code hook that covers every address
  bool wholeSpaceTraceRing;  // a trace ring that covers every address
  bool wholeSpaceCoverage;   // a coverage map (a block hook) that covers every address
  bool breakpoints;      // the breakpoint set is not empty
  bool inlineCallbacks;  // hooks whose callbacks run during the run (interrupts)
  bool resumableArch;    // the architecture's program counter can be restarted exactly
  bool pollEnvironment;  // a synchronous run in a Worker: notice its termination
};

// What serves as the control point; every hook that runs before each block
// or instruction polls for stops, the plan only adds what is missing.
enum class ControlPoint { None, RunBlockHook, BreakpointHook, TraceRing, CodeHook, CoverageMap };

struct RunPlan {
  ControlPoint controlPoint;
  bool breakpointHook;  // install the breakpoint hook (per instruction) for this run
  bool runBlockHook;    // install the run's block hook
  // A stop made only to install the breakpoint hook may be resumed where it
  // happened: no instruction count to carry over, and an exact program counter.
  bool resumable;
};

RunPlan PlanRun(const RunShape& shape);

}  // namespace tindral
