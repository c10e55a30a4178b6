// The C library called directly: the limit the module is measured against.
// Runs one measurement of one workload on the same x86-64 guest code as the
// module's and the Python binding's side, and prints "<nanoseconds> <ops>".
// Usage: native <workload> <count> [variant]
//   loop N [plain|block|code|compare]  N iterations of dec/jnz (2N + 1 instructions)
//                                      with no hook, an empty block hook, an
//                                      empty code hook, or a code hook that
//                                      compares the address with one value
//   hook-code N, hook-block N          N loop iterations with an empty code
//                                      (2N + 1 events) or block (N events) hook
//   hook-mem N                         N guest stores seen by an empty write hook
//   reg-read N, reg-write N            RAX, N times
//   reg-batch N, reg-write-batch N     uc_reg_read_batch / uc_reg_write_batch
//                                      of 16 registers, N times
//   mem-read N, mem-write N            16 bytes, N times
//   mem-read-1m N                      1 MiB into one buffer, N times
//   emu-one N [count]                  uc_emu_start over one inc rax, N times
//                                      (with count 1)
//   context N [new]                    uc_context_save + uc_context_restore
//                                      into one allocated context, N times;
//                                      new: each time an allocation of its
//                                      own, freed after the restore
//   scaling N K [block]                K engines on K threads, N loop iterations
//                                      each (with an empty block hook: what an
//                                      asynchronous run carries)
//   fuzz N context|full                N iterations of the snapshot fuzzing
//                                      loop: restore, write a 64-byte input,
//                                      run FNV-1a over it (the run stores into
//                                      4 pages), read the hash. The restore
//                                      is a context restore (memory as the
//                                      run left it) or a full one by hand
//                                      (every region written back too)
//   load-loop N [plain|hook|late]      N loads from the data page, with no
//                                      hook, an empty memory-write hook, or
//                                      one added after a first run
//   hook-churn N                       N hook_add + hook_del of a code hook,
//                                      no run in between
//   fuzz-limits N count|time           N iterations of the fuzzing loop with
//                                      the context restore only, each run
//                                      under an instruction count (1000) or
//                                      a 10 ms time limit
//   time-limits N                      N runs of jmp $ under the library's
//                                      own time limits of 1 to 50 us; prints
//                                      "<ns> <runs> <median> <p99> <p99.9>
//                                      <max> <lost>": the overshoot beyond
//                                      the limit in microseconds, of the runs
//                                      the library stopped, and how many
//                                      runs it did not stop (its timer had
//                                      fired, and the run went on for 10 ms
//                                      more: ended from outside)
//   coverage N                         N loop iterations under an AFL-style
//                                      edge-coverage block hook (the edge
//                                      from the previous block indexes a
//                                      64 KiB map of saturating hit counts)
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#define CODE 0x1000
#define DATA 0x2000
#define BIG 0x100000
#define BIG_SIZE (1u << 20)

static uint64_t breakpoint = 0xdead0000;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    fprintf(stderr, "%s: %s\n", what, uc_strerror(err));
    exit(1);
  }
}

// mov ecx, n ; loop: dec ecx ; jnz loop
static size_t loop_code(uint8_t *code, uint32_t n) {
  static const uint8_t bytes[] = {
      0xb9, 0, 0, 0, 0,  // 0x1000  mov ecx, n
      0xff, 0xc9,        // 0x1005  dec ecx
      0x75, 0xfc,        // 0x1007  jnz 0x1005
  };
  memcpy(code, bytes, sizeof bytes);
  memcpy(code + 1, &n, 4);
  return sizeof bytes;
}

// mov ecx, n ; mov edi, 0x2000 ; loop: mov [rdi], ecx ; dec ecx ; jnz loop
static size_t store_code(uint8_t *code, uint32_t n) {
  static const uint8_t bytes[] = {
      0xb9, 0, 0, 0, 0,              // 0x1000  mov ecx, n
      0xbf, 0x00, 0x20, 0x00, 0x00,  // 0x1005  mov edi, 0x2000
      0x89, 0x0f,                    // 0x100a  mov [rdi], ecx
      0xff, 0xc9,                    // 0x100c  dec ecx
      0x75, 0xfa,                    // 0x100e  jnz 0x100a
  };
  memcpy(code, bytes, sizeof bytes);
  memcpy(code + 1, &n, 4);
  return sizeof bytes;
}

