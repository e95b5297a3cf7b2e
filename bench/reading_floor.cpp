// The least a run can cost that reads every byte of its input through a mapping, as
// dravel reads it, and writes an output as long as dravel's, its space reserved first as
// dravel reserves it, converting nothing. bench/whole_run.sh times it beside dravel and
// cat, to show how much of a run's cost is reading and writing rather than converting.
//   dravel_reading_floor IN.wav    (writes IN.raw, which must not exist)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dsp/chunked_resampler.hpp"
#include "dsp/resampler.hpp"
#include "wav/wav_header.hpp"

namespace {

// Every byte of `part` folded into one word, so that none of them can be left unread.
std::uint64_t folded(const std::uint8_t* part, std::size_t size) {
  std::uint64_t fold = 0;
  std::size_t at = 0;
  for (; at + sizeof fold <= size; at += sizeof fold) {
    std::uint64_t word = 0;
    std::memcpy(&word, part + at, sizeof word);
    fold ^= word;
  }
  for (; at < size; ++at) fold ^= part[at];
  return fold;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: dravel_reading_floor IN.wav\n", stderr);
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = input.substr(0, input.size() - std::min<std::size_t>(input.size(), 4)) + ".raw";
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (in < 0 || ::fstat(in, &status) != 0 || status.st_size == 0) return 1;
  const auto size = static_cast<std::size_t>(status.st_size);
  void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
  if (pages == MAP_FAILED) return 1;
  ::madvise(pages, size, MADV_HUGEPAGE);
  const auto* image = static_cast<const std::uint8_t*>(pages);
  const dravel::HeaderScan scan = dravel::decode_wav_header({image, size});
  if (scan.status != dravel::HeaderStatus::Ok) return 1;
  const auto length = dravel::output_length_for(scan.format.frameCount, scan.format.sampleRate);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!length || out < 0) return 1;
  static_cast<void>(::fallocate(out, 0, 0, static_cast<off_t>(*length)));

  // The input in as many parts as the output has chunks, each read before its chunk is
  // written, as one piece of a conversion reads and writes.
  static const std::array<std::uint8_t, dravel::kChunkSamples> zeros{};
  const auto outputBytes = static_cast<std::size_t>(*length);
  const std::size_t chunks = (outputBytes + zeros.size() - 1) / zeros.size();
  const std::size_t partBytes = (size + chunks - 1) / chunks;
  std::uint64_t fold = 0;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const std::size_t from = std::min(size, chunk * partBytes);
    fold ^= folded(image + from, std::min(size, from + partBytes) - from);
    const std::size_t offset = chunk * zeros.size();
    const std::size_t bytes = std::min(zeros.size(), outputBytes - offset);
    if (::pwrite(out, zeros.data(), bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes)) return 1;
  }
  volatile std::uint64_t kept = fold;
  static_cast<void>(kept);
  return ::close(out) == 0 ? 0 : 1;
}
