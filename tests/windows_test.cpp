// What only the Windows build does: CR LF lines, the embedded manifest, non-ASCII
// paths, inputs that other programs hold open, what the output name meets (programs
// holding it open, a kill, an input cut short, prefixes, streams, links), hidden outputs,
// devices and pipes as inputs, and backslashes as directory separators.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include "app/windows/console_wait.hpp"
#include "app/windows/output_path.hpp"
#include "dsp/resampler.hpp"
#include "tests/binary_runner.hpp"
#include "tests/conversion_fixture.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

const Bytes kEarlierOutput = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

std::string report(const std::string& path, int frames, int rate = 16000) {
  return "OK:  File '" + path + "' opened successfully [PCM, " + std::to_string(rate) +
         " Hz, 1 channel(s), 8 bit per sample, " + std::to_string(frames) + " samples]\n";
}

std::string with_crlf(std::string_view text) {
  std::string lines;
  for (const char c : text) {
    if (c == '\n') lines.push_back('\r');
    lines.push_back(c);
  }
  return lines;
}

// Another program's handle on a file, closed at the end of the scope.
struct HeldOpen {
  HANDLE handle;
  HeldOpen(const fs::path& path, DWORD access, DWORD sharing)
      : handle(CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

TEST(Windows, EveryLineEndsInCrLf) {
  const ScratchDirectory dir;
  write_file(dir / "in.wav", make_wav({}, values8({40})));
  write_file(dir / "bad.wav", Bytes(100, 'x'));
  fs::create_directory(dir / "blocked.raw");
  write_file(dir / "blocked.wav", make_wav({}, values8({40})));
  struct LinesCase {
    std::vector<std::string> args;
    std::string lines;
  };
  const LinesCase cases[] = {
      {{}, "USAGE: dravel filename.wav (output will be same filename.snd)\n"},
      {{"missing.wav"}, "ERR: File 'missing.wav' not found.\n"},
      {{"bad.wav"}, "ERR: RIFF chunk not found.\n"},
      {{"in.wav"}, report("in.wav", 1)},
      {{"blocked.wav"}, report("blocked.wav", 1) + "ERR: Can't create output file\n"},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.lines);
    const RunResult run = run_dravel_binary(dir.path, c.args);
    EXPECT_EQ(run.consoleBytes, with_crlf(kBanner + c.lines));
  }
  EXPECT_EQ(read_file(dir / "in.raw"), Bytes(256, 10));
}

// The system's words for `error`, without the line end.
std::string system_message(DWORD error) {
  char text[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  return {text, length};
}

TEST(Windows, AConsoleThatCannotBeWrittenFailsTheRunButNotItsOutput) {
  struct ConsoleCase {
    const char* name;
    StandardOutput standardOutput;
    DWORD error;
  };
  const ConsoleCase cases[] = {
      {"no standard output", StandardOutput::Closed, ERROR_INVALID_HANDLE},
      {"a pipe whose reader has gone", StandardOutput::BrokenPipe, ERROR_NO_DATA},
  };
  for (const ConsoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory dir;
    write_file(dir / "in.wav", make_wav({}, values8({40})));
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"}, {.standardOutput = c.standardOutput});
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(system_message(c.error).empty());
    EXPECT_EQ(run.errors, "dravel: write error: " + system_message(c.error) + "\n");
    EXPECT_EQ(read_file(dir / "in.raw"), Bytes(256, 10));
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.raw", "in.wav"}));
  }
}

// The tests cannot give a run a console window of its own, so only the decision is tested
// there, and a console without a window is shown to end the run; every other run of these
// tests has its output piped, and their exact bytes show that nothing is added then.
TEST(Windows, OnlyAConsoleOfItsOwnWaitsForAKey) {
  struct WaitCase {
    const char* name;
    ConsoleFacts facts;
    bool waits;
  };
  constexpr WaitCase kWaitCases[] = {
      {"a console of its own, as Explorer gives", {true, true, 1, true}, true},
      {"a console shared with cmd or PowerShell", {true, true, 2, true}, false},
      {"output redirected to a file or a pipe", {false, true, 1, true}, false},
      {"input redirected", {true, false, 1, true}, false},
      {"no console at all", {false, false, 0, false}, false},
      {"a console whose process list cannot be read", {true, true, 0, true}, false},
      {"a console of its own without a window (CREATE_NO_WINDOW)", {true, true, 1, false}, false},
  };
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits_for_key(c.facts), c.waits);
  }
  // A program that starts dravel.exe with CREATE_NO_WINDOW (.NET's CreateNoWindow, Python's
  // creationflags) and leaves its output alone gives it such a console: no key can come.
  const ScratchDirectory dir;
  write_file(dir / "in.wav", make_wav({}, values8({40})));
  const RunResult run = run_dravel_binary(
      dir.path, {"in.wav"},
      {.standardOutput = StandardOutput::Console, .creationFlags = CREATE_NO_WINDOW, .timeLimit = 60000});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(dir / "in.raw"), Bytes(256, 10));
}

