// The C library alone, as the limit the module is measured against: runs the
// same x86-64 guest loop as breakpoints.js and prints the median time in
// nanoseconds. Usage: loop <iterations> <repeats> [hook]
// With "hook", a code hook that compares the address with an unreached one
// (what a native breakpoint does) is installed; with "block", an empty block
// hook (what an asynchronous run uses as its control point).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unicorn/unicorn.h>

static uint64_t breakpoint = 0xdead0000;

static void compare_address(uc_engine *uc, uint64_t address, uint32_t size, void *data) {
  (void)size;
  (void)data;
  if (address == breakpoint) uc_emu_stop(uc);
}

static void empty_block(uc_engine *uc, uint64_t address, uint32_t size, void *data) {
  (void)uc;
  (void)address;
  (void)size;
  (void)data;
}

static int compare(const void *a, const void *b) {
  uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  uint32_t iterations = (uint32_t)strtoul(argv[1], NULL, 0);
  int repeats = atoi(argv[2]);
  int hooked = argc > 3 && strcmp(argv[3], "hook") == 0;
  int blocked = argc > 3 && strcmp(argv[3], "block") == 0;
  // mov ecx, n ; loop: dec ecx ; jnz loop
  uint8_t code[] = {0xb9, 0, 0, 0, 0, 0xff, 0xc9, 0x75, 0xfc};
  memcpy(code + 1, &iterations, 4);
  uint64_t *times = calloc((size_t)repeats, sizeof *times);
  for (int r = 0; r < repeats; r++) {
    uc_engine *uc;
    uc_hook hook;
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc) != UC_ERR_OK) return 1;
    uc_mem_map(uc, 0x1000, 0x1000, UC_PROT_ALL);
    uc_mem_write(uc, 0x1000, code, sizeof code);
    if (hooked) uc_hook_add(uc, &hook, UC_HOOK_CODE, (void *)compare_address, NULL, 1, 0);
    if (blocked) uc_hook_add(uc, &hook, UC_HOOK_BLOCK, (void *)empty_block, NULL, 1, 0);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    uc_emu_start(uc, 0x1000, 0x1000 + sizeof code, 0, 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    times[r] = (uint64_t)(b.tv_sec - a.tv_sec) * 1000000000u + (uint64_t)(b.tv_nsec - a.tv_nsec);
    uc_close(uc);
  }
  qsort(times, (size_t)repeats, sizeof *times, compare);
  printf("%llu\n", (unsigned long long)times[repeats / 2]);
  free(times);
  return 0;
}