static uc_engine *open_engine(void) {
  uc_engine *uc;
  check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), "uc_open");
  check(uc_mem_map(uc, CODE, 0x2000, UC_PROT_ALL), "uc_mem_map");
  return uc;
}

static void empty_code(uc_engine *uc, uint64_t address, uint32_t size, void *data) {
  (void)uc, (void)address, (void)size, (void)data;
}

static void compare_address(uc_engine *uc, uint64_t address, uint32_t size, void *data) {
  (void)size, (void)data;
  if (address == breakpoint) uc_emu_stop(uc);
}

static void empty_memory(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                         void *data) {
  (void)uc, (void)type, (void)address, (void)size, (void)value, (void)data;
}

static uint64_t run_loop(uint32_t n, const char *variant) {
  uc_engine *uc = open_engine();
  uint8_t code[16];
  size_t length = loop_code(code, n);
  check(uc_mem_write(uc, CODE, code, length), "uc_mem_write");
  uc_hook hook;
  if (strcmp(variant, "block") == 0) {
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, (void *)empty_code, NULL, 1, 0), "uc_hook_add");
  } else if (strcmp(variant, "code") == 0) {
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, (void *)empty_code, NULL, 1, 0), "uc_hook_add");
  } else if (strcmp(variant, "compare") == 0) {
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, (void *)compare_address, NULL, 1, 0), "uc_hook_add");
  } else if (strcmp(variant, "plain") != 0) {
    fprintf(stderr, "unknown loop variant %s\n", variant);
    exit(2);
  }
  uint64_t started = now_ns();
  check(uc_emu_start(uc, CODE, CODE + length, 0, 0), "uc_emu_start");
  uint64_t elapsed = now_ns() - started;
  uc_close(uc);
  return elapsed;
}

static uint64_t run_store_loop(uint32_t n) {
  uc_engine *uc = open_engine();
  uint8_t code[16];
  size_t length = store_code(code, n);
  check(uc_mem_write(uc, CODE, code, length), "uc_mem_write");
  uc_hook hook;
  check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, (void *)empty_memory, NULL, 1, 0), "uc_hook_add");
  uint64_t started = now_ns();
  check(uc_emu_start(uc, CODE, CODE + length, 0, 0), "uc_emu_start");
  uint64_t elapsed = now_ns() - started;
  uc_close(uc);
  return elapsed;
}

static const int batch_regs[16] = {
    UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI, UC_X86_REG_RDI,
    UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15,
};

// Keeps results alive so that the compiler cannot drop the calls.
static volatile uint64_t sink;

static uint64_t run_micro(const char *workload, uint32_t n, const char *variant) {
  uc_engine *uc = open_engine();
  uint8_t inc_rax[] = {0x48, 0xff, 0xc0};  // 0x1000  inc rax
  check(uc_mem_write(uc, CODE, inc_rax, sizeof inc_rax), "uc_mem_write");
  uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint64_t value = 0;
  uint64_t started, elapsed;
  if (strcmp(workload, "reg-read") == 0) {
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_reg_read(uc, UC_X86_REG_RAX, &value);
      sink = value;
    }
  } else if (strcmp(workload, "reg-write") == 0) {
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      value = i;
      uc_reg_write(uc, UC_X86_REG_RAX, &value);
    }
  } else if (strcmp(workload, "reg-batch") == 0) {
    uint64_t values[16];
    void *pointers[16];
    int regs[16];
    for (int i = 0; i < 16; i++) pointers[i] = &values[i], regs[i] = batch_regs[i];
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_reg_read_batch(uc, regs, pointers, 16);
      sink = values[15];
    }
  } else if (strcmp(workload, "reg-write-batch") == 0) {
    uint64_t values[16];
    void *pointers[16];
    int regs[16];
    for (int i = 0; i < 16; i++) pointers[i] = &values[i], regs[i] = batch_regs[i], values[i] = 7;
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_reg_write_batch(uc, regs, pointers, 16);
    }
  } else if (strcmp(workload, "mem-read") == 0) {
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_mem_read(uc, DATA, bytes, sizeof bytes);
      sink = bytes[15];
    }
  } else if (strcmp(workload, "mem-write") == 0) {
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      bytes[0] = (uint8_t)i;
      uc_mem_write(uc, DATA, bytes, sizeof bytes);
    }
  } else if (strcmp(workload, "mem-read-1m") == 0) {
    check(uc_mem_map(uc, BIG, BIG_SIZE, UC_PROT_ALL), "uc_mem_map");
    uint8_t *buffer = malloc(BIG_SIZE);
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_mem_read(uc, BIG, buffer, BIG_SIZE);
      sink = buffer[i & (BIG_SIZE - 1)];
    }
    elapsed = now_ns() - started;
    free(buffer);
    uc_close(uc);
    return elapsed;
  } else if (strcmp(workload, "emu-one") == 0) {
    const size_t count = strcmp(variant, "count") == 0 ? 1 : 0;
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      check(uc_emu_start(uc, CODE, CODE + sizeof inc_rax, 0, count), "uc_emu_start");
    }
  } else if (strcmp(workload, "context") == 0 && strcmp(variant, "new") == 0) {
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_context *context;
      check(uc_context_alloc(uc, &context), "uc_context_alloc");
      uc_context_save(uc, context);
      uc_context_restore(uc, context);
      uc_context_free(context);
    }
  } else if (strcmp(workload, "context") == 0) {
    uc_context *context;
    check(uc_context_alloc(uc, &context), "uc_context_alloc");
    started = now_ns();
    for (uint32_t i = 0; i < n; i++) {
      uc_context_save(uc, context);
      uc_context_restore(uc, context);
    }
    elapsed = now_ns() - started;
    uc_context_free(context);
    uc_close(uc);
    return elapsed;
  } else {
    fprintf(stderr, "unknown workload %s\n", workload);
    exit(2);
  }
  elapsed = now_ns() - started;
  uc_close(uc);
  return elapsed;
}

