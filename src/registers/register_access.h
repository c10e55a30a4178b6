// How a register crosses between JavaScript and the library: its width, or
// the record the library reads and writes for it, and the conversions both
// ways. Unicorn#regRead/regWrite, their batches and the register access of
// UnicornContext share them; each caller keeps its own guards.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tindral {

// Large enough for every value the library reads or writes for one
// identifier (ZMM registers, and the records below).
struct RegisterImage {
  alignas(16) uint8_t bytes[64] = {};
};

// Registers whose value is one of the library's records rather than plain
// bytes of a width.
enum class RegisterRecord {
  kNone,
  kDescriptor,  // x86 GDTR, IDTR, LDTR, TR: uc_x86_mmr
  kMsr,         // x86 MSR: uc_x86_msr, addressed by an MSR id
  kArmCp,       // ARM CP_REG: uc_arm_cp_reg, addressed by its coordinates
  kArm64Cp,     // ARM64 CP_REG: uc_arm64_cp_reg, addressed by its coordinates
};

struct RegisterKind {
  int32_t id;
  size_t width;  // bytes of a plain register; 0 for records
  RegisterRecord record;
  // MSR and CP_REG: the value is addressed by a selector.
  bool NeedsSelector() const { return record == RegisterRecord::kMsr || record >= RegisterRecord::kArmCp; }
};

// The width rule: the byte width of a plain register from the engine's
// architecture and mode and the identifier alone.
size_t RegisterWidth(int32_t arch, int32_t mode, int32_t regId);

RegisterKind DescribeRegister(int32_t arch, int32_t mode, int32_t regId);

// The register's name for messages ("X86_REG.MSR", "ARM_REG.CP_REG", ...).
const char* RecordName(const RegisterKind& kind);

// Puts the selector of an MSR or CP_REG access into `image`: an MSR id (a
// Number), or an object of coprocessor coordinates. Converting an object
// may run script code (getters).
void SelectorToImage(napi_env env, const RegisterKind& kind, napi_value selector, RegisterImage& image);

// Fills `image` with a value to write: for plain registers a Buffer, BigInt
// or Number (false for any other type: the caller's TypeError); for a
// descriptor an object { selector, base, limit, flags } or a Buffer of the
// record's bytes; for MSR and CP_REG the value part (a BigInt, Number or
// Buffer of 8 bytes), the selector coming from SelectorToImage. May run
// script code (getters of a descriptor object).
bool ValueToImage(napi_env env, const RegisterKind& kind, napi_value value, RegisterImage& image);

// Fills `image` with 64 bits to write, as ValueToImage does for a BigInt of
// that value: TypeError for a descriptor register, which takes a record.
void BitsToImage(napi_env env, const RegisterKind& kind, uint64_t bits, RegisterImage& image);

// The JavaScript value of what the library stored in `image`.
napi_value ImageToValue(napi_env env, const RegisterKind& kind, const RegisterImage& image);

// Empty when the library can be asked to write `image` into register `kind`
// of `engine`; else the text of the module's refusal (an Error). libunicorn 2.0.1 loads
// an x86 segment register written in protected mode from its descriptor in
// the GDT or LDT; outside a run a descriptor it cannot read crashes the
// process (its fault jumps into a stale context).
std::string RefuseRegisterWrite(uc_engine* engine, int32_t arch, int32_t mode, const RegisterKind& kind,
                                const RegisterImage& image);

// What regRead(regId[, selector]) and regWrite(regId, value[, selector])
// hand the library, from their arguments after the identifier; TypeErrors
// for a missing selector or a value of the wrong type. May run script code
// (getters of record and selector objects).
void ReadArgumentsToImage(const Napi::CallbackInfo& info, const RegisterKind& kind, RegisterImage& image);
void WriteArgumentsToImage(const Napi::CallbackInfo& info, const RegisterKind& kind, RegisterImage& image);

// The TypeError text of a call that leaves out the selector `kind` needs:
// "UC_X86_REG_MSR needs an MSR id: regRead(regId, msrId)", or for a batch
// element "regIds[2] is UC_X86_REG_MSR, which needs an MSR id in selectors[2]".
std::string MissingSelectorText(const RegisterKind& kind, bool writing);
std::string MissingBatchSelectorText(const RegisterKind& kind, uint32_t index);

}  // namespace tindral
