#pragma once

#include <atomic>
#include <cstddef>

namespace dravel {

// How much of a byte stream, filled from its start on other threads, is final: the thread
// that writes the stream out waits here for the bytes it is about to write.
struct StreamProgress {
  std::atomic<std::size_t> finalBytes{0};
};

// The first `bytes` bytes are final; never moves backwards.
inline void mark_final(StreamProgress& progress, std::size_t bytes) {
  progress.finalBytes.store(bytes, std::memory_order_release);
  progress.finalBytes.notify_all();
}

// Returns once at least the first `bytes` bytes are final.
inline void wait_until_final(const StreamProgress& progress, std::size_t bytes) {
  for (std::size_t now = progress.finalBytes.load(std::memory_order_acquire); now < bytes;
       now = progress.finalBytes.load(std::memory_order_acquire)) {
    progress.finalBytes.wait(now, std::memory_order_acquire);
  }
}

}  // namespace dravel