TEST(Windows, TheManifestAsksForLongPathsAndUtf8) {
  // Wine lifts the 260-character limit whatever the manifest says, so the manifest itself
  // is checked: it is what makes Windows lift it.
  HMODULE exe =
      LoadLibraryExW(dravel_binary_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << GetLastError();
  HRSRC resource = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the process manifest
  ASSERT_NE(resource, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(exe, resource)));
  ASSERT_NE(bytes, nullptr);
  const std::string manifest(bytes, SizeofResource(exe, resource));
  FreeLibrary(exe);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                          "</longPathAware>"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
                          "</activeCodePage>"),
            std::string::npos)
      << manifest;
}

TEST(Windows, NamesOutsideTheAnsiCodePageWork) {
  const ScratchDirectory dir;
  // Latin, Greek, CJK and a character beyond the 16-bit range (a surrogate pair).
  const std::string stem = "stimme-\xC3\xA4\xC3\xB6\xC3\xBC-\xCE\xBB-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x8E\xB5";
  write_file(dir / (stem + ".wav"), make_wav({}, values8({40})));
  const RunResult run = run_dravel_binary(dir.path, {stem + ".wav"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.consoleBytes, with_crlf(kBanner + report(stem + ".wav", 1)));
  EXPECT_EQ(read_file(dir / (stem + ".raw")), Bytes(256, 10));
  EXPECT_EQ(dir.entries(), (std::set<std::string>{stem + ".raw", stem + ".wav"}));

  const RunResult missing = run_dravel_binary(dir.path, {"\xE6\x97\xA5.wav"});
  EXPECT_EQ(missing.consoleBytes, with_crlf(kBanner + "ERR: File '\xE6\x97\xA5.wav' not found.\n"));
}

TEST(Windows, AnInputOtherProgramsHoldOpenIsReadUnlessTheyLockIt) {
  struct HolderCase {
    const char* name;
    DWORD access;
    DWORD sharing;
    int status;
    std::string lines;
  };
  const HolderCase cases[] = {
      {"open for writing, sharing", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0,
       report("in.wav", 1)},
      {"open for reading, sharing reads only", GENERIC_READ, FILE_SHARE_READ, 0, report("in.wav", 1)},
      {"locked, no sharing", GENERIC_READ, 0, 1, "ERR: File 'in.wav' not found.\n"},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory dir;
    write_file(dir / "in.wav", make_wav({}, values8({40})));
    const HeldOpen holder(dir / "in.wav", c.access, c.sharing);
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.console, kBanner + c.lines);
    if (c.status == 0) {
      EXPECT_EQ(read_file(dir / "in.raw"), Bytes(256, 10));
    }
  }
}

// --- what the output name meets ---

constexpr int kKilledStatus = 9;
constexpr std::size_t kCutSize = 65536;
const std::string kLinkTarget = "in.target";

// The stream the tests' own conversion makes of a WAV image.
Bytes converted(const Bytes& wav) {
  const PcmFormat format = decode_wav_header(wav).format;
  std::vector<std::int8_t> stream(static_cast<std::size_t>(*output_length_for(format.frameCount, format.sampleRate)));
  resample_to_stream(wav, format, stream);
  return {stream.begin(), stream.end()};
}

// Waits up to a minute (or `tries` hundredths) for `done`: a bound that only a fault
// reaches, however busy the machine.
bool wait_for(const std::function<bool()>& done, int tries = 6000) {
  for (int tried = 0; tried < tries && !done(); ++tried) Sleep(10);
  return done();
}

// The host system under wine: its programs, which wine starts as it starts Windows
// programs, and its names for files. Neither exists on Windows itself.
using UnixNameFunction = char*(CDECL*)(const wchar_t*);

