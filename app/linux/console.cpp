#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/console_text.hpp"
#include "app/linux/descriptor_writes.hpp"
#include "app/platform.hpp"

namespace dravel {

namespace {

// Why standard output could not be written, for the one message on standard error.
int gConsoleError = 0;

// Holds the place of a closed standard descriptor, so that no file the run opens can
// become it; says whether it was closed. The lowest free descriptor is `fd` itself,
// since every lower one is open by now.
bool hold_place_if_closed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  if (::open("/dev/null", O_RDWR | O_NOCTTY) < 0) ::open("/", O_RDONLY | O_DIRECTORY);
  return true;
}

// A standard output left non-blocking by whoever started the run is waited for rather
// than taken as a failure.
bool wait_until_writable() {
  pollfd ready{STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void prepare_console() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // A closed standard output fails the run, but nothing is ever written in its place.
    if (hold_place_if_closed(fd) && fd == STDOUT_FILENO) gConsoleError = EBADF;
  }
}

bool write_console(std::string_view text) {
  if (gConsoleError != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable()) continue;
    gConsoleError = put < 0 ? errno : EIO;
    return false;
  }
  return true;
}

void report_console_failure() {
  const std::string message = std::string(kWriteErrorPrefix) + std::strerror(gConsoleError) + "\n";
  write_whole(STDERR_FILENO, message.data(), message.size());
}

}  // namespace dravel
