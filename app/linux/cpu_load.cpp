#include "app/linux/cpu_load.hpp"

#include <algorithm>
#include <charconv>

namespace dravel {

namespace {

// The whitespace-separated field `index` (from 0) of `text`.
std::string_view field_of(std::string_view text, int index) {
  std::size_t start = 0;
  for (int field = 0;; ++field) {
    start = text.find_first_not_of(" \n", start);
    if (start == std::string_view::npos) return {};
    const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
    if (field == index) return text.substr(start, end - start);
    start = end;
  }
}

// The whole of `text` as a number, or nothing.
template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> runnable_of_loadavg(std::string_view loadavg) {
  const std::string_view counts = field_of(loadavg, 3);
  return number_of<int>(counts.substr(0, counts.find('/')));
}

std::optional<ProcessState> process_state_of_stat(std::string_view stat) {
  // The command name in parentheses may hold blanks and parentheses itself: the fields
  // that follow start after the last ')'. They are the state (field 3 of the line), the
  // threads (field 20) and the CPU (field 39).
  const std::size_t name = stat.rfind(')');
  if (name == std::string_view::npos) return std::nullopt;
  const std::string_view rest = stat.substr(name + 1);
  const auto threads = number_of<int>(field_of(rest, 17));
  const auto cpu = number_of<int>(field_of(rest, 36));
  if (!threads || !cpu) return std::nullopt;
  return ProcessState{field_of(rest, 0) == "R", *threads, *cpu};
}

std::optional<long long> cores_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return (quota + period - 1) / period;
}

std::optional<long long> cores_of_cpu_max(std::string_view cpuMax) {
  const auto quota = number_of<long long>(field_of(cpuMax, 0));
  const auto period = number_of<long long>(field_of(cpuMax, 1));
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return cores_of_quota(*quota, *period);
}

int cores_to_take(int cpus, int busy, std::optional<long long> quotaCores) {
  long long cores = std::max(cpus - std::max(busy, 0), 1);
  if (quotaCores) cores = std::min(cores, *quotaCores);
  return static_cast<int>(std::max(cores, 1LL));
}

}  // namespace dravel
