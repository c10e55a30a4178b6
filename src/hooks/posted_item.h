// Everything posted to a hook's thread-safe function begins with a tag, so
// that the JavaScript-side step can tell a hook event from the marker that
// closes an asynchronous run.
#pragma once

#include <cstdint>

namespace tindral {

enum class PostedKind : uint32_t { Event = 0x45564e54, RunCompletion = 0x52554e44 };

struct PostedItem {
  PostedKind kind = PostedKind::Event;
};

inline bool IsRunCompletion(const void* data) {
  return data != nullptr && static_cast<const PostedItem*>(data)->kind == PostedKind::RunCompletion;
}

}  // namespace tindral