// The snapshot fuzzing loop's guest and layout; guest.js and unicorn_py.py
// carry the same. 16 MiB mapped: the code page and the data region, whose
// first page is the input and whose second holds the hash.
#define FUZZ_DATA 0x100000
#define FUZZ_DATA_SIZE (0x1000000 - 0x1000)
#define FUZZ_INPUT FUZZ_DATA
#define FUZZ_RESULT (FUZZ_DATA + 0x1000)
static const uint8_t fuzz_code[] = {
    0xbe, 0x00, 0x00, 0x10, 0x00,              // 0x1000  mov esi, 0x100000
    0xb9, 0x40, 0x00, 0x00, 0x00,              // 0x1005  mov ecx, 64
    0xb8, 0xc5, 0x9d, 0x1c, 0x81,              // 0x100a  mov eax, 0x811c9dc5
    0x0f, 0xb6, 0x16,                          // 0x100f  movzx edx, byte ptr [rsi]
    0x31, 0xd0,                                // 0x1012  xor eax, edx
    0x69, 0xc0, 0x93, 0x01, 0x00, 0x01,        // 0x1014  imul eax, eax, 0x01000193
    0x48, 0xff, 0xc6,                          // 0x101a  inc rsi
    0xff, 0xc9,                                // 0x101d  dec ecx
    0x75, 0xee,                                // 0x101f  jnz 0x100f
    0x89, 0x04, 0x25, 0x00, 0x00, 0x40, 0x00,  // 0x1021  mov dword ptr [0x400000], eax
    0x89, 0x04, 0x25, 0x00, 0x00, 0x80, 0x00,  // 0x1028  mov dword ptr [0x800000], eax
    0x89, 0x04, 0x25, 0x00, 0x00, 0xc0, 0x00,  // 0x102f  mov dword ptr [0xc00000], eax
    0x89, 0x04, 0x25, 0x00, 0x10, 0x10, 0x00,  // 0x1036  mov dword ptr [0x101000], eax
};

// An engine laid out for the fuzzing loop, and its context saved.
static uc_engine *open_fuzz_engine(uc_context **context) {
  uc_engine *uc;
  check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), "uc_open");
  check(uc_mem_map(uc, CODE, 0x1000, UC_PROT_ALL), "uc_mem_map");
  check(uc_mem_map(uc, FUZZ_DATA, FUZZ_DATA_SIZE, UC_PROT_READ | UC_PROT_WRITE), "uc_mem_map");
  check(uc_mem_write(uc, CODE, fuzz_code, sizeof fuzz_code), "uc_mem_write");
  check(uc_context_alloc(uc, context), "uc_context_alloc");
  check(uc_context_save(uc, *context), "uc_context_save");
  return uc;
}