UnixNameFunction unix_name_function() {
  if (std::string_view(DRAVEL_HOST_DRIVE).empty()) return nullptr;
  return reinterpret_cast<UnixNameFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::string host_path(const fs::path& path) {
  char* name = unix_name_function()(fs::absolute(path).c_str());
  std::string hostName = name == nullptr ? "" : name;
  HeapFree(GetProcessHeap(), 0, name);
  return hostName;
}

// Starts the host's /usr/bin/`program`; wine gives no handle to wait on, so callers wait
// for what it does.
bool start_on_host(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring binary = widen_utf8(std::string(DRAVEL_HOST_DRIVE) + "\\usr\\bin\\" + program);
  std::wstring commandLine = widen_utf8(program);
  for (const std::string& argument : args) commandLine += L" " + quoted_argument(widen_utf8(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(binary.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process) == 0) {
    return false;
  }
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  return true;
}

// `name` in `dir` as a symbolic link of the host to kLinkTarget, which holds the earlier
// output; with `dangling`, that target is removed again.
bool make_host_link(const ScratchDirectory& dir, const std::string& name, bool dangling) {
  write_file(dir / kLinkTarget, kEarlierOutput);
  if (!start_on_host("ln", {"-s", kLinkTarget, host_path(dir / name)})) return false;
  if (!wait_for([&] { return read_file(dir / name) == kEarlierOutput; })) return false;
  return !dangling || DeleteFileW((dir / kLinkTarget).c_str()) != 0;
}

// Cuts `file` short as another system sharing the disk would: Windows itself refuses to
// shorten a file that is mapped.
void cut_on_host(const fs::path& file, std::uintmax_t size) {
  ASSERT_TRUE(start_on_host("truncate", {"-s", std::to_string(size), host_path(file)}));
  EXPECT_TRUE(wait_for([&] { return fs::file_size(file) == size; }));
}

std::uint64_t volume_size(const fs::path& dir) {
  ULARGE_INTEGER total{};
  const std::wstring root = fs::absolute(dir).wstring() + L"\\";
  return GetDiskFreeSpaceExW(root.c_str(), nullptr, &total, nullptr) != 0 ? total.QuadPart : 0;
}

// An empty folder turned into a volume of its own, whose disk fills up: a tmpfs of the
// host, mounted by its mount (which needs root) for as long as this lives.
class SmallVolume {
 public:
  SmallVolume(const fs::path& dir, std::uint64_t size) : dir_(dir), host_(host_path(dir)) {
    mounted_ = start_on_host("mount", {"-t", "tmpfs", "-o", "size=" + std::to_string(size), "tmpfs", host_}) &&
               wait_for([&] { return volume_size(dir_) == size; });
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume() {
    if (!mounted_) return;
    const std::uint64_t size = volume_size(dir_);
    if (start_on_host("umount", {"-l", host_})) wait_for([&] { return volume_size(dir_) != size; });
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  std::string host_;
  bool mounted_ = false;
};

// Ends the run as soon as its temporary file shows, as taskkill /F does.
void kill_once_temporary_shows(const ScratchDirectory& dir, HANDLE process) {
  const bool shown = wait_for([&] {
    for (const std::string& name : dir.entries()) {
      if (name.starts_with(".") && name.ends_with(".tmp")) return true;
    }
    return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  });
  EXPECT_TRUE(shown && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) << "the run wrote no temporary file";
  TerminateProcess(process, kKilledStatus);
  WaitForSingleObject(process, INFINITE);
}

constexpr std::int64_t kSameBytes = -1;

// The offset where what a handle reads from the start of its file first differs from
// `expected`, its length included; kSameBytes where it does not. Read in pieces, so that a
// long output is never held twice.
std::int64_t first_difference(HANDLE file, const Bytes& expected) {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) == 0) return 0;
  std::vector<std::uint8_t> piece(1 << 20);
  std::size_t at = 0;
  DWORD got = 0;
  while (ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr) != 0 && got > 0) {
    const std::size_t compared = std::min<std::size_t>(got, expected.size() - at);
    const auto differs = std::mismatch(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(compared),
                                       expected.begin() + static_cast<std::ptrdiff_t>(at));
    if (differs.first != piece.begin() + static_cast<std::ptrdiff_t>(compared) || compared < got) {
      return static_cast<std::int64_t>(at) + (differs.first - piece.begin());
    }
    at += got;
  }
  return at == expected.size() ? kSameBytes : static_cast<std::int64_t>(at);
}

std::int64_t first_difference(const fs::path& path, const Bytes& expected) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const std::int64_t differs = first_difference(file, expected);
  CloseHandle(file);
  return differs;
}

// What Ctrl-C gives a run under wine, whose own handler ends a process with status 0
// (Windows's gives STATUS_CONTROL_C_EXIT).
constexpr int kInterruptedStatus = 0;

