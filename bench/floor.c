// The least a Node.js binding can do for the fuzzing loop: a Node-API addon
// with one engine, whose calls check nothing and convert only what the
// library needs. No binding can be faster; the fuzzing workload runs its
// loop through it beside the module's, to show what is left of C's speed
// once every call comes from JavaScript. Built by bench/lib/native.js.
#include <node_api.h>
#include <unicorn/unicorn.h>

static uc_engine *engine;
static uc_context *context;

static void arguments(napi_env env, napi_callback_info info, size_t count, napi_value *argv) {
  size_t argc = count;
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
}

static int64_t integer(napi_env env, napi_value value) {
  int64_t result = 0;
  napi_get_value_int64(env, value, &result);
  return result;
}

static void *bytes(napi_env env, napi_value buffer, size_t *length) {
  void *data = NULL;
  napi_get_buffer_info(env, buffer, &data, length);
  return data;
}

// open(codeAddress, code, dataAddress, dataSize): the layout of the fuzzing
// engine, its context saved.
static napi_value Open(napi_env env, napi_callback_info info) {
  napi_value argv[4];
  arguments(env, info, 4, argv);
  size_t length;
  void *code = bytes(env, argv[1], &length);
  uc_open(UC_ARCH_X86, UC_MODE_64, &engine);
  uc_mem_map(engine, integer(env, argv[0]), 0x1000, UC_PROT_ALL);
  uc_mem_map(engine, integer(env, argv[2]), integer(env, argv[3]), UC_PROT_READ | UC_PROT_WRITE);
  uc_mem_write(engine, integer(env, argv[0]), code, length);
  uc_context_alloc(engine, &context);
  uc_context_save(engine, context);
  return NULL;
}

static napi_value Close(napi_env env, napi_callback_info info) {
  (void)env, (void)info;
  uc_context_free(context);
  uc_close(engine);
  return NULL;
}

static napi_value ContextRestore(napi_env env, napi_callback_info info) {
  (void)env, (void)info;
  uc_context_restore(engine, context);
  return NULL;
}

// memWrite(address, buffer)
static napi_value MemWrite(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  arguments(env, info, 2, argv);
  size_t length;
  void *data = bytes(env, argv[1], &length);
  uc_mem_write(engine, integer(env, argv[0]), data, length);
  return NULL;
}

// emuStart(begin, until, timeout, count)
static napi_value EmuStart(napi_env env, napi_callback_info info) {
  napi_value argv[4];
  arguments(env, info, 4, argv);
  uc_emu_start(engine, integer(env, argv[0]), integer(env, argv[1]), integer(env, argv[2]), integer(env, argv[3]));
  return NULL;
}

// memRead(address, size, into): into the caller's Buffer, which it returns.
static napi_value MemRead(napi_env env, napi_callback_info info) {
  napi_value argv[3];
  arguments(env, info, 3, argv);
  size_t length;
  void *data = bytes(env, argv[2], &length);
  uc_mem_read(engine, integer(env, argv[0]), data, integer(env, argv[1]));
  return argv[2];
}

NAPI_MODULE_INIT() {
  napi_property_descriptor methods[] = {
      {"open", NULL, Open, NULL, NULL, NULL, napi_default, NULL},
      {"close", NULL, Close, NULL, NULL, NULL, napi_default, NULL},
      {"contextRestore", NULL, ContextRestore, NULL, NULL, NULL, napi_default, NULL},
      {"memWrite", NULL, MemWrite, NULL, NULL, NULL, napi_default, NULL},
      {"emuStart", NULL, EmuStart, NULL, NULL, NULL, napi_default, NULL},
      {"memRead", NULL, MemRead, NULL, NULL, NULL, napi_default, NULL},
  };
  napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
  return exports;
}
