#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// How busy the CPUs are and how many a quota allows, read from the text of the system's
// own files; pure, so that every case can be given as text.
namespace dravel {

// The runnable threads of the whole machine, the reader's own included: the "running" of
// the fourth field ("running/total") of /proc/loadavg.
std::optional<int> runnable_of_loadavg(std::string_view loadavg);

// What a process's /proc/PID/stat line says of its main thread and its threads.
struct ProcessState {
  bool runnable = false;  // running or waiting for a CPU (state R)
  int threads = 0;
  int cpu = 0;  // the CPU its main thread is on, or waits for
};

// The state of a process from its stat line; nothing when the line is cut short.
std::optional<ProcessState> process_state_of_stat(std::string_view stat);

// Each number of a list such as /proc/PID/task/PID/children ("12 345 6789 "), in order.
template <typename Visit>
void for_each_number(std::string_view list, Visit visit) {
  std::size_t start = 0;
  while ((start = list.find_first_of("0123456789", start)) != std::string_view::npos) {
    const std::size_t end = std::min(list.find_first_not_of("0123456789", start), list.size());
    visit(list.substr(start, end - start));
    start = end;
  }
}

// A control group that may set the run's CPU quota, as /proc/self/cgroup names it (a line
// "id:controllers:path" each): cgroup v2's (id 0, no controllers), or v1's that holds the
// cpu controller ("cpu,cpuacct").
struct CpuGroup {
  std::string_view path;
  bool version2 = false;
};

// The groups of a /proc/self/cgroup text that may set a CPU quota, in order.
std::vector<CpuGroup> cpu_groups_of(std::string_view cgroups);

// The cores, rounded up, that a cgroup v2 cpu.max ("QUOTA PERIOD", or "max PERIOD" for
// none) allows; nothing for no quota.
std::optional<long long> cores_of_cpu_max(std::string_view cpuMax);

// The cores, rounded up, that cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us allow;
// nothing for no quota (-1).
std::optional<long long> cores_of_cfs_quota(std::string_view quotaMicroseconds, std::string_view periodMicroseconds);

// The cores a run takes: those of its `cpus` that `busy` other runnable threads leave
// idle, within the cores its quotas allow; at least 1.
int cores_to_take(int cpus, int busy, std::optional<long long> quotaCores);

}  // namespace dravel
