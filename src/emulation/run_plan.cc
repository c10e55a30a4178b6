#include "run_plan.h"

namespace tindral {

RunPlan PlanRun(const RunShape& shape) {
  RunPlan plan{ControlPoint::None, false, false, !shape.counted && shape.resumableArch};
  // A breakpoint added while the guest runs is installed at a stop that is
  // then resumed; where the run cannot be resumed, the hook is there from
  // the start.
  const bool mayAddBreakpoints = shape.asynchronous || shape.inlineCallbacks;
  plan.breakpointHook = shape.breakpoints || (mayAddBreakpoints && !plan.resumable);
  // Synchronous runs without callbacks during the run are stopped only by
  // the watchdog, whose stop from its own thread the library carries out.
  // A callback during the run may move the program counter, and the library
  // then drops every stop asked for until it has resumed at the new address
  // (its own from the callback, emuStop, the watchdog's): the control point
  // makes the stop again at the next block. A Worker's run must also
  // notice, now and then, that its environment is going away.
  const bool needsControl = shape.asynchronous || shape.pollEnvironment || shape.inlineCallbacks;
  if (plan.breakpointHook) {
    plan.controlPoint = ControlPoint::BreakpointHook;
  } else if (!needsControl) {
    plan.controlPoint = ControlPoint::None;
  } else if (shape.wholeSpaceTraceRing) {
    plan.controlPoint = ControlPoint::TraceRing;
  } else if (shape.wholeSpaceCodeHook) {
    plan.controlPoint = ControlPoint::CodeHook;
  } else if (shape.perInstructionHooks || shape.counted) {
    // Stops land between two instructions, as the run's hooks report them.
    plan.breakpointHook = true;
    plan.controlPoint = ControlPoint::BreakpointHook;
  } else if (shape.wholeSpaceCoverage) {
    // Already a block hook of the module's own before every block.
    plan.controlPoint = ControlPoint::CoverageMap;
  } else {
    plan.runBlockHook = true;
    plan.controlPoint = ControlPoint::RunBlockHook;
  }
  return plan;
}

}  // namespace tindral