static uint64_t run_fuzz(uint32_t n, const char *variant) {
  int full = strcmp(variant, "full") == 0;
  if (!full && strcmp(variant, "context") != 0) {
    fprintf(stderr, "unknown fuzz variant %s\n", variant);
    exit(2);
  }
  // The snapshot: the context and a copy of every region.
  uc_context *context;
  uc_engine *uc = open_fuzz_engine(&context);
  uint8_t *saved_code = malloc(0x1000);
  uint8_t *saved_data = malloc(FUZZ_DATA_SIZE);
  check(uc_mem_read(uc, CODE, saved_code, 0x1000), "uc_mem_read");
  check(uc_mem_read(uc, FUZZ_DATA, saved_data, FUZZ_DATA_SIZE), "uc_mem_read");
  uint8_t input[64] = {0};
  uint32_t hash = 0;
  uint64_t started = now_ns();
  for (uint32_t i = 0; i < n; i++) {
    if (full) {
      check(uc_mem_write(uc, CODE, saved_code, 0x1000), "uc_mem_write");
      check(uc_mem_write(uc, FUZZ_DATA, saved_data, FUZZ_DATA_SIZE), "uc_mem_write");
    }
    check(uc_context_restore(uc, context), "uc_context_restore");
    memcpy(input, &i, sizeof i);
    check(uc_mem_write(uc, FUZZ_INPUT, input, sizeof input), "uc_mem_write");
    check(uc_emu_start(uc, CODE, CODE + sizeof fuzz_code, 0, 0), "uc_emu_start");
    check(uc_mem_read(uc, FUZZ_RESULT, &hash, sizeof hash), "uc_mem_read");
    sink = hash;
  }
  uint64_t elapsed = now_ns() - started;
  free(saved_code);
  free(saved_data);
  uc_context_free(context);
  uc_close(uc);
  return elapsed;
}

static void empty_write(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                        void *data) {
  (void)uc, (void)type, (void)address, (void)size, (void)value, (void)data;
}

// mov ecx, n ; loop: mov rax, [0x2000] ; dec ecx ; jnz loop
static size_t load_code(uint8_t *code, uint32_t n) {
  static const uint8_t bytes[] = {
      0xb9, 0, 0, 0, 0,                          // 0x1000  mov ecx, n
      0x48, 0x8b, 0x04, 0x25, 0x00, 0x20, 0, 0,  // 0x1005  mov rax, qword ptr [0x2000]
      0xff, 0xc9,                                // 0x100d  dec ecx
      0x75, 0xf4,                                // 0x100f  jnz 0x1005
  };
  memcpy(code, bytes, sizeof bytes);
  memcpy(code + 1, &n, 4);
  return sizeof bytes;
}

static uint64_t run_load_loop(uint32_t n, const char *variant) {
  uc_engine *uc = open_engine();
  uint8_t code[32];
  size_t length = load_code(code, n);
  check(uc_mem_write(uc, CODE, code, length), "uc_mem_write");
  uc_hook hook;
  if (strcmp(variant, "hook") == 0) {
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, (void *)empty_write, NULL, 1, 0), "uc_hook_add");
  } else if (strcmp(variant, "late") == 0) {
    // The code is translated first; the hook comes after.
    check(uc_emu_start(uc, CODE, CODE + length, 0, 0), "uc_emu_start");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, (void *)empty_write, NULL, 1, 0), "uc_hook_add");
  }
  uint64_t started = now_ns();
  check(uc_emu_start(uc, CODE, CODE + length, 0, 0), "uc_emu_start");
  uint64_t elapsed = now_ns() - started;
  uc_close(uc);
  return elapsed;
}

static uint64_t run_hook_churn(uint32_t n) {
  uc_engine *uc = open_engine();
  uc_hook hook;
  uint64_t started = now_ns();
  for (uint32_t i = 0; i < n; i++) {
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, (void *)empty_code, NULL, 1, 0), "uc_hook_add");
    check(uc_hook_del(uc, hook), "uc_hook_del");
  }
  uint64_t elapsed = now_ns() - started;
  uc_close(uc);
  return elapsed;
}

static uint32_t scaling_iterations;
static int scaling_block_hook;

static void *scaling_thread(void *arg) {
  (void)arg;
  uc_engine *uc = open_engine();
  uint8_t code[16];
  size_t length = loop_code(code, scaling_iterations);
  check(uc_mem_write(uc, CODE, code, length), "uc_mem_write");
  uc_hook hook;
  if (scaling_block_hook) {
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, (void *)empty_code, NULL, 1, 0), "uc_hook_add");
  }
  check(uc_emu_start(uc, CODE, CODE + length, 0, 0), "uc_emu_start");
  uc_close(uc);
  return NULL;
}