// The host's id of the one program running whose command line holds `mark`; 0 where there
// is none. The host's processes are files of its drive under wine.
int host_process_with(const std::string& mark) {
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator(fs::path(std::string(DRAVEL_HOST_DRIVE) + "\\proc"), failed)) {
    const std::string name = utf8_of(entry.path().filename());
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const Bytes commandLine = read_file(entry.path() / "cmdline");
    if (std::search(commandLine.begin(), commandLine.end(), mark.begin(), mark.end()) != commandLine.end()) {
      return std::stoi(name);
    }
  }
  return 0;
}

// Interrupts the run whose command line holds `mark` as soon as the first byte of the
// earlier output that `holder` reads is no longer the earlier one ('e', a value no stream
// holds): its rewrite in place has begun. Under wine a console's Ctrl-C is the host's
// SIGINT, which the program gets as the console's event.
void interrupt_once_overwriting(HANDLE holder, HANDLE process, const std::string& mark) {
  const auto overwritten = [holder] {
    OVERLAPPED start{};
    std::uint8_t first = 0;
    DWORD got = 0;
    return ReadFile(holder, &first, 1, &got, &start) != 0 && got == 1 && first != 'e';
  };
  const bool begun = wait_for([&] { return overwritten() || WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }, 30000);
  ASSERT_TRUE(begun && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) << "the run overwrote nothing";
  const int id = host_process_with(mark);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(start_on_host("kill", {"-INT", std::to_string(id)}));
}

