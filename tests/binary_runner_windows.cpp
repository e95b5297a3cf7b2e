// Runs of a program under Windows for the black-box tests: CreateProcess with pipes.
#include "tests/binary_runner_windows.hpp"

#include <atomic>

namespace dravel::testing {

std::wstring widen_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// One argument as the C runtime's parser reads it back (backslashes double only before a quote).
std::wstring quoted_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring dravel_binary_path() {
  std::wstring path = widen_utf8(std::string(DRAVEL_HOST_DRIVE) + DRAVEL_BINARY);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

namespace {

HANDLE inheritable_null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     0, nullptr);
}

// The two ends of a pipe whose write end the child inherits; `size` 0 is the system's own.
struct ChildPipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  bool open(DWORD size = 0) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (CreatePipe(&read, &write, &inherit, size) == 0) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return true;
  }
};

void append_to_end(HANDLE pipe, std::string& bytes) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) bytes.append(buffer, got);
}

std::string read_to_end(HANDLE pipe) {
  std::string bytes;
  append_to_end(pipe, bytes);
  CloseHandle(pipe);
  return bytes;
}

// Reads one byte at a time until `bytes` ends with `mark`; false at the end of the pipe.
bool read_until(HANDLE pipe, std::string& bytes, std::string_view mark) {
  while (!std::string_view(bytes).ends_with(mark)) {
    char c = 0;
    DWORD got = 0;
    if (ReadFile(pipe, &c, 1, &got, nullptr) == 0 || got == 0) return false;
    bytes.push_back(c);
  }
  return true;
}

// Standard output to its end, with the options' hooks run at the report line.
std::string read_console(HANDLE pipe, HANDLE process, const RunOptions& options) {
  std::string bytes;
  if ((options.beforeConversion || options.afterReport) && read_until(pipe, bytes, "OK:  ")) {
    if (options.beforeConversion) options.beforeConversion();
    if (options.afterReport && read_until(pipe, bytes, "\n")) options.afterReport(process);
  }
  append_to_end(pipe, bytes);
  CloseHandle(pipe);
  return bytes;
}

// What a text-mode reader sees: each CR LF as LF.
std::string as_text(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  return text;
}

// Runs the built dravel in `directory` with `args` (UTF-8) and collects its standard
// output and standard error.
}  // namespace

RunResult run_dravel_binary(const fs::path& directory, const std::vector<std::string>& args,
                            const RunOptions& options) {
  const std::wstring binary = dravel_binary_path();
  std::wstring commandLine = quoted_argument(binary);
  for (const std::string& argument : args) commandLine += L" " + quoted_argument(widen_utf8(argument));

  const bool redirected = options.standardOutput != StandardOutput::Console;
  ChildPipe output;
  ChildPipe errors;
  if (!output.open(options.beforeConversion ? 1 : 0)) return {};
  if (!errors.open()) return {};
  if (!redirected) {
    CloseHandle(output.read);
    output.read = nullptr;
  }
  HANDLE childOutput = output.write;
  if (options.standardOutput == StandardOutput::Closed) childOutput = nullptr;
  if (options.standardOutput == StandardOutput::BrokenPipe) {
    CloseHandle(output.read);
    output.read = nullptr;
  }
  const HANDLE nullDevice = inheritable_null_device();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = redirected ? STARTF_USESTDHANDLES : 0;
  startup.hStdInput = nullDevice;
  startup.hStdOutput = childOutput;
  startup.hStdError = errors.write;
  PROCESS_INFORMATION process{};
  const std::wstring workingDirectory = directory.wstring();
  // Under wine a start very rarely fails inside wine itself (ERROR_INTERNAL_ERROR) while
  // many programs start at once; nothing of dravel has run then, so it is tried again.
  BOOL started = FALSE;
  DWORD startError = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 3 && started == 0; ++attempt) {
    if (attempt > 0) Sleep(100);
    started = CreateProcessW(binary.c_str(), commandLine.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                             options.creationFlags, nullptr, workingDirectory.c_str(), &startup, &process);
    startError = GetLastError();
    if (startError != ERROR_INTERNAL_ERROR) break;
  }
  CloseHandle(output.write);
  CloseHandle(errors.write);
  CloseHandle(nullDevice);
  RunResult result;
  // Standard error holds one line at most, which the pipe takes without a reader.
  if (output.read != nullptr) {
    result.consoleBytes =
        started != 0 ? read_console(output.read, process.hProcess, options) : read_to_end(output.read);
  }
  result.errors = as_text(read_to_end(errors.read));
  result.console = as_text(result.consoleBytes);
  if (started == 0) {
    ADD_FAILURE() << "cannot start dravel, error " << startError;
    return result;
  }
  if (WaitForSingleObject(process.hProcess, options.timeLimit) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "dravel still runs after " << options.timeLimit << " ms";
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.status = static_cast<int>(exitCode);
  return result;
}

namespace {

std::uintmax_t remove_literal(const std::wstring& literal) {
  const DWORD attributes = GetFileAttributesW(literal.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  std::uintmax_t removed = 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((literal + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") removed += remove_literal(literal + L"\\" + name);
      } while (FindNextFileW(search, &found) != 0);
      FindClose(search);
    }
    return removed + (RemoveDirectoryW(literal.c_str()) != 0 ? 1 : 0);
  }
  SetFileAttributesW(literal.c_str(), FILE_ATTRIBUTE_NORMAL);  // read-only files too
  return removed + (DeleteFileW(literal.c_str()) != 0 ? 1 : 0);
}

}  // namespace

std::uintmax_t remove_tree(const fs::path& path) {
  std::error_code ignored;
  return remove_literal(LR"(\\?\)" + fs::absolute(path, ignored).make_preferred().wstring());
}

fs::path utf8_path(const std::string& text) { return fs::path(widen_utf8(text)); }

ScratchDirectory::ScratchDirectory() {
  static std::atomic<int> counter{0};
  for (;;) {
    path = fs::temp_directory_path() /
           ("dravel-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    if (fs::create_directory(path)) break;
  }
}

ScratchDirectory::~ScratchDirectory() { remove_tree(path); }

std::set<std::string> ScratchDirectory::entries() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.insert(utf8_of(entry.path().filename()));
  return names;
}

}  // namespace dravel::testing