static uint64_t run_scaling(uint32_t n, int engines, int block_hook) {
  pthread_t threads[64];
  if (engines < 1 || engines > 64) exit(2);
  scaling_iterations = n;
  scaling_block_hook = block_hook;
  uint64_t started = now_ns();
  for (int i = 0; i < engines; i++) pthread_create(&threads[i], NULL, scaling_thread, NULL);
  for (int i = 0; i < engines; i++) pthread_join(threads[i], NULL);
  return now_ns() - started;
}

// The fuzzing loop of run_fuzz with the context restore only, each run
// under a limit: an instruction count above the run's 391 instructions, or a
// time limit of 10 ms that it never reaches.
static uint64_t run_fuzz_limits(uint32_t n, const char *variant) {
  int counted = strcmp(variant, "count") == 0;
  if (!counted && strcmp(variant, "time") != 0) {
    fprintf(stderr, "unknown fuzz-limits variant %s\n", variant);
    exit(2);
  }
  uc_context *context;
  uc_engine *uc = open_fuzz_engine(&context);
  uint8_t input[64] = {0};
  uint32_t hash = 0;
  uint64_t timeout = counted ? 0 : 10000;
  size_t count = counted ? 1000 : 0;
  uint64_t started = now_ns();
  for (uint32_t i = 0; i < n; i++) {
    check(uc_context_restore(uc, context), "uc_context_restore");
    memcpy(input, &i, sizeof i);
    check(uc_mem_write(uc, FUZZ_INPUT, input, sizeof input), "uc_mem_write");
    check(uc_emu_start(uc, CODE, CODE + sizeof fuzz_code, timeout, count), "uc_emu_start");
    check(uc_mem_read(uc, FUZZ_RESULT, &hash, sizeof hash), "uc_mem_read");
    sink = hash;
  }
  uint64_t elapsed = now_ns() - started;
  uc_context_free(context);
  uc_close(uc);
  return elapsed;
}

// Short runs of jmp $ under the library's time limit. A supervisor ends a
// run whose stop the library lost (still running 10 ms past its limit,
// though the library's timer has fired), with the run's lock held so that
// its stop cannot reach the next run.
#define LOST_AFTER_NS 10000000u
static pthread_mutex_t limit_lock = PTHREAD_MUTEX_INITIALIZER;
static uc_engine *limit_engine;
static uint64_t limit_started;  // under limit_lock; 0 between runs
static uint64_t limit_ns;
static int limit_lost;
static atomic_int limit_done;