// Whether the system renames a file over one another program holds open with deletion
// shared: Windows 10 and later do on NTFS, wine does not.
bool system_replaces_held_files() {
  const ScratchDirectory dir;
  write_file(dir / "held", kEarlierOutput);
  write_file(dir / "new", kEarlierOutput);
  const HeldOpen holder(dir / "held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  const HeldOpen renamed(dir / "new", DELETE, 0);
  const std::wstring target = (dir / "held").wstring();
  std::vector<std::uint64_t> storage(sizeof(FILE_RENAME_INFO) / 8 + target.size() / 4 + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->Flags = 0x3;  // replace if it exists, with POSIX semantics
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  target.copy(info->FileName, target.size());
  return SetFileInformationByHandle(renamed.handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                    static_cast<DWORD>(storage.size() * 8)) != 0;
}

enum class Input {
  OneFrame,
  LongOutput,     // 8-bit mono at 1 Hz: a 960 MB output, written for long enough to be killed
  ManyPages,      // 1 MiB of 8-bit mono at 16 kHz, more pages than are kept when it is cut
  OutputOf1280K,  // 80 frames at 1 Hz: a 1,280,256-byte output from a tiny input
  OutputOf3M,     // 188 frames at 1 Hz: a 3,008,256-byte output
};

Bytes input_of(Input input) {
  switch (input) {
    case Input::OneFrame:
      return make_wav({}, values8({40}));
    case Input::LongOutput:
      return make_wav({.sampleRate = 1}, Bytes(60000, 0xC0));
    case Input::ManyPages:
      return make_wav({}, Bytes(std::size_t{1} << 20, 0xC0));
    case Input::OutputOf1280K:
      return make_wav({.sampleRate = 1}, Bytes(80, 0xC0));
    case Input::OutputOf3M:
      return make_wav({.sampleRate = 1}, Bytes(188, 0xC0));
  }
  return {};
}

enum class During { Nothing, KillWhileWriting, CutInputBeforeConversion, InterruptWhileRewriting };
enum class HostLink { None, ToEarlierOutput, Dangling };
enum class Outcome {
  Written,
  Refused,
  Killed,
  Interrupted,  // ended by Ctrl-C, which came while the output was written
};
enum class HolderSees { NewBytes, EarlierBytes };

// Another program's handle on the earlier output, held through the run.
struct Holder {
  DWORD access;
  DWORD sharing;
};

struct Expected {
  Outcome outcome = Outcome::Written;
  HolderSees holderSees = HolderSees::NewBytes;
};

struct OutputCase {
  const char* name;
  Input input = Input::OneFrame;
  std::string inputName = "in.wav";
  std::string argument;  // as typed, "{dir}" standing for the full path of the run's folder; empty: the input name
  std::string outputName = "in.raw";
  bool earlierOutput = false;
  std::size_t earlierSize = 0;        // of the earlier output; 0: kEarlierOutput
  std::uint64_t volumeSize = 0;       // the run's folder on a volume of its own of this size; 0: none
  bool temporaryFolderThere = false;  // the run's temporary folder (TMP) is its own folder
  bool readOnly = false;
  std::optional<Holder> holder;
  HostLink hostLink = HostLink::None;
  During during = During::Nothing;
  Expected expected;
  std::optional<Expected> whereHeldFilesAreReplaced;  // when the system renames over held files
};

TEST(Windows, TableOfWhatTheOutputNameMeets) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Expected kReplacedUnderTheHolder{Outcome::Written, HolderSees::EarlierBytes};
  const Expected kRefused{Outcome::Refused, HolderSees::EarlierBytes};
  const OutputCase cases[] = {
      {.name = "nothing at the name"},
      {.name = "an earlier output", .earlierOutput = true},
      {.name = "a read-only earlier output", .earlierOutput = true, .readOnly = true, .expected = kRefused},
      {.name = "held open sharing reading, writing and deletion",
       .earlierOutput = true,
       .holder = Holder{GENERIC_READ, kShareAll},
       .whereHeldFilesAreReplaced = kReplacedUnderTheHolder},
      {.name = "held open for writing, sharing reading and writing",
       .earlierOutput = true,
       .holder = Holder{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE}},
      {.name = "held open sharing reading and deletion",
       .earlierOutput = true,
       .holder = Holder{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE},
       .expected = kRefused,
       .whereHeldFilesAreReplaced = kReplacedUnderTheHolder},
      {.name = "held open sharing reading only",
       .earlierOutput = true,
       .holder = Holder{GENERIC_READ, FILE_SHARE_READ},
       .expected = kRefused},
      {.name = "held open sharing nothing",
       .earlierOutput = true,
       .holder = Holder{GENERIC_READ, 0},
       .expected = kRefused},
      {.name = "killed while writing a new output",
       .input = Input::LongOutput,
       .during = During::KillWhileWriting,
       .expected = {Outcome::Killed}},
      {.name = "killed while replacing an earlier output",
       .input = Input::LongOutput,
       .earlierOutput = true,
       .during = During::KillWhileWriting,
       .expected = {Outcome::Killed}},
      // The rewrite in place holds the event until the output is whole.
      {.name = "Ctrl-C while held open for writing, sharing reading and writing",
       .input = Input::LongOutput,
       .argument = R"({dir}\in.wav)",
       .earlierOutput = true,
       .holder = Holder{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
       .during = During::InterruptWhileRewriting,
       .expected = {Outcome::Interrupted}},
      {.name = "the input cut short before its conversion",
       .input = Input::ManyPages,
       .during = During::CutInputBeforeConversion},
      {.name = "a device path of a name without extension",
       .inputName = "take",
       .argument = R"(\\.\{dir}\take)",
       .outputName = "take.raw"},
      {.name = "a literal path",
       .inputName = "take.wav",
       .argument = R"(\\?\{dir}\take.wav)",
       .outputName = "take.raw"},
      // As a path of its own, "a:x.wav" would name drive A:.
      {.name = "a stream part in the output name",
       .inputName = R"(.\a:x.wav)",
       .outputName = R"(.\a:x.raw)",
       .expected = kRefused},
      // A full disk: the earlier output stays whole, however long.
      {.name = "a full volume and a short earlier output",
       .input = Input::OutputOf1280K,
       .earlierOutput = true,
       .volumeSize = 1 << 20,
       .expected = kRefused},
      {.name = "a full volume and a long earlier output",
       .input = Input::OutputOf1280K,
       .earlierOutput = true,
       .earlierSize = 700000,
       .volumeSize = 1 << 20,
       .expected = kRefused},
      {.name = "a full volume and no earlier output",
       .input = Input::OutputOf1280K,
       .volumeSize = 1 << 20,
       .expected = kRefused},
      // Room for the new output where the earlier one stands, but not beside it.
      {.name = "room for one copy only",
       .input = Input::OutputOf3M,
       .earlierOutput = true,
       .earlierSize = 2000000,
       .volumeSize = 4 << 20},
      {.name = "the input replaced by its own output, with room for one copy only",
       .input = Input::ManyPages,
       .inputName = "x.raw",
       .outputName = "x.raw",
       .volumeSize = 2 << 20},
      {.name = "the input replaced by its own output, with room for one copy only, there and in the temporary folder",
       .input = Input::ManyPages,
       .inputName = "x.raw",
       .outputName = "x.raw",
       .volumeSize = 2 << 20,
       .temporaryFolderThere = true},
      {.name = "a link of the host to an earlier output", .hostLink = HostLink::ToEarlierOutput},
      {.name = "a dangling link of the host", .hostLink = HostLink::Dangling, .expected = kRefused},
  };
  const bool host = unix_name_function() != nullptr;
  const bool replacesHeldFiles = system_replaces_held_files();
  for (const OutputCase& c : cases) {
    // The host's links, its truncate, kill and mount exist only under wine.
    if (!host && (c.hostLink != HostLink::None || c.during == During::CutInputBeforeConversion ||
                  c.during == During::InterruptWhileRewriting || c.volumeSize != 0)) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const Expected expected =
        replacesHeldFiles && c.whereHeldFilesAreReplaced ? *c.whereHeldFilesAreReplaced : c.expected;
    const ScratchDirectory dir;
    std::optional<SmallVolume> volume;
    if (c.volumeSize != 0 && !volume.emplace(dir.path, c.volumeSize).mounted()) {
      std::cout << "row skipped, \"" << c.name << "\": the host cannot mount a tmpfs (needs root)\n";
      continue;
    }
    const Bytes input = input_of(c.input);
    write_file(dir / c.inputName, input);
    const Bytes earlier = c.earlierSize != 0 ? Bytes(c.earlierSize, 'e') : kEarlierOutput;
    if (c.earlierOutput) write_file(dir / c.outputName, earlier);
    if (c.readOnly) {
      ASSERT_NE(SetFileAttributesW((dir / c.outputName).c_str(), FILE_ATTRIBUTE_READONLY), 0);
    }
    if (c.hostLink != HostLink::None) {
      ASSERT_TRUE(make_host_link(dir, c.outputName, c.hostLink == HostLink::Dangling));
    }
    std::optional<HeldOpen> holder;
    if (c.holder) {
      holder.emplace(dir / c.outputName, c.holder->access, c.holder->sharing);
      ASSERT_NE(holder->handle, INVALID_HANDLE_VALUE);
    }
    const std::set<std::string> entriesBefore = dir.entries();

    std::string argument = c.argument.empty() ? c.inputName : c.argument;
    if (const auto at = argument.find("{dir}"); at != std::string::npos) {
      argument.replace(at, 5, utf8_of(fs::absolute(dir.path).make_preferred()));
    }
    RunOptions options;
    if (c.during == During::KillWhileWriting) {
      options.afterReport = [&dir](HANDLE process) { kill_once_temporary_shows(dir, process); };
    }
    if (c.during == During::InterruptWhileRewriting) {
      options.afterReport = [&holder, &dir](HANDLE process) {
        interrupt_once_overwriting(holder->handle, process, utf8_of(dir.path.filename()));
      };
    }
    if (c.during == During::CutInputBeforeConversion) {
      options.beforeConversion = [&] { cut_on_host(dir / c.inputName, kCutSize); };
    }
    // The system takes TMP from the environment that the run inherits.
    std::wstring temporaryFolder(MAX_PATH + 1, L'\0');
    temporaryFolder.resize(GetEnvironmentVariableW(L"TMP", temporaryFolder.data(), MAX_PATH + 1));
    if (c.temporaryFolderThere) SetEnvironmentVariableW(L"TMP", fs::absolute(dir.path).c_str());
    const RunResult run = run_dravel_binary(dir.path, {argument}, options);
    if (c.temporaryFolderThere)
      SetEnvironmentVariableW(L"TMP", temporaryFolder.empty() ? nullptr : temporaryFolder.c_str());

    const PcmFormat format = decode_wav_header(input).format;
    const std::string lines = kBanner + report(argument, format.frameCount, format.sampleRate);
    Bytes written;
    const bool newBytes = expected.outcome == Outcome::Written || expected.outcome == Outcome::Interrupted;
    if (newBytes) {
      // Bytes the file no longer delivers read as zero.
      Bytes delivered = input;
      if (c.during == During::CutInputBeforeConversion) std::fill(delivered.begin() + kCutSize, delivered.end(), 0);
      written = converted(delivered);
    }
    switch (expected.outcome) {
      case Outcome::Written:
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.console, lines);
        break;
      case Outcome::Refused:
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.console, lines + "ERR: Can't create output file\n");
        break;
      case Outcome::Killed:
        EXPECT_EQ(run.status, kKilledStatus);
        EXPECT_EQ(run.console, lines);
        break;
      case Outcome::Interrupted:
        EXPECT_EQ(run.status, kInterruptedStatus);
        EXPECT_EQ(run.console, lines);
        break;
    }
    if (holder) {
      EXPECT_EQ(first_difference(holder->handle, expected.holderSees == HolderSees::NewBytes ? written : earlier),
                kSameBytes);
      holder.reset();
    }
    // A link is followed: the bytes land in its target.
    const std::string landed = c.hostLink == HostLink::ToEarlierOutput ? kLinkTarget : c.outputName;
    const bool hadEarlier = c.earlierOutput || c.hostLink == HostLink::ToEarlierOutput;
    if (newBytes) {
      EXPECT_EQ(first_difference(dir / landed, written), kSameBytes);
    } else if (hadEarlier) {
      EXPECT_EQ(read_file(dir / landed), earlier);
    } else {
      EXPECT_FALSE(fs::exists(dir / c.outputName));
      EXPECT_FALSE(fs::exists(dir / kLinkTarget));
    }
    // No temporary file stays, whatever ended the run.
    std::set<std::string> entriesAfter = entriesBefore;
    if (newBytes) entriesAfter.insert(c.outputName);
    EXPECT_EQ(dir.entries(), entriesAfter);
  }
}

