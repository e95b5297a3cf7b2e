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

// The cores that a quota of `quota` in every `period` allows, rounded up; nothing for no
// quota (none given, or zero or below).
std::optional<long long> cores_of_quota(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return (*quota + *period - 1) / *period;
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

std::vector<CpuGroup> cpu_groups_of(std::string_view cgroups) {
  std::vector<CpuGroup> groups;
  while (!cgroups.empty()) {
    const std::string_view line = cgroups.substr(0, cgroups.find('\n'));
    cgroups.remove_prefix(std::min(line.size() + 1, cgroups.size()));
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      groups.push_back({path, true});
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::string_view controller = rest.substr(0, rest.find(','));
      cpu = cpu || controller == "cpu";
      rest.remove_prefix(std::min(controller.size() + 1, rest.size()));
    }
    if (cpu) groups.push_back({path, false});
  }
  return groups;
}

std::optional<long long> cores_of_cpu_max(std::string_view cpuMax) {
  // "max" for the quota reads as no number: no quota.
  return cores_of_quota(number_of<long long>(field_of(cpuMax, 0)), number_of<long long>(field_of(cpuMax, 1)));
}

std::optional<long long> cores_of_cfs_quota(std::string_view quotaMicroseconds, std::string_view periodMicroseconds) {
  return cores_of_quota(number_of<long long>(field_of(quotaMicroseconds, 0)),
                        number_of<long long>(field_of(periodMicroseconds, 0)));
}

int cores_to_take(int cpus, int busy, std::optional<long long> quotaCores) {
  long long cores = std::max(cpus - std::max(busy, 0), 1);
  if (quotaCores) cores = std::min(cores, *quotaCores);
  return static_cast<int>(std::max(cores, 1LL));
}

}  // namespace dravel
