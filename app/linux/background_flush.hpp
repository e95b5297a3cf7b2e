#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dravel {

// Flushes a file on a thread of its own while its pieces are still being written. Starting
// the write-back early is not enough: where the disk makes its data durable only on a flush
// (a virtual disk with a write-back cache), the flush's cost grows with the bytes it finds,
// so every piece written is flushed at once and the final flush finds little left.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(int fd);
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  ~BackgroundFlush() { finish(); }

  // Another piece, of `size` bytes at `offset`, has reached the file; any thread may say so.
  void piece_written(std::size_t offset, std::size_t size);

  // Waits for the thread; false when one of its flushes failed. An error is reported to a
  // file's flushes once only, so the final flush alone would not see it.
  bool finish();

 private:
  static void* run(void* self);

  int fd_;
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<std::uint64_t> pieces_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace dravel