// Runs started together on one name: each finds it taken by another while it writes, and
// treats what it finds as if it had stood there from the start.
TEST(Windows, RunsStartedTogetherOnOneNameAllWriteIt) {
  constexpr int kRuns = 25;
  const Bytes input = make_wav({.sampleRate = 1}, Bytes(100, 0xC0));
  const Bytes written = converted(input);
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier output" : "a new name");
    const ScratchDirectory dir;
    write_file(dir / "in.wav", input);
    if (earlier) write_file(dir / "in.raw", kEarlierOutput);
    std::vector<int> statuses(kRuns, -1);
    std::vector<std::thread> runs;
    runs.reserve(statuses.size());
    for (int& status : statuses) {
      runs.emplace_back([&dir, &status] { status = run_dravel_binary(dir.path, {"in.wav"}).status; });
    }
    for (std::thread& run : runs) run.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), kRuns);
    EXPECT_EQ(read_file(dir / "in.raw"), written);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.raw", "in.wav"}));
  }
}

// --- decisions that wine cannot show: NTFS links, streams, the archive attribute ---

TEST(Windows, AStreamPartIsAColonAfterTheDrive) {
  struct StreamCase {
    const wchar_t* path;
    bool stream;
  };
  constexpr StreamCase kStreamCases[] = {
      {LR"(C:\out\take.raw)", false},        {LR"(C:\out\a:x.raw)", true},
      {LR"(C:\out\take.raw::$DATA)", true},  {LR"(C:\out:s\take.raw)", true},
      {LR"(\\?\C:\out\take.raw)", false},    {LR"(\\?\C:\out\a:x.raw)", true},
      {LR"(\\.\C:\out\take.raw)", false},    {LR"(\\server\share\take.raw)", false},
      {LR"(\\server\share\a:x.raw)", true},  {LR"(\\?\UNC\server\share\a:x.raw)", true},
      {LR"(\\?\Volume{0}\take.raw)", false}, {LR"(c:take.raw)", false},
  };
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(utf8_of(fs::path(c.path)));
    EXPECT_EQ(has_stream_part(c.path), c.stream);
  }
}

