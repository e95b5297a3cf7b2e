#include "app/platform.hpp"
#include "app/windows/input_file.hpp"
#include "app/windows/output_file.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

void prepare_process() {
  // A drive without a medium must fail the open, not wait on a dialog box.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  watch_console_events();
  read_unreadable_input_pages_as_zeros();
}

}  // namespace dravel
