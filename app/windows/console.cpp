#include <algorithm>
#include <string>

#include "app/console_text.hpp"
#include "app/platform.hpp"
#include "app/windows/console_wait.hpp"
#include "app/windows/handle_writes.hpp"
#include "app/windows/wide_text.hpp"
#include "app/windows/windows_api.hpp"

namespace dravel {

namespace {

// The system's error code of the write that failed, for report_console_failure.
DWORD gConsoleError = ERROR_SUCCESS;

// Lines end in CR LF, as every Windows console program's do.
std::string with_crlf(std::string_view text) {
  std::string lines;
  lines.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') lines.push_back('\r');
    lines.push_back(c);
  }
  return lines;
}

// Pipes and files get the UTF-8 bytes.
bool write_bytes(HANDLE output, std::string_view bytes) { return write_whole(output, bytes.data(), bytes.size()); }

// A console gets the characters themselves, whatever its code page, which stays as the
// user set it.
bool write_characters(HANDLE console, std::wstring_view text) {
  constexpr std::size_t kChunk = 4096;
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t wanted = std::min(kChunk, text.size() - done);
    // A surrogate pair is never split between two writes.
    if (wanted < text.size() - done && text[done + wanted - 1] >= 0xD800 && text[done + wanted - 1] < 0xDC00) --wanted;
    DWORD put = 0;
    if (::WriteConsoleW(console, text.data() + done, static_cast<DWORD>(wanted), &put, nullptr) == 0 || put == 0) {
      return false;
    }
    done += put;
  }
  return true;
}

// Whether the console has a window at all. A console made with CREATE_NO_WINDOW has none; a
// console that Windows Terminal shows has a hidden stand-in window, which must count as one
// (a file dropped on the program opens there on Windows 11), so visibility is not asked.
bool console_has_window() { return ::GetConsoleWindow() != nullptr; }

}  // namespace

// Handles are never reused as standard handles, so there is nothing to guard here.
void prepare_console() {}

bool write_console(std::string_view text) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    gConsoleError = ERROR_INVALID_HANDLE;
    return false;
  }
  const std::string lines = with_crlf(text);
  DWORD mode = 0;
  const bool written =
      ::GetConsoleMode(output, &mode) != 0 ? write_characters(output, widen(lines)) : write_bytes(output, lines);
  if (!written) gConsoleError = ::GetLastError();
  return written;
}

void report_console_failure() {
  const HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
  if (errors == nullptr || errors == INVALID_HANDLE_VALUE) return;
  // The system's own words for the error, as the POSIX build gives strerror's.
  char* text = nullptr;
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, gConsoleError, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length > 0 ? std::string(text, length) : "error " + std::to_string(gConsoleError);
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  write_bytes(errors, std::string(kWriteErrorPrefix) + reason + "\r\n");
}

void hold_console_of_its_own() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD outputMode = 0;
  DWORD inputMode = 0;
  DWORD processes[2] = {};
  const ConsoleFacts facts{.outputIsConsole = ::GetConsoleMode(output, &outputMode) != 0,
                           .inputIsConsole = ::GetConsoleMode(input, &inputMode) != 0,
                           .processesAttached = ::GetConsoleProcessList(processes, 2),
                           .hasWindow = console_has_window()};
  if (!waits_for_key(facts) || !write_console(kKeyToClose)) return;
  // Keys typed while the run went on do not count; one key press ends the wait, unechoed.
  ::FlushConsoleInputBuffer(input);
  ::SetConsoleMode(input, inputMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  INPUT_RECORD record{};
  DWORD got = 0;
  while (::ReadConsoleInputW(input, &record, 1, &got) != 0 && got == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
  ::SetConsoleMode(input, inputMode);
}

}  // namespace dravel