// Reparse data of a symbolic link, as FSCTL_GET_REPARSE_POINT returns it.
Bytes symbolic_link_data(const std::wstring& target, bool relative, std::uint32_t tag = IO_REPARSE_TAG_SYMLINK) {
  const auto nameBytes = static_cast<std::uint32_t>(target.size() * sizeof(wchar_t));
  Bytes data;
  append_le(data, tag, 4);
  append_le(data, 12 + 2 * nameBytes, 2);
  append_le(data, 0, 2);
  append_le(data, 0, 2);          // substitute name: offset
  append_le(data, nameBytes, 2);  // and length
  append_le(data, nameBytes, 2);  // print name: offset
  append_le(data, nameBytes, 2);  // and length
  append_le(data, relative ? SYMLINK_FLAG_RELATIVE : 0, 4);
  for (int copy = 0; copy < 2; ++copy) {
    for (const wchar_t c : target) append_le(data, static_cast<std::uint16_t>(c), 2);
  }
  return data;
}

TEST(Windows, ASymbolicLinkLeadsWhereTheSystemTakesIt) {
  struct LinkCase {
    const wchar_t* link;
    const wchar_t* target;
    bool relative;
    const wchar_t* destination;  // nullptr: not followed
  };
  const LinkCase cases[] = {
      {LR"(C:\out\in.raw)", LR"(\??\D:\kept\in.raw)", false, LR"(\\?\D:\kept\in.raw)"},
      {LR"(C:\out\in.raw)", LR"(\??\UNC\server\share\in.raw)", false, LR"(\\?\UNC\server\share\in.raw)"},
      {LR"(C:\out\in.raw)", LR"(\Device\HarddiskVolume2\in.raw)", false, nullptr},
      {LR"(C:\out\in.raw)", LR"(\??\)", false, nullptr},
      {LR"(C:\out\in.raw)", LR"(kept.raw)", true, LR"(C:\out\kept.raw)"},
      {LR"(C:\out\in.raw)", LR"(.\sub\..\kept.raw)", true, LR"(C:\out\kept.raw)"},
      {LR"(C:\out\in.raw)", LR"(..\..\..\kept.raw)", true, LR"(C:\kept.raw)"},
      {LR"(C:\out\in.raw)", LR"(\kept\in.raw)", true, LR"(C:\kept\in.raw)"},
      {LR"(\\?\C:\out\in.raw)", LR"(..\kept.raw)", true, LR"(\\?\C:\kept.raw)"},
      {LR"(\\server\share\out\in.raw)", LR"(..\..\kept.raw)", true, LR"(\\server\share\kept.raw)"},
      {LR"(\\?\UNC\server\share\out\in.raw)", LR"(..\..\kept.raw)", true, LR"(\\?\UNC\server\share\kept.raw)"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(utf8_of(fs::path(c.link)) + " -> " + utf8_of(fs::path(c.target)));
    const auto link = parse_symbolic_link(symbolic_link_data(c.target, c.relative));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->target, c.target);
    EXPECT_EQ(link->relative, c.relative);
    const auto destination = symbolic_link_destination(c.link, *link);
    if (c.destination == nullptr) {
      EXPECT_FALSE(destination);
    } else {
      EXPECT_EQ(destination.value_or(L"(none)"), c.destination);
    }
  }
  // A junction or any other reparse point is no symbolic link, and cut data is none.
  EXPECT_FALSE(parse_symbolic_link(symbolic_link_data(LR"(\??\D:\kept)", false, IO_REPARSE_TAG_MOUNT_POINT)));
  const Bytes whole = symbolic_link_data(L"kept.raw", true);
  EXPECT_FALSE(parse_symbolic_link(first_bytes(whole, whole.size() - 20)));
  EXPECT_FALSE(parse_symbolic_link(first_bytes(whole, 10)));
}

