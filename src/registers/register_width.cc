// The register width rule: the byte width of a register, from the engine's
// architecture and mode and the register identifier alone; and which
// identifiers are records instead.
#include "../engine/engine_wrap.h"
#include "register_access.h"

namespace tindral {

namespace {

bool InRange(int32_t id, int32_t first, int32_t last) {
  return id >= first && id <= last;
}

size_t ArmWidth(int32_t id) {
  if (InRange(id, 14, 45)) return 8;   // D0..D31
  if (InRange(id, 50, 65)) return 16;  // Q0..Q15
  return 4;
}

size_t Arm64Width(int32_t id) {
  if (InRange(id, 8, 39)) return 1;     // B0..B31
  if (InRange(id, 72, 103)) return 2;   // H0..H31
  if (id == 5 || id == 6 || InRange(id, 136, 198) || id == 265) return 4;  // WSP, WZR, S, W, PSTATE
  if (InRange(id, 104, 135) || InRange(id, 228, 259)) return 16;           // Q, V
  return 8;  // X, D, SP, PC, system registers and anything unknown
}

size_t X86Width(int32_t id, int32_t mode) {
  switch (id) {
    case 1: case 2: case 4: case 5: case 7: case 9: case 10: case 13:
    case 15: case 16: case 46: case 48:
      return 1;  // AH AL BH BL BPL CH CL DH DIL DL SIL SPL
    case 3: case 6: case 8: case 11: case 12: case 14: case 17: case 18:
    case 28: case 31: case 32: case 33: case 34: case 45: case 47: case 49:
    case 246: case 247: case 252:
      return 2;  // AX BP BX CS CX DI DS DX ES FPSW FS GS IP SI SP SS FPCW FPTAG FLAGS
    case 29: case 30: case 249:
      return 4;  // ESI ESP MXCSR
    case 43: case 44: case 58: case 250: case 251: case 253:
    case 254: case 256:
      return 8;  // RSI RSP CR8 FS_BASE GS_BASE RFLAGS; FIP FDP (64-bit in every mode)
    default:
      break;
  }
  if (InRange(id, 218, 225)) return 1;   // R8B..R15B
  if (InRange(id, 234, 241)) return 2;   // R8W..R15W
  if (InRange(id, 19, 26) || InRange(id, 226, 233)) return 4;  // EAX..EIP, R8D..R15D
  if (InRange(id, 35, 41) || InRange(id, 50, 54) || InRange(id, 66, 73) || InRange(id, 90, 113)) {
    return 8;  // RAX..RIP, CR0..CR4, DR0..DR7, K0..K7, MM0..MM7, R8..R15
  }
  if (InRange(id, 82, 89) || InRange(id, 114, 121)) return 10;  // FP0..FP7, ST0..ST7
  if (InRange(id, 122, 153)) return 16;  // XMM0..XMM31
  if (InRange(id, 154, 185)) return 32;  // YMM0..YMM31
  if (InRange(id, 186, 217)) return 64;  // ZMM0..ZMM31
  // Everything else (FCS, FDS, FOP and unknown identifiers) follows the mode.
  if (mode == UC_MODE_64) return 8;
  if (mode == UC_MODE_32) return 4;
  return 2;
}

size_t WordWidth(int32_t mode) {
  return (mode & UC_MODE_64) ? 8 : 4;
}

}  // namespace

size_t RegisterWidth(int32_t arch, int32_t mode, int32_t regId) {
  switch (arch) {
    case UC_ARCH_ARM:
      return ArmWidth(regId);
    case UC_ARCH_ARM64:
      return Arm64Width(regId);
    case UC_ARCH_X86:
      return X86Width(regId, mode);
    case UC_ARCH_PPC:
      // The floating-point registers are doubles in 32-bit mode too.
      if (InRange(regId, UC_PPC_REG_FPR0, UC_PPC_REG_FPR31)) return 8;
      return WordWidth(mode);
    case UC_ARCH_MIPS:
    case UC_ARCH_SPARC:
    case UC_ARCH_RISCV:
      return WordWidth(mode);
    case UC_ARCH_M68K:
    default:
      return 8;
  }
}

RegisterKind DescribeRegister(int32_t arch, int32_t mode, int32_t regId) {
  RegisterRecord record = RegisterRecord::kNone;
  if (arch == UC_ARCH_X86) {
    if (InRange(regId, UC_X86_REG_IDTR, UC_X86_REG_TR)) record = RegisterRecord::kDescriptor;
    else if (regId == UC_X86_REG_MSR) record = RegisterRecord::kMsr;
  } else if (arch == UC_ARCH_ARM && regId == UC_ARM_REG_CP_REG) {
    record = RegisterRecord::kArmCp;
  } else if (arch == UC_ARCH_ARM64 && regId == UC_ARM64_REG_CP_REG) {
    record = RegisterRecord::kArm64Cp;
  }
  if (record != RegisterRecord::kNone) return RegisterKind{regId, 0, record};
  return RegisterKind{regId, RegisterWidth(arch, mode, regId), record};
}

size_t EngineWrap::RegisterWidth(int32_t regId) const {
  return tindral::RegisterWidth(arch, mode, regId);
}

RegisterKind EngineWrap::Describe(int32_t regId) const {
  if (regId >= 0 && regId < kDescribedRegisters && registerWidths[regId] != 0) {
    return RegisterKind{regId, registerWidths[regId], RegisterRecord::kNone};
  }
  return DescribeRegister(arch, mode, regId);
}

}  // namespace tindral
