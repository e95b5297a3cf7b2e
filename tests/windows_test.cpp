// What only the Windows build does: CR LF lines, the embedded manifest, long and non-ASCII
// paths, inputs and outputs that other programs hold open, read-only and hidden outputs,
// devices and pipes as inputs, and backslashes as directory separators.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/binary_runner.hpp"
#include "tests/conversion_fixture.hpp"

namespace dravel {
namespace {

using namespace dravel::testing;

const Bytes kEarlierOutput = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

std::string report(const std::string& path, int frames) {
  return "OK:  File '" + path + "' opened successfully [PCM, 16000 Hz, 1 channel(s), 8 bit per sample, " +
         std::to_string(frames) + " samples]\n";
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

TEST(Windows, PathsOver260CharactersWorkAbsoluteAndRelative) {
  const ScratchDirectory dir;
  const std::string first(120, 'a');
  const std::string second(120, 'b');
  const std::string stem(100, 's');
  fs::create_directories(dir / first / second);
  const std::string relative = first + "\\" + second + "\\" + stem + ".wav";
  const std::string absolute = utf8_of(dir.path) + "\\" + relative;
  for (const std::string& path : {relative, absolute}) {
    SCOPED_TRACE(path);
    ASSERT_GT(path.size(), 260u);
    write_file(dir / first / second / (stem + ".wav"), make_wav({}, values8({40})));
    const RunResult run = run_dravel_binary(dir.path, {path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.console, kBanner + report(path, 1));
    EXPECT_EQ(read_file(dir / first / second / (stem + ".raw")), Bytes(256, 10));
    EXPECT_EQ(remove_tree(dir / first / second), 3u);  // the folder, the input, the output: nothing else
    fs::create_directory(dir / first / second);
  }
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

TEST(Windows, AnOutputThatCannotBeReplacedIsLeftIntact) {
  struct BlockedCase {
    const char* name;
    bool readOnly;
    DWORD holderSharing;  // another program holds the earlier output open with this sharing
  };
  const BlockedCase cases[] = {
      {"read-only", true, 0},
      {"held open by a program that shares no deletion", false, FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  for (const BlockedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory dir;
    write_file(dir / "in.wav", make_wav({}, values8({40})));
    write_file(dir / "in.raw", kEarlierOutput);
    if (c.readOnly) {
      ASSERT_NE(SetFileAttributesW((dir / "in.raw").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    }
    std::optional<HeldOpen> holder;
    if (c.holderSharing != 0) holder.emplace(dir / "in.raw", GENERIC_READ, c.holderSharing);
    const RunResult run = run_dravel_binary(dir.path, {"in.wav"});
    holder.reset();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.console, kBanner + report("in.wav", 1) + "ERR: Can't create output file\n");
    EXPECT_EQ(read_file(dir / "in.raw"), kEarlierOutput);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.raw", "in.wav"}));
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
  const std::wstring pipe_name = L"\\\\.\\pipe\\dravel-test-" + std::to_wstring(GetCurrentProcessId());
  // A pipe whose server never writes: reading it would wait forever.
  const HANDLE pipe =
      CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const ScratchDirectory dir;
  for (const std::string& path : {std::string("NUL"), std::string("CON"), utf8_of(fs::path(pipe_name))}) {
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
