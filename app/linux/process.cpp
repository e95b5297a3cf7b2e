#include <csignal>

#include "app/linux/ending_signals.hpp"
#include "app/linux/input_file.hpp"
#include "app/platform.hpp"

namespace dravel {

void prepare_process() {
  // A file size limit must fail the write, not kill the run before it can clean up.
  std::signal(SIGXFSZ, SIG_IGN);
  remove_named_file_on_ending_signals();
  read_lost_input_pages_as_zeros();
}

}  // namespace dravel
