/*
 * Turns the emulation library's C constants into plain JavaScript objects that map names to
 * Numbers. Every exported builder makes a fresh object per call and keeps no state. Most hand one
 * table to Build; the register builders with numbered banks fill a single object through
 * SetNumbered and SetAll in turn. The order of rows and of those calls is the order in which
 * scripts see the keys, so new entries belong at the end.
 */
#include "constants.h"

#include <unicorn/unicorn.h>

#include <initializer_list>
#include <string>

namespace tindral {

namespace {

// One row of a table. An enumerator may initialise the double inside braces because it is a
// constant expression; an int known only at run time would be rejected there as narrowing.
struct Constant {
  const char* name;
  double value;
};

// Adds the rows in table order. If a name came twice, the later value would win but the key would
// keep its first place.
Napi::Object Build(Napi::Env env, std::initializer_list<Constant> table) {
  Napi::Object object = Napi::Object::New(env);
  for (const Constant& constant : table) {
    object.Set(constant.name, Napi::Number::New(env, constant.value));
  }
  return object;
}

// Appends `prefix`0..`prefix`(count-1) with consecutive values from `first`.
void SetNumbered(Napi::Env env, Napi::Object object, const char* prefix, int count, int first) {
  // For "FP", 8 and UC_X86_REG_FP0 this sets FP0 to first + 0 up to FP7 at first + 7. The names
  // are never checked against the library, so a bank may only be as long as its identifiers are
  // consecutive.
  for (int n = 0; n < count; n++) {
    object.Set(std::string(prefix) + std::to_string(n), Napi::Number::New(env, first + n));
  }
}

// Unlike Build, extends an object that already has keys, which lets a builder put single names
// after or between numbered banks.
void SetAll(Napi::Env env, Napi::Object object, std::initializer_list<Constant> table) {
  for (const Constant& constant : table) {
    object.Set(constant.name, Napi::Number::New(env, constant.value));
  }
}

}  // namespace

Napi::Object BuildArchConstants(Napi::Env env) {
  return Build(env, {
      {"UC_ARCH_ARM", UC_ARCH_ARM}, {"UC_ARCH_ARM64", UC_ARCH_ARM64},
      {"UC_ARCH_MIPS", UC_ARCH_MIPS}, {"UC_ARCH_X86", UC_ARCH_X86},
      {"UC_ARCH_PPC", UC_ARCH_PPC}, {"UC_ARCH_SPARC", UC_ARCH_SPARC},
      {"UC_ARCH_M68K", UC_ARCH_M68K},
      {"ARM", UC_ARCH_ARM}, {"ARM64", UC_ARCH_ARM64}, {"MIPS", UC_ARCH_MIPS},
      {"X86", UC_ARCH_X86}, {"PPC", UC_ARCH_PPC}, {"SPARC", UC_ARCH_SPARC},
      {"M68K", UC_ARCH_M68K},
  });
}

// The values are flags whose meaning depends on the architecture: UC_MODE_32, UC_MODE_MIPS32 and
// UC_MODE_SPARC32 are all 4, and both UC_MODE_ARM and UC_MODE_LITTLE_ENDIAN are 0. A number
// therefore can't be turned back into one name.
Napi::Object BuildModeConstants(Napi::Env env) {
  return Build(env, {
      {"UC_MODE_LITTLE_ENDIAN", UC_MODE_LITTLE_ENDIAN}, {"UC_MODE_BIG_ENDIAN", UC_MODE_BIG_ENDIAN},
      {"UC_MODE_ARM", UC_MODE_ARM}, {"UC_MODE_THUMB", UC_MODE_THUMB},
      {"UC_MODE_16", UC_MODE_16}, {"UC_MODE_32", UC_MODE_32}, {"UC_MODE_64", UC_MODE_64},
      {"UC_MODE_MIPS3", UC_MODE_MIPS3}, {"UC_MODE_MIPS32R6", UC_MODE_MIPS32R6},
      {"UC_MODE_MIPS32", UC_MODE_MIPS32}, {"UC_MODE_MIPS64", UC_MODE_MIPS64},
      {"UC_MODE_SPARC32", UC_MODE_SPARC32}, {"UC_MODE_SPARC64", UC_MODE_SPARC64},
      {"LITTLE_ENDIAN", UC_MODE_LITTLE_ENDIAN}, {"BIG_ENDIAN", UC_MODE_BIG_ENDIAN},
      {"MODE_16", UC_MODE_16}, {"MODE_32", UC_MODE_32}, {"MODE_64", UC_MODE_64},
  });
}

// Permissions are bits: READ 1, WRITE 2 and EXEC 4 make RW 3, RX 5 and RWX 7, the last equal to
// ALL.
Napi::Object BuildProtConstants(Napi::Env env) {
  return Build(env, {
      {"UC_PROT_NONE", UC_PROT_NONE}, {"UC_PROT_READ", UC_PROT_READ},
      {"UC_PROT_WRITE", UC_PROT_WRITE}, {"UC_PROT_EXEC", UC_PROT_EXEC},
      {"UC_PROT_ALL", UC_PROT_ALL},
      {"NONE", UC_PROT_NONE}, {"READ", UC_PROT_READ}, {"WRITE", UC_PROT_WRITE},
      {"EXEC", UC_PROT_EXEC}, {"ALL", UC_PROT_ALL},
      {"RW", UC_PROT_READ | UC_PROT_WRITE}, {"RX", UC_PROT_READ | UC_PROT_EXEC},
      {"RWX", UC_PROT_ALL},
  });
}

// Hook types are bits that can be ORed together, and some rows are already such unions. MEM_ALL
// stands for UC_HOOK_MEM_VALID, that is read 1024, write 2048 and fetch 4096, together 7168; it
// leaves out the unmapped and protection hooks.
Napi::Object BuildHookConstants(Napi::Env env) {
  return Build(env, {
      {"UC_HOOK_INTR", UC_HOOK_INTR}, {"UC_HOOK_INSN", UC_HOOK_INSN},
      {"UC_HOOK_CODE", UC_HOOK_CODE}, {"UC_HOOK_BLOCK", UC_HOOK_BLOCK},
      {"UC_HOOK_MEM_READ_UNMAPPED", UC_HOOK_MEM_READ_UNMAPPED},
      {"UC_HOOK_MEM_WRITE_UNMAPPED", UC_HOOK_MEM_WRITE_UNMAPPED},
      {"UC_HOOK_MEM_FETCH_UNMAPPED", UC_HOOK_MEM_FETCH_UNMAPPED},
      {"UC_HOOK_MEM_READ_PROT", UC_HOOK_MEM_READ_PROT},
      {"UC_HOOK_MEM_WRITE_PROT", UC_HOOK_MEM_WRITE_PROT},
      {"UC_HOOK_MEM_FETCH_PROT", UC_HOOK_MEM_FETCH_PROT},
      {"UC_HOOK_MEM_READ", UC_HOOK_MEM_READ}, {"UC_HOOK_MEM_WRITE", UC_HOOK_MEM_WRITE},
      {"UC_HOOK_MEM_FETCH", UC_HOOK_MEM_FETCH},
      {"UC_HOOK_MEM_READ_AFTER", UC_HOOK_MEM_READ_AFTER},
      {"UC_HOOK_MEM_UNMAPPED", UC_HOOK_MEM_UNMAPPED}, {"UC_HOOK_MEM_PROT", UC_HOOK_MEM_PROT},
      {"UC_HOOK_MEM_READ_INVALID", UC_HOOK_MEM_READ_INVALID},
      {"UC_HOOK_MEM_WRITE_INVALID", UC_HOOK_MEM_WRITE_INVALID},
      {"UC_HOOK_MEM_FETCH_INVALID", UC_HOOK_MEM_FETCH_INVALID},
      {"UC_HOOK_MEM_INVALID", UC_HOOK_MEM_INVALID}, {"UC_HOOK_MEM_VALID", UC_HOOK_MEM_VALID},
      {"INTR", UC_HOOK_INTR}, {"INSN", UC_HOOK_INSN}, {"CODE", UC_HOOK_CODE},
      {"BLOCK", UC_HOOK_BLOCK}, {"MEM_READ", UC_HOOK_MEM_READ},
      {"MEM_WRITE", UC_HOOK_MEM_WRITE}, {"MEM_FETCH", UC_HOOK_MEM_FETCH},
      {"MEM_ALL", UC_HOOK_MEM_VALID},
      // Added after the keys above, which keep their places.
      {"UC_HOOK_INSN_INVALID", UC_HOOK_INSN_INVALID}, {"INSN_INVALID", UC_HOOK_INSN_INVALID},
  });
}

// These tell which kind of access a memory callback reports. They are consecutive numbers, not
// bits, so they are compared for equality and can't replace the UC_HOOK_MEM_ values of similar
// name.
Napi::Object BuildMemConstants(Napi::Env env) {
  return Build(env, {
      {"UC_MEM_READ", UC_MEM_READ}, {"UC_MEM_WRITE", UC_MEM_WRITE},
      {"UC_MEM_FETCH", UC_MEM_FETCH}, {"UC_MEM_READ_UNMAPPED", UC_MEM_READ_UNMAPPED},
      {"UC_MEM_WRITE_UNMAPPED", UC_MEM_WRITE_UNMAPPED},
      {"UC_MEM_FETCH_UNMAPPED", UC_MEM_FETCH_UNMAPPED},
      {"UC_MEM_WRITE_PROT", UC_MEM_WRITE_PROT}, {"UC_MEM_READ_PROT", UC_MEM_READ_PROT},
      {"UC_MEM_FETCH_PROT", UC_MEM_FETCH_PROT}, {"UC_MEM_READ_AFTER", UC_MEM_READ_AFTER},
  });
}

// The short keys MODE and ARCH also occur among the error constants with other values, so the two
// objects can't be merged.
Napi::Object BuildQueryConstants(Napi::Env env) {
  return Build(env, {
      {"UC_QUERY_MODE", UC_QUERY_MODE}, {"UC_QUERY_PAGE_SIZE", UC_QUERY_PAGE_SIZE},
      {"UC_QUERY_ARCH", UC_QUERY_ARCH},
      {"MODE", UC_QUERY_MODE}, {"PAGE_SIZE", UC_QUERY_PAGE_SIZE}, {"ARCH", UC_QUERY_ARCH},
  });
}

// Only the first five codes, 0 to 4, also have a short key; the others go by their full name
// alone.
Napi::Object BuildErrConstants(Napi::Env env) {
  return Build(env, {
      {"UC_ERR_OK", UC_ERR_OK}, {"UC_ERR_NOMEM", UC_ERR_NOMEM}, {"UC_ERR_ARCH", UC_ERR_ARCH},
      {"UC_ERR_HANDLE", UC_ERR_HANDLE}, {"UC_ERR_MODE", UC_ERR_MODE},
      {"UC_ERR_VERSION", UC_ERR_VERSION}, {"UC_ERR_READ_UNMAPPED", UC_ERR_READ_UNMAPPED},
      {"UC_ERR_WRITE_UNMAPPED", UC_ERR_WRITE_UNMAPPED},
      {"UC_ERR_FETCH_UNMAPPED", UC_ERR_FETCH_UNMAPPED}, {"UC_ERR_HOOK", UC_ERR_HOOK},
      {"UC_ERR_INSN_INVALID", UC_ERR_INSN_INVALID}, {"UC_ERR_MAP", UC_ERR_MAP},
      {"UC_ERR_WRITE_PROT", UC_ERR_WRITE_PROT}, {"UC_ERR_READ_PROT", UC_ERR_READ_PROT},
      {"UC_ERR_FETCH_PROT", UC_ERR_FETCH_PROT}, {"UC_ERR_ARG", UC_ERR_ARG},
      {"UC_ERR_READ_UNALIGNED", UC_ERR_READ_UNALIGNED},
      {"UC_ERR_WRITE_UNALIGNED", UC_ERR_WRITE_UNALIGNED},
      {"UC_ERR_FETCH_UNALIGNED", UC_ERR_FETCH_UNALIGNED},
      {"UC_ERR_HOOK_EXIST", UC_ERR_HOOK_EXIST}, {"UC_ERR_RESOURCE", UC_ERR_RESOURCE},
      {"UC_ERR_EXCEPTION", UC_ERR_EXCEPTION},
      {"OK", UC_ERR_OK}, {"NOMEM", UC_ERR_NOMEM}, {"ARCH", UC_ERR_ARCH},
      {"HANDLE", UC_ERR_HANDLE}, {"MODE", UC_ERR_MODE},
  });
}

// Register tables name each identifier by the library's own constant.
#define X86(name) {#name, UC_X86_REG_##name}
// ARM(SP) becomes {"SP", UC_ARM_REG_SP}. A name the library lacks fails to compile, unlike a wrong
// count given to SetNumbered.
#define ARM(name) {#name, UC_ARM_REG_##name}
#define ARM64(name) {#name, UC_ARM64_REG_##name}
#define MIPS(name) {#name, UC_MIPS_REG_##name}

// Views of one register, such as RAX, EAX, AX, AH and AL, are separate identifiers, and the one
// chosen sets the width of an access.
Napi::Object BuildX86Registers(Napi::Env env) {
  Napi::Object object = Build(env, {
      X86(RAX), X86(RBX), X86(RCX), X86(RDX), X86(RSI), X86(RDI), X86(RBP), X86(RSP),
      X86(R8), X86(R9), X86(R10), X86(R11), X86(R12), X86(R13), X86(R14), X86(R15),
      X86(RIP), X86(RFLAGS),
      X86(EAX), X86(EBX), X86(ECX), X86(EDX), X86(ESI), X86(EDI), X86(EBP), X86(ESP),
      X86(EIP), X86(EFLAGS),
      X86(AX), X86(BX), X86(CX), X86(DX), X86(SI), X86(DI), X86(BP), X86(SP), X86(IP),
      X86(AL), X86(AH), X86(BL), X86(BH), X86(CL), X86(CH), X86(DL), X86(DH),
      X86(CS), X86(DS), X86(ES), X86(FS), X86(GS), X86(SS),
      X86(CR0), X86(CR2), X86(CR3), X86(CR4),
      X86(DR0), X86(DR1), X86(DR2), X86(DR3), X86(DR6), X86(DR7),
  });
  SetNumbered(env, object, "FP", 8, UC_X86_REG_FP0);
  SetNumbered(env, object, "XMM", 16, UC_X86_REG_XMM0);
  SetNumbered(env, object, "YMM", 16, UC_X86_REG_YMM0);
  // Kept apart from the first table so that these keys enumerate after the numbered banks.
  SetAll(env, object, {
      X86(MSR), X86(MXCSR), X86(GDTR), X86(IDTR), X86(LDTR), X86(TR), X86(FS_BASE), X86(GS_BASE),
  });
  return object;
}

Napi::Object BuildArmRegisters(Napi::Env env) {
  Napi::Object object = Napi::Object::New(env);
  // Stops at R12 because the library's identifiers for R13 to R15 don't follow it; they appear
  // below as SP, LR and PC. FP and IP repeat the numbers of R11 and R12.
  SetNumbered(env, object, "R", 13, UC_ARM_REG_R0);
  SetAll(env, object, {
      ARM(SP), ARM(LR), ARM(PC), ARM(CPSR), ARM(SPSR), ARM(FP), ARM(IP),
  });
  return object;
}

Napi::Object BuildArm64Registers(Napi::Env env) {
  Napi::Object object = Napi::Object::New(env);
  // Ends at X28: the library numbers X29 and X30 elsewhere, so they are added by name, and a
  // longer count would give them the identifiers of other registers.
  SetNumbered(env, object, "X", 29, UC_ARM64_REG_X0);
  SetAll(env, object, {ARM64(X29), ARM64(X30)});
  // The W bank has no such gap, so 31 entries reach W30. FP and LR below are further names for X29
  // and X30.
  SetNumbered(env, object, "W", 31, UC_ARM64_REG_W0);
  SetAll(env, object, {
      ARM64(SP), ARM64(PC), ARM64(NZCV), ARM64(FP), ARM64(LR),
      ARM64(Q0), ARM64(Q1), ARM64(Q2), ARM64(Q3),
  });
  return object;
}

// Listed by name because the calling-convention names don't follow register order: T7 is general
// register 15, but T8 is 24, after S7.
Napi::Object BuildMipsRegisters(Napi::Env env) {
  return Build(env, {
      MIPS(ZERO), MIPS(AT), MIPS(V0), MIPS(V1), MIPS(A0), MIPS(A1), MIPS(A2), MIPS(A3),
      MIPS(T0), MIPS(T1), MIPS(T2), MIPS(T3), MIPS(T4), MIPS(T5), MIPS(T6), MIPS(T7),
      MIPS(S0), MIPS(S1), MIPS(S2), MIPS(S3), MIPS(S4), MIPS(S5), MIPS(S6), MIPS(S7),
      MIPS(T8), MIPS(T9), MIPS(K0), MIPS(K1), MIPS(GP), MIPS(SP), MIPS(FP), MIPS(RA),
      MIPS(PC), MIPS(HI), MIPS(LO),
  });
}

#undef X86
#undef ARM
#undef ARM64
#undef MIPS

}  // namespace tindral
