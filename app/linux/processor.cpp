#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/linux/cpu_load.hpp"
#include "app/linux/file_descriptor.hpp"
#include "app/platform.hpp"

namespace dravel {

namespace {

// The text of a file of the system's, as far as it can be read: empty, or cut short, where
// it cannot. A run beside this one may end between being listed and its /proc/PID/stat
// being read, which then fails with ESRCH (a file stream's read throws on that, ending the
// run).
std::string text_of(const std::string& path) {
  std::string text;
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// The quota that the group's own file sets: cgroup v2 writes "quota period" (or "max
// period") in cpu.max, cgroup v1 two files of microseconds, -1 for none.
std::optional<long long> quota_of(const std::string& group, bool version2) {
  if (version2) return cores_of_cpu_max(text_of("/sys/fs/cgroup" + group + "/cpu.max"));
  return cores_of_cfs_quota(text_of("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_quota_us"),
                            text_of("/sys/fs/cgroup/cpu" + group + "/cpu.cfs_period_us"));
}

// The fewest cores that the run's group, or any group above it, allows.
std::optional<long long> cores_within_quotas(std::string group, bool version2) {
  std::optional<long long> cores;
  for (;;) {
    if (const auto allowed = quota_of(group, version2)) cores = std::min(cores.value_or(*allowed), *allowed);
    const auto slash = group.find_last_of('/');
    if (slash == std::string::npos || group == "/") return cores;
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

// The fewest cores that any CPU quota of the run's control groups allows; nothing where
// none sets one.
std::optional<long long> quota_cores() {
  const std::string groups = text_of("/proc/self/cgroup");  // the groups' paths point into it
  std::optional<long long> cores;
  for (const CpuGroup& group : cpu_groups_of(groups)) {
    if (const auto allowed = cores_within_quotas(std::string(group.path), group.version2)) {
      cores = std::min(cores.value_or(*allowed), *allowed);
    }
  }
  return cores;
}

// The threads that runs started beside this one keep runnable on one of `cpus`: the
// other children of its parent (`xargs -P`, `make -j`, a shell's jobs), each counted with
// all its threads while its main one is runnable there. Threads of unrelated programs
// would have to be found one by one in /proc, which costs more than a conversion.
int runnable_siblings_on(const cpu_set_t& cpus) {
  const std::string parent = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  int busy = 0;
  for_each_number(text_of("/proc/" + parent + "/task/" + parent + "/children"), [&](std::string_view child) {
    if (child == self) return;
    const auto state = process_state_of_stat(text_of("/proc/" + std::string(child) + "/stat"));
    if (state && state->runnable && state->cpu >= 0 && state->cpu < CPU_SETSIZE && CPU_ISSET(state->cpu, &cpus)) {
      busy += state->threads;
    }
  });
  return busy;
}

// The threads other than the run's own `ownThreads` that keep CPUs of the run's `cpus`
// (`count` of them) busy right now, so that runs started side by side, by `xargs -P` or
// `make -j`, share the machine instead of each taking all of it, and a run given CPUs of its
// own (`taskset`, a cpuset) is not held back by threads on the others.
int busy_among(const cpu_set_t& cpus, int count, int ownThreads) {
  const auto runnable = runnable_of_loadavg(text_of("/proc/loadavg"));
  if (!runnable || *runnable <= ownThreads) return 0;  // nothing but the run's own
  // Where the run may use every CPU, the machine's own count is the run's, and cheaper.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0 && count >= online) return *runnable - ownThreads;
  return runnable_siblings_on(cpus);
}

// The CPUs the run may use; nothing where the system does not say.
std::optional<cpu_set_t> run_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  return allowed;
}

}  // namespace

int usable_cores() {
  const std::optional<cpu_set_t> allowed = run_cpus();
  const std::optional<long long> quota = quota_cores();
  if (!allowed) return cores_to_take(static_cast<int>(std::thread::hardware_concurrency()), 0, quota);
  const int cpus = CPU_COUNT(&*allowed);
  // One core either way: nothing to count.
  if (cpus <= 1 || quota == 1) return 1;
  return cores_to_take(cpus, busy_among(*allowed, cpus, 1), quota);
}

int most_cores() {
  const std::optional<cpu_set_t> allowed = run_cpus();
  const int cpus = allowed ? CPU_COUNT(&*allowed) : static_cast<int>(std::thread::hardware_concurrency());
  return cores_to_take(cpus, 0, quota_cores());
}

bool core_left_idle(int threads) {
  const std::optional<cpu_set_t> allowed = run_cpus();
  if (!allowed) return false;
  const int cpus = CPU_COUNT(&*allowed);
  return cpus - busy_among(*allowed, cpus, threads) - threads >= 1;
}

}  // namespace dravel
