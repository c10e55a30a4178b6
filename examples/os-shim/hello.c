// A freestanding x86-64 program that talks to its OS only through the
// `syscall` instruction: it writes a greeting `iterations` times with
// write(2) and ends with exit(2). examples/os-shim.js serves both calls in
// JavaScript. Rebuild with: bash build.sh
static long sys3(long number, long a, long b, long c) {
  long result;
  __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return result;
}

// Patched by the benchmark to make many calls; 3 for the example.
volatile long iterations = 3;

static const char greeting[] = "hello from the guest\n";

void _start(void) {
  long written = 0;
  for (long i = 0; i < iterations; i++) written += sys3(1, 1, (long)greeting, sizeof greeting - 1);
  sys3(60, written == iterations * (long)(sizeof greeting - 1) ? 42 : 1, 0, 0);
  for (;;) {
  }
}
