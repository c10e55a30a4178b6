'use strict';

// Runs a real x86-64 function, compiled by gcc, inside the Unicorn emulator:
// the guest gets a string in its memory, rot13s it in place and returns how
// many letters it changed, exactly as the same code would on a host CPU.
//
// The function (also in examples/rot13.c):
//
//   size_t rot13(char *s, size_t n)
//   {
//       size_t changed = 0;
//       for (size_t i = 0; i < n; i++) {
//           char c = s[i];
//           if (c >= 'a' && c <= 'z') {
//               s[i] = (char)('a' + (c - 'a' + 13) % 26);
//               changed++;
//           } else if (c >= 'A' && c <= 'Z') {
//               s[i] = (char)('A' + (c - 'A' + 13) % 26);
//               changed++;
//           }
//       }
//       return changed;
//   }
//
// Built with gcc (Debian 12.2.0-14+deb12u1) 12.2.0 and listed with
// GNU objdump 2.40:
//
//   gcc -O2 -fno-pic -fno-stack-protector -fcf-protection=none -c rot13.c
//   objdump -d -M intel rot13.o
//
// The flags keep the code free of calls, stack canaries and endbr64, so its
// bytes need no relocation and can run at any address. Jump targets below
// are offsets from the start of the function.

const { Unicorn, ARCH, MODE, PROT, X86_REG } = require('..');

const CODE = [
  [0x48, 0x85, 0xf6],                             //  0: test rsi,rsi
  [0x74, 0x7b],                                   //  3: je 80
  [0x48, 0x01, 0xfe],                             //  5: add rsi,rdi
  [0x31, 0xc9],                                   //  8: xor ecx,ecx
  [0xeb, 0x2f],                                   //  a: jmp 3b
  [0x0f, 0x1f, 0x40, 0x00],                       //  c: nop DWORD PTR [rax+0x0]
  [0x83, 0xe8, 0x54],                             // 10: sub eax,0x54
  [0x48, 0x83, 0xc1, 0x01],                       // 13: add rcx,0x1
  [0x0f, 0xbe, 0xd0],                             // 17: movsx edx,al
  [0x48, 0x89, 0xd0],                             // 1a: mov rax,rdx
  [0x48, 0x69, 0xd2, 0x4f, 0xec, 0xc4, 0x4e],     // 1d: imul rdx,rdx,0x4ec4ec4f
  [0x48, 0xc1, 0xea, 0x23],                       // 24: shr rdx,0x23
  [0x6b, 0xd2, 0x1a],                             // 28: imul edx,edx,0x1a
  [0x29, 0xd0],                                   // 2b: sub eax,edx
  [0x83, 0xc0, 0x61],                             // 2d: add eax,0x61
  [0x88, 0x07],                                   // 30: mov BYTE PTR [rdi],al
  [0x48, 0x83, 0xc7, 0x01],                       // 32: add rdi,0x1
  [0x48, 0x39, 0xfe],                             // 36: cmp rsi,rdi
  [0x74, 0x3f],                                   // 39: je 7a
  [0x0f, 0xb6, 0x07],                             // 3b: movzx eax,BYTE PTR [rdi]
  [0x8d, 0x50, 0x9f],                             // 3e: lea edx,[rax-0x61]
  [0x80, 0xfa, 0x19],                             // 41: cmp dl,0x19
  [0x76, 0xca],                                   // 44: jbe 10
  [0x8d, 0x50, 0xbf],                             // 46: lea edx,[rax-0x41]
  [0x80, 0xfa, 0x19],                             // 49: cmp dl,0x19
  [0x77, 0xe4],                                   // 4c: ja 32
  [0x83, 0xe8, 0x34],                             // 4e: sub eax,0x34
  [0x48, 0x83, 0xc7, 0x01],                       // 51: add rdi,0x1
  [0x48, 0x83, 0xc1, 0x01],                       // 55: add rcx,0x1
  [0x0f, 0xbe, 0xd0],                             // 59: movsx edx,al
  [0x48, 0x89, 0xd0],                             // 5c: mov rax,rdx
  [0x48, 0x69, 0xd2, 0x4f, 0xec, 0xc4, 0x4e],     // 5f: imul rdx,rdx,0x4ec4ec4f
  [0x48, 0xc1, 0xea, 0x23],                       // 66: shr rdx,0x23
  [0x6b, 0xd2, 0x1a],                             // 6a: imul edx,edx,0x1a
  [0x29, 0xd0],                                   // 6d: sub eax,edx
  [0x83, 0xc0, 0x41],                             // 6f: add eax,0x41
  [0x88, 0x47, 0xff],                             // 72: mov BYTE PTR [rdi-0x1],al
  [0x48, 0x39, 0xfe],                             // 75: cmp rsi,rdi
  [0x75, 0xc1],                                   // 78: jne 3b
  [0x48, 0x89, 0xc8],                             // 7a: mov rax,rcx
  [0xc3],                                         // 7d: ret
  [0x66, 0x90],                                   // 7e: xchg ax,ax
  [0x31, 0xc9],                                   // 80: xor ecx,ecx
  [0x48, 0x89, 0xc8],                             // 82: mov rax,rcx
  [0xc3],                                         // 85: ret
];

const CODE_ADDR = 0x100000;   // where the function lives
const STACK_ADDR = 0x200000;  // one page of guest stack
const DATA_ADDR = 0x300000;   // the string the function works on
const RETURN_ADDR = 0x100f00; // mapped but never executed: the run stops here
const PAGE = 0x1000;

const input = 'Hello, World!';

const uc = new Unicorn(ARCH.X86, MODE.MODE_64);
try {
  uc.memMap(CODE_ADDR, PAGE, PROT.ALL);
  uc.memMap(STACK_ADDR, PAGE, PROT.ALL);
  uc.memMap(DATA_ADDR, PAGE, PROT.ALL);

  uc.memWrite(CODE_ADDR, Buffer.from(CODE.flat()));
  uc.memWrite(DATA_ADDR, Buffer.from(input, 'latin1'));

  // System V ABI: first argument in RDI, second in RSI.
  uc.regWrite(X86_REG.RDI, DATA_ADDR);
  uc.regWrite(X86_REG.RSI, input.length);

  // Play the caller: push a return address, as `call` would. When `ret`
  // jumps there, the guest has reached `until` and emuStart returns.
  // RSP starts 16-byte aligned minus the 8 bytes of the pushed address,
  // which is what the callee expects to see on entry.
  const rsp = STACK_ADDR + PAGE - 16 - 8;
  const ret = Buffer.alloc(8);
  ret.writeBigUInt64LE(BigInt(RETURN_ADDR));
  uc.memWrite(rsp, ret);
  uc.regWrite(X86_REG.RSP, rsp);

  uc.emuStart(CODE_ADDR, RETURN_ADDR);

  const changed = uc.regRead(X86_REG.RAX);
  const output = uc.memRead(DATA_ADDR, input.length).toString('latin1');

  console.log(`input:   ${JSON.stringify(input)}`);
  console.log(`output:  ${JSON.stringify(output)}`);
  console.log(`changed: ${changed}`);
} finally {
  uc.close();
}