TEST(Windows, AWrittenOutputAlwaysHasTheArchiveAttribute) {
  struct AttributeCase {
    std::optional<DWORD> earlier;
    DWORD written;
  };
  const AttributeCase cases[] = {
      {std::nullopt, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_OFFLINE, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.earlier.value_or(0xFFFFFFFF));
    EXPECT_EQ(attributes_after_write(c.earlier), c.written);
  }
}

TEST(Windows, AReplacedOutputStaysHidden) {
  const ScratchDirectory dir;
  write_file(dir / "in.wav", make_wav({}, values8({40})));
  write_file(dir / "in.raw", kEarlierOutput);
  ASSERT_NE(SetFileAttributesW((dir / "in.raw").c_str(), FILE_ATTRIBUTE_HIDDEN), 0);
  ASSERT_EQ(run_dravel_binary(dir.path, {"in.wav"}).status, 0);
  EXPECT_EQ(read_file(dir / "in.raw"), Bytes(256, 10));
  EXPECT_NE(GetFileAttributesW((dir / "in.raw").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(Windows, DevicesAndPipesAreNotFoundAndNeverWaitedOn) {
  const std::wstring pipeName = L"\\\\.\\pipe\\dravel-test-" + std::to_wstring(GetCurrentProcessId());
  // A pipe whose server never writes: reading it would wait forever.
  const HANDLE pipe =
      CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const ScratchDirectory dir;
  for (const std::string& path : {std::string("NUL"), std::string("CON"), utf8_of(fs::path(pipeName))}) {
    SCOPED_TRACE(path);
    const RunResult run = run_dravel_binary(dir.path, {path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.console, kBanner + "ERR: File '" + path + "' not found.\n");
  }
  CloseHandle(pipe);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Windows, BackslashesSeparateDirectories) {
  struct SeparatorCase {
    std::string folder;
    std::string argument;
    std::string output;  // relative to the scratch directory
  };
  const SeparatorCase cases[] = {
      {"sub", "sub\\in.wav", "sub/in.raw"},
      {"sub", "sub/in.wav", "sub/in.raw"},
      {"a/b", "a/b\\in.wav", "a/b/in.raw"},
      {"tmp.old", "tmp.old\\take", "tmp.raw"},
  };
  for (const SeparatorCase& c : cases) {
    SCOPED_TRACE(c.argument);
    const ScratchDirectory dir;
    fs::create_directories(dir / c.folder);
    const fs::path input = dir / c.argument;
    write_file(input, make_wav({}, values8({40})));
    const RunResult run = run_dravel_binary(dir.path, {c.argument});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, kBanner + report(c.argument, 1));
    EXPECT_EQ(read_file(dir / c.output), Bytes(256, 10));
    // Nothing but the input and the output, wherever the temporary file went.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);
  }
}

}  // namespace
}  // namespace dravel
