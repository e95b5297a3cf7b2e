/*
 * Sends text to standard output through write, looping until every byte is taken or a call fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/platform.hpp"

namespace dravel {

void prepare_console() {}

bool write_console(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    // An interrupted call wrote nothing, so done still marks the right place to resume.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

void report_console_failure() {}

}  // namespace dravel