static void *supervise_limits(void *arg) {
  (void)arg;
  while (!atomic_load(&limit_done)) {
    pthread_mutex_lock(&limit_lock);
    if (limit_started != 0 && now_ns() - limit_started > limit_ns + LOST_AFTER_NS) {
      // Lost: the library's timer has made its stop (and said so) but the
      // run goes on. A timer that is only late gets more time.
      size_t timed_out = 0;
      uc_query(limit_engine, UC_QUERY_TIMEOUT, &timed_out);
      if (timed_out != 0 || now_ns() - limit_started > limit_ns + 100 * LOST_AFTER_NS) {
        limit_lost = 1;
        uc_emu_stop(limit_engine);
      }
    }
    pthread_mutex_unlock(&limit_lock);
    usleep(1000);
  }
  return NULL;
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static uint64_t run_time_limits(uint32_t n) {
  static const uint8_t spin[] = {0xeb, 0xfe};  // 0x1000  jmp $
  uc_engine *uc = open_engine();
  check(uc_mem_write(uc, CODE, spin, sizeof spin), "uc_mem_write");
  limit_engine = uc;
  double *overshoot = malloc(sizeof(double) * (n ? n : 1));
  uint32_t stopped = 0, lost = 0;
  pthread_t supervisor;
  pthread_create(&supervisor, NULL, supervise_limits, NULL);
  uint64_t started = now_ns();
  for (uint32_t i = 0; i < n; i++) {
    uint64_t limit = 1 + i % 50;
    pthread_mutex_lock(&limit_lock);
    limit_lost = 0;
    limit_ns = limit * 1000;
    limit_started = now_ns();
    uint64_t begun = limit_started;
    pthread_mutex_unlock(&limit_lock);
    check(uc_emu_start(uc, CODE, CODE + 0x800, limit, 0), "uc_emu_start");
    uint64_t ended = now_ns();
    pthread_mutex_lock(&limit_lock);
    limit_started = 0;
    int was_lost = limit_lost;
    pthread_mutex_unlock(&limit_lock);
    if (was_lost) {
      lost++;
    } else {
      overshoot[stopped++] = (double)(ended - begun) / 1000.0 - (double)limit;
    }
  }
  uint64_t elapsed = now_ns() - started;
  atomic_store(&limit_done, 1);
  pthread_join(supervisor, NULL);
  qsort(overshoot, stopped, sizeof(double), compare_doubles);
  double median = 0, p99 = 0, p999 = 0, max = 0;
  if (stopped != 0) {
    median = overshoot[stopped / 2];
    p99 = overshoot[(uint64_t)stopped * 99 / 100];
    p999 = overshoot[(uint64_t)stopped * 999 / 1000];
    max = overshoot[stopped - 1];
  }
  printf("%llu %u %.1f %.1f %.1f %.1f %u\n", (unsigned long long)elapsed, n, median, p99, p999, max, lost);
  free(overshoot);
  uc_close(uc);
  return elapsed;
}

// AFL-style edge coverage (the module's hookAddCoverage does the same):
// the block's address hashed to log2(size) bits, the edge from the previous
// block indexes the map, the count saturates at 255, and the previous block
// becomes this one shifted right by one.
#define COVERAGE_BITS 16
struct coverage {
  uint8_t *map;
  uint64_t previous;
};

static void edge_coverage(uc_engine *uc, uint64_t address, uint32_t size, void *data) {
  (void)uc, (void)size;
  struct coverage *coverage = data;
  uint64_t current = (address * 0x9E3779B97F4A7C15ull) >> (64 - COVERAGE_BITS);
  uint8_t *slot = coverage->map + (current ^ coverage->previous);
  *slot = (uint8_t)(*slot + (*slot != 255));
  coverage->previous = current >> 1;
}

static uint64_t run_coverage(uint32_t n) {
  uc_engine *uc = open_engine();
  uint8_t code[16];
  size_t length = loop_code(code, n);
  check(uc_mem_write(uc, CODE, code, length), "uc_mem_write");
  struct coverage coverage = {calloc(1, 1u << COVERAGE_BITS), 0};
  uc_hook hook;
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, (void *)edge_coverage, &coverage, 1, 0), "uc_hook_add");
  uint64_t started = now_ns();
  check(uc_emu_start(uc, CODE, CODE + length, 0, 0), "uc_emu_start");
  uint64_t elapsed = now_ns() - started;
  sink = coverage.map[0];
  free(coverage.map);
  uc_close(uc);
  return elapsed;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: native <workload> <count> [variant]\n");
    return 2;
  }
  const char *workload = argv[1];
  uint32_t n = (uint32_t)strtoul(argv[2], NULL, 0);
  uint64_t elapsed;
  uint64_t ops = n;
  if (strcmp(workload, "loop") == 0) {
    elapsed = run_loop(n, argc > 3 ? argv[3] : "plain");
    ops = 2ull * n + 1;
  } else if (strcmp(workload, "hook-code") == 0) {
    elapsed = run_loop(n, "code");
    ops = 2ull * n + 1;
  } else if (strcmp(workload, "hook-block") == 0) {
    elapsed = run_loop(n, "block");
  } else if (strcmp(workload, "hook-mem") == 0) {
    elapsed = run_store_loop(n);
  } else if (strcmp(workload, "fuzz") == 0) {
    elapsed = run_fuzz(n, argc > 3 ? argv[3] : "context");
  } else if (strcmp(workload, "fuzz-limits") == 0) {
    elapsed = run_fuzz_limits(n, argc > 3 ? argv[3] : "count");
  } else if (strcmp(workload, "time-limits") == 0) {
    run_time_limits(n);
    return 0;
  } else if (strcmp(workload, "coverage") == 0) {
    elapsed = run_coverage(n);
  } else if (strcmp(workload, "load-loop") == 0) {
    elapsed = run_load_loop(n, argc > 3 ? argv[3] : "plain");
  } else if (strcmp(workload, "hook-churn") == 0) {
    elapsed = run_hook_churn(n);
  } else if (strcmp(workload, "scaling") == 0) {
    int engines = argc > 3 ? atoi(argv[3]) : 1;
    elapsed = run_scaling(n, engines, argc > 4 && strcmp(argv[4], "block") == 0);
    ops = (2ull * n + 1) * (uint64_t)engines;
  } else {
    elapsed = run_micro(workload, n, argc > 3 ? argv[3] : "");
  }
  printf("%llu %llu\n", (unsigned long long)elapsed, (unsigned long long)ops);
  return 0;
}
