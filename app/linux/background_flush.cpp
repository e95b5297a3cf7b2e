/*
 * Counts pieces and marks the finish in one atomic word, whose change wakes the thread to flush or
 * stop.
 */
#include "app/linux/background_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "app/linux/ending_signals.hpp"

namespace dravel {

namespace {

constexpr std::uint64_t kFinished = std::uint64_t{1} << 63;

}  // namespace

BackgroundFlush::BackgroundFlush(int fd) : fd_(fd) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  // The ending signals stay with the writing thread, whose handler knows what exists.
  const sigset_t held = ending_signals();
  // Without a thread, pieces still get their write-back started, and finish() reports no failure.
  started_ = ::pthread_attr_setsigmask_np(&attributes, &held) == 0 &&
             ::pthread_create(&thread_, &attributes, &BackgroundFlush::run, this) == 0;
  ::pthread_attr_destroy(&attributes);
}

void BackgroundFlush::piece_written(std::size_t offset, std::size_t size) {
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  pieces_.fetch_add(1);
  pieces_.notify_one();
}

bool BackgroundFlush::finish() {
  // A second call, such as the destructor's, must skip the join.
  if (started_) {
    pieces_.fetch_or(kFinished);
    pieces_.notify_one();
    ::pthread_join(thread_, nullptr);
    started_ = false;
  }
  return !failed_.load();
}

void* BackgroundFlush::run(void* self) {
  auto& flush = *static_cast<BackgroundFlush*>(self);
  std::uint64_t flushed = 0;
  for (;;) {
    // Returns at once if the count has moved past flushed, so pieces counted during a flush, say 2
    // and 3, share the next one.
    flush.pieces_.wait(flushed);
    const std::uint64_t now = flush.pieces_.load();
    // Stops even with pieces unflushed; those are left to the final flush.
    if ((now & kFinished) != 0) return nullptr;
    flushed = now;
    if (::fdatasync(flush.fd_) != 0) flush.failed_.store(true);
  }
}

}  // namespace dravel
