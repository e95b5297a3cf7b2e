// How names appear inside console lines: nothing a name holds can end a line, move the
// cursor or reorder what a terminal shows, and every ordinary name is shown as it is.
#include "app/console_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/binary_runner.hpp"

namespace dravel {
namespace {

struct EscapeCase {
  std::string_view name;
  std::string_view shown;
};

constexpr EscapeCase kEscapeCases[] = {
    {"plain/take 1.wav", "plain/take 1.wav"},
    {"C:\\in\\take.wav", "C:\\in\\take.wav"},  // backslashes stay: Windows paths
    {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5.wav",
     "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5.wav"},
    {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
    {"bell\x07 esc\x1b[2J del\x7f", "bell\\x07 esc\\x1b[2J del\\x7f"},
    {"nel\xc2\x85 csi\xc2\x9b", "nel\\xc2\\x85 csi\\xc2\\x9b"},              // C1 controls
    {"lone\x9b[31m", "lone\\x9b[31m"},                                       // a byte terminals take as CSI
    {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},  // line and paragraph separators
    {"\xe2\x80\xaerev\xe2\x80\xac", "\\xe2\\x80\\xaerev\\xe2\\x80\\xac"},    // RLO ... PDF
    {"\xe2\x81\xa6iso\xe2\x81\xa9", "\\xe2\\x81\\xa6iso\\xe2\\x81\\xa9"},    // LRI ... PDI
    {"\xe2\x80\x8fmark\xd8\x9c", "\\xe2\\x80\\x8fmark\\xd8\\x9c"},           // RLM, ALM
    {"\xe2\x80\xa7 \xe2\x81\xaa", "\xe2\x80\xa7 \xe2\x81\xaa"},              // neighbours that are no controls
    {"over\xc0\xaflong", "over\\xc0\\xaflong"},                              // overlong "/"
    {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
    {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
    {"cut\xe2\x80", "cut\\xe2\\x80"},
    {"cut\xe2\x80.wav", "cut\\xe2\\x80.wav"},
    {"\xff\xfe", "\\xff\\xfe"},
};

TEST(ConsoleText, NamesCannotForgeOrReorderLines) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escape_control_characters(c.name), c.shown);
  }
}

#ifndef _WIN32
TEST(ConsoleText, TheMissingFileLineShowsTheEscapedName) {
  const testing::ScratchDirectory dir;
  const testing::RunResult run = testing::run_dravel_binary(dir.path, {"x\nOK:  \xe2\x80\xae.wav"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.console, testing::kBanner + "ERR: File 'x\\nOK:  \\xe2\\x80\\xae.wav' not found.\n");
}
#endif

}  // namespace
}  // namespace dravel
