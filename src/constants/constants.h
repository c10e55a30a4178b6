// Builders of the exported constant objects: plain objects of Numbers whose
// keys enumerate in table order.
#pragma once

#include <napi.h>

namespace tindral {

Napi::Object BuildArchConstants(Napi::Env env);
Napi::Object BuildModeConstants(Napi::Env env);
Napi::Object BuildProtConstants(Napi::Env env);
Napi::Object BuildHookConstants(Napi::Env env);
Napi::Object BuildMemConstants(Napi::Env env);
Napi::Object BuildQueryConstants(Napi::Env env);
Napi::Object BuildErrConstants(Napi::Env env);

Napi::Object BuildX86Registers(Napi::Env env);
Napi::Object BuildArmRegisters(Napi::Env env);
Napi::Object BuildArm64Registers(Napi::Env env);
Napi::Object BuildMipsRegisters(Napi::Env env);

}  // namespace tindral
