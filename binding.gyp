{
  "variables": {
    "sanitize%": 0,
    "race%": 0
  },
  "targets": [
    {
      "target_name": "tindral_unicorn",
      "sources": [
        "src/module/module.cc",
        "src/engine/engine_wrap.cc",
        "src/engine/arguments.cc",
        "src/engine/errors.cc",
        "src/emulation/emulation.cc",
        "src/emulation/run.cc",
        "src/emulation/run_completion.cc",
        "src/emulation/run_control.cc",
        "src/emulation/run_plan.cc",
        "src/emulation/run_threads.cc",
        "src/emulation/watchdog.cc",
        "src/memory/devices.cc",
        "src/memory/memory.cc",
        "src/memory/mapped_buffers.cc",
        "src/memory/host_memory.cc",
        "src/memory/change_tracker.cc",
        "src/memory/code_footprint.cc",
        "src/registers/registers.cc",
        "src/registers/register_width.cc",
        "src/registers/register_access.cc",
        "src/constants/constants.cc",
        "src/hooks/auto_map.cc",
        "src/hooks/breakpoints.cc",
        "src/hooks/coverage_map.cc",
        "src/hooks/delivery.cc",
        "src/hooks/event_pump.cc",
        "src/hooks/event_queue.cc",
        "src/hooks/held_call.cc",
        "src/hooks/hook_registry.cc",
        "src/hooks/javascript_call.cc",
        "src/hooks/shared_memory.cc",
        "src/hooks/thread_safe_callback.cc",
        "src/hooks/trace_ring.cc",
        "src/hooks/trampolines.cc",
        "src/snapshots/context_wrap.cc",
        "src/snapshots/contexts.cc",
        "src/snapshots/control.cc",
        "src/snapshots/state.cc",
        "src/snapshots/saved_region.cc",
        "src/snapshots/state_memo.cc"
      ],
      "dependencies": [
        "<!(node -p \"require('node-addon-api').targets\"):node_addon_api_except"
      ],
      "defines": [
        "NAPI_VERSION=8",
        "NODE_ADDON_API_DISABLE_DEPRECATED",
        "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"
      ],
      "cflags_cc": [
        "-std=c++17",
        "-Wall",
        "-Wextra",
        "-fstack-protector-strong",
        "<!@(pkg-config --cflags unicorn)"
      ],
      "cflags_cc!": ["-std=gnu++17", "-std=gnu++20", "-fno-exceptions"],
      "libraries": ["<!@(pkg-config --libs unicorn)"],
      "configurations": {
        "Release": {
          "defines": ["_FORTIFY_SOURCE=2"]
        }
      },
      "conditions": [
        ["sanitize==1", {
          "cflags_cc": [
            "-fsanitize=address,undefined",
            "-fno-sanitize-recover=all",
            "-fno-omit-frame-pointer",
            "-g",
            "-O1"
          ],
          "ldflags": ["-fsanitize=address,undefined"]
        }],
        # ThreadSanitizer build for the data-race check (scripts/race-check.sh).
        ["race==1", {
          "cflags_cc": ["-fsanitize=thread", "-g", "-O1", "-fno-omit-frame-pointer"],
          "ldflags": ["-fsanitize=thread"]
        }]
      ]
    }
  ],
  "conditions": [
    # The tests' native helper (test/native/testing.cc), in a checkout only:
    # the published package has no tests. The module never loads it.
    ["<!(node -p \"require('fs').existsSync('test/native/testing.cc') ? 1 : 0\")==1", {
      "targets": [
        {
          "target_name": "tindral_testing",
          "sources": [
            "test/native/testing.cc",
            "src/emulation/run_plan.cc"
          ],
          "dependencies": [
            "<!(node -p \"require('node-addon-api').targets\"):node_addon_api_except"
          ],
          "defines": ["NAPI_VERSION=8", "NODE_ADDON_API_DISABLE_DEPRECATED"],
          "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
          "cflags_cc!": ["-std=gnu++17", "-std=gnu++20", "-fno-exceptions"],
          "libraries": ["-ldl"]
        }
      ]
    }]
  ]
}
