#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/platform.hpp"

namespace dravel {

namespace {

// The cores a quota allows, rounded up; nothing for no quota.
std::optional<long long> cores_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return (quota + period - 1) / period;
}

// The quota that the group's own file sets: cgroup v2 writes "quota period" (or "max
// period") in cpu.max, cgroup v1 two files of microseconds, -1 for none.
std::optional<long long> quota_of(const std::string& group, bool version2) {
  if (version2) {
    std::ifstream limit("/sys/fs/cgroup" + group + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (!(limit >> quota >> period) || quota == "max") return std::nullopt;
    long long microseconds = 0;
    const auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), microseconds);
    if (error != std::errc() || end != quota.data() + quota.size()) return std::nullopt;
    return cores_of_quota(microseconds, period);
  }
  std::ifstream quotaFile("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_quota_us");
  std::ifstream periodFile("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_period_us");
  long long quota = -1;
  long long period = 0;
  if (!(quotaFile >> quota) || !(periodFile >> period)) return std::nullopt;
  return cores_of_quota(quota, period);
}

// The fewest cores that the run's group, or any group above it, allows; `cores` where
// none sets a quota.
int cores_within_quotas(std::string group, bool version2, int cores) {
  for (;;) {
    if (const auto allowed = quota_of(group, version2)) {
      cores = static_cast<int>(std::min<long long>(cores, *allowed));
    }
    const auto slash = group.find_last_of('/');
    if (slash == std::string::npos || group == "/") return cores;
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

// The cores that other runnable threads leave idle right now ("running/total" in
// /proc/loadavg counts this thread too), so that runs started side by side, by `xargs -P`
// or `make -j`, share the machine instead of each taking all of it.
int idle_cores(int cores) {
  std::ifstream load("/proc/loadavg");
  std::string averages[3];
  int running = 0;
  if (!(load >> averages[0] >> averages[1] >> averages[2] >> running)) return cores;
  return std::clamp(cores - (running - 1), 1, cores);
}

}  // namespace

int usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                  ? CPU_COUNT(&allowed)
                  : static_cast<int>(std::thread::hardware_concurrency());
  cores = std::max(cores, 1);
  // Each line is "id:controllers:path"; cgroup v2 has id 0 and no controllers, v1 names
  // the cpu controller among others ("cpu,cpuacct").
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (controllers == ",," && line.starts_with("0:")) cores = cores_within_quotas(path, true, cores);
    if (controllers.find(",cpu,") != std::string::npos) cores = cores_within_quotas(path, false, cores);
  }
  return idle_cores(std::max(cores, 1));
}

}  // namespace dravel
