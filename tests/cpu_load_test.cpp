// How the run counts the cores it may take, from the text of the system's own files.
#ifndef _WIN32
#include "app/linux/cpu_load.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.hpp"

namespace dravel {
namespace {

// The fields of a stat line after the state: 4 threads (the 20th field of the line) on CPU
// 3 (the 39th).
constexpr std::string_view kFieldsWith4ThreadsOnCpu3 =
    " 1 1234 1234 34816 1234 4194304 120 0 0 0 5 2 0 0 20 0 4 0 9001 8904704 900 "
    "18446744073709551615 1 1 0 0 0 0 65536 4 65536 0 0 0 17 3";

TEST(CpuLoad, StateOfAProcessFromItsStatLine) {
  struct Case {
    std::string_view name;
    std::string_view head;  // up to and including the state
    std::optional<ProcessState> state;
  };
  static constexpr Case kCases[] = {
      {"running", "1234 (dravel) R", ProcessState{true, 4, 3}},
      {"asleep", "1234 (dravel) S", ProcessState{false, 4, 3}},
      {"waiting on the disk", "1234 (dravel) D", ProcessState{false, 4, 3}},
      // A name is any 15 bytes, blanks and parentheses included: the fields start after
      // the last ')'.
      {"name with blanks and parentheses", "77 (a) S (b c)) R", ProcessState{true, 4, 3}},
      {"name that looks runnable", "77 (x) R 1) S", ProcessState{false, 4, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto state = process_state_of_stat(std::string(c.head) + std::string(kFieldsWith4ThreadsOnCpu3) + " 0 0 0\n");
    ASSERT_EQ(state.has_value(), c.state.has_value());
    EXPECT_EQ(state->runnable, c.state->runnable);
    EXPECT_EQ(state->threads, c.state->threads);
    EXPECT_EQ(state->cpu, c.state->cpu);
  }
  // Cut short before the CPU, or no name at all.
  const std::string_view fields = kFieldsWith4ThreadsOnCpu3;
  EXPECT_EQ(process_state_of_stat("1234 (dravel) R" + std::string(fields.substr(0, fields.rfind(' ')))), std::nullopt);
  EXPECT_EQ(process_state_of_stat("1234 dravel R 1 2 3"), std::nullopt);
  EXPECT_EQ(process_state_of_stat(""), std::nullopt);
}

TEST(CpuLoad, NumbersOfAListOfChildren) {
  std::string seen;
  for_each_number("12 345 6789 \n", [&](std::string_view number) { seen += std::string(number) + ","; });
  EXPECT_EQ(seen, "12,345,6789,");
  for_each_number("", [&](std::string_view) { ADD_FAILURE() << "no number in an empty list"; });
}

TEST(CpuLoad, RunnableThreadsOfLoadavg) {
  EXPECT_EQ(runnable_of_loadavg("1.64 0.82 0.37 3/260 15760\n"), 3);
  EXPECT_EQ(runnable_of_loadavg("0.00 0.00 0.00 1/95 4"), 1);
  EXPECT_EQ(runnable_of_loadavg("0.00 0.00 0.00"), std::nullopt);
  EXPECT_EQ(runnable_of_loadavg("0.00 0.00 0.00 x/95 4"), std::nullopt);
}

TEST(CpuLoad, CoresOfAQuota) {
  struct Case {
    std::string_view cpuMax;
    std::optional<long long> cores;
  };
  static constexpr Case kCases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1},   {"150000 100000\n", 2},
      {"400000 100000", 4},           {"50000 100000", 1},      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"100000", std::nullopt}, {"", std::nullopt},
      {"12x 100000", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cpuMax);
    EXPECT_EQ(cores_of_cpu_max(c.cpuMax), c.cores);
  }
  // cgroup v1 gives -1 for no quota.
  EXPECT_EQ(cores_of_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cores_of_cfs_quota("250000\n", "100000\n"), 3);
  EXPECT_EQ(cores_of_cfs_quota("250000\n", ""), std::nullopt);
}

TEST(CpuLoad, GroupsThatMaySetAQuota) {
  struct Case {
    std::string_view name;
    std::string_view cgroups;
    std::string_view groups;  // "path v1" or "path v2" each, then ";"
  };
  static constexpr Case kCases[] = {
      {"cgroup v2", "0::/user.slice/session-2.scope\n", "/user.slice/session-2.scope v2;"},
      {"cgroup v1, cpu among other controllers",
       "12:memory:/docker/ab\n4:cpu,cpuacct:/docker/ab\n3:cpuset:/docker/ab\n", "/docker/ab v1;"},
      {"cgroup v1, cpu alone, beside the v2 line of a hybrid system", "5:cpu:/a\n0::/b", "/a v1;/b v2;"},
      {"cpuacct or cpuset alone sets no quota", "4:cpuacct:/a\n3:cpuset:/b\n", ""},
      {"a named v1 hierarchy with no controllers", "1:name=systemd:/init.scope\n", ""},
      {"a path that holds colons", "0::/a:b\n", "/a:b v2;"},
      {"lines cut short", "0\n4:cpu\n\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string groups;
    for (const CpuGroup& group : cpu_groups_of(c.cgroups)) {
      groups += std::string(group.path) + (group.version2 ? " v2;" : " v1;");
    }
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(CpuLoad, CoresToTakeAreTheIdleOnesOfTheRunsOwnWithinTheQuota) {
  struct Case {
    std::string_view name;
    int cpus;
    int busy;
    std::optional<long long> quota;
    int cores;
  };
  static constexpr Case kCases[] = {
      {"idle machine", 15, 0, std::nullopt, 15},
      {"taskset -c 0-3, nothing else on those four", 4, 0, std::nullopt, 4},
      {"some of its CPUs busy", 15, 11, std::nullopt, 4},
      {"every CPU busy: still one", 15, 14, std::nullopt, 1},
      {"more busy threads than CPUs", 15, 200, std::nullopt, 1},
      {"a quota of one CPU", 15, 0, 1, 1},
      {"a quota of four on an idle machine", 15, 0, 4, 4},
      {"a quota above what is idle", 15, 13, 4, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cores_to_take(c.cpus, c.busy, c.quota), c.cores);
  }
}

// The state of process `pid` once its stat line shows it `runnable` or not, within a bound
// that only a process that never gets there reaches.
std::optional<ProcessState> state_once(pid_t pid, bool runnable) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto state = process_state_of_stat(stat);
    if (state && state->runnable == runnable) return state;
    ::usleep(1000);
  }
  return std::nullopt;
}

// What a run on the first one or two of three CPUs counts beside another child of its
// parent, busy or asleep on one CPU: usable_cores() counts one that keeps one of the run's
// CPUs busy, and neither one asleep there nor one busy elsewhere, and never more than the
// run's own CPUs; most_cores() counts the run's CPUs however busy; core_left_idle(1) says
// whether a core is idle beside the run's one converting thread.
TEST(CpuLoad, CoresOfARunCountWhatRunsBesideItOnItsOwnCpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpus[3] = {};
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
  }
  // A run on every CPU of the machine counts every busy thread there is, not only those
  // beside it: only the run alone on one CPU is told apart from the machine's other work.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  enum class Beside { Nothing, AsleepOnTheFirst, BusyOnTheFirst, BusyOnTheThird };
  struct Case {
    const char* name;
    int runCpus;
    Beside beside;
    int usable;
    int most;
    bool idle;
  };
  static constexpr Case kCases[] = {
      {"alone on two CPUs", 2, Beside::Nothing, 2, 2, true},
      {"alone on one CPU", 1, Beside::Nothing, 1, 1, false},
      {"beside a run asleep on one of its CPUs", 2, Beside::AsleepOnTheFirst, 2, 2, true},
      {"beside a run busy on another CPU", 2, Beside::BusyOnTheThird, 2, 2, true},
      {"beside a run busy on one of its CPUs", 2, Beside::BusyOnTheFirst, 1, 2, false},
      {"on one CPU beside a run busy there", 1, Beside::BusyOnTheFirst, 1, 1, false},
  };
  const auto only = [](std::initializer_list<int> list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : list) CPU_SET(cpu, &set);
    return set;
  };
  int counted = 0;
  for (const Case& c : kCases) {
    if (found < std::max(c.runCpus, c.beside == Beside::BusyOnTheThird ? 3 : 1) ||
        (c.runCpus > 1 && c.runCpus >= online)) {
      continue;
    }
    ++counted;
    SCOPED_TRACE(c.name);
    pid_t other = -1;
    if (c.beside != Beside::Nothing) {
      const bool busy = c.beside != Beside::AsleepOnTheFirst;
      const cpu_set_t where = only({c.beside == Beside::BusyOnTheThird ? cpus[2] : cpus[0]});
      int ready[2] = {};
      ASSERT_EQ(::pipe(ready), 0);
      other = ::fork();
      if (other == 0) {
        // Once the call returns the child is on its CPU.
        ::sched_setaffinity(0, sizeof where, &where);
        static_cast<void>(!::write(ready[1], "x", 1));
        for (volatile bool spin = busy;;) {
          if (!spin) ::pause();
        }
      }
      ::close(ready[1]);
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
      if (!busy) {
        ASSERT_TRUE(state_once(other, false)) << "the run beside never fell asleep";
      }
    }
    const cpu_set_t runs = c.runCpus == 1 ? only({cpus[0]}) : only({cpus[0], cpus[1]});
    int answers[2] = {};
    ASSERT_EQ(::pipe(answers), 0);
    const pid_t run = ::fork();
    if (run == 0) {
      ::sched_setaffinity(0, sizeof runs, &runs);
      const std::array<int, 3> cores = {usable_cores(), most_cores(), core_left_idle(1) ? 1 : 0};
      static_cast<void>(!::write(answers[1], cores.data(), sizeof cores));
      ::_exit(0);
    }
    ::close(answers[1]);
    std::array<int, 3> cores = {-1, -1, -1};
    const bool read = ::read(answers[0], cores.data(), sizeof cores) == static_cast<ssize_t>(sizeof cores);
    ::close(answers[0]);
    ::waitpid(run, nullptr, 0);
    if (other > 0) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
    ASSERT_TRUE(read) << "the run ended before it counted";
    EXPECT_EQ(cores[0], c.usable) << "usable_cores()";
    EXPECT_EQ(cores[1], c.most) << "most_cores()";
    EXPECT_EQ(cores[2] == 1, c.idle) << "core_left_idle(1)";
  }
  if (counted < static_cast<int>(std::size(kCases))) {
    std::cout << "only " << counted << " of " << std::size(kCases) << " rows run: too few CPUs\n";
  }
}

// `xargs -P` starts and reaps short runs all the while: one may end between being listed
// and its /proc entry being read, and counting must go on past it, not end the run.
TEST(CpuLoad, CountingRunsThatEndMeanwhileGoesOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t some;
  CPU_ZERO(&some);
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &some);
      ++found;
    }
  }
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three CPUs";
  // A child stands for xargs: the counting run and the short runs are its children.
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::sched_setaffinity(0, sizeof some, &some);
    const pid_t counting = ::fork();
    if (counting == 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < end) static_cast<void>(core_left_idle(1));
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(counting, &status, WNOHANG) == 0) {
      std::array<pid_t, 2> shortRuns{};
      for (pid_t& run : shortRuns) {
        run = ::fork();
        if (run == 0) {
          const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
          while (std::chrono::steady_clock::now() < end) {
          }
          ::_exit(0);
        }
      }
      for (const pid_t run : shortRuns) ::waitpid(run, nullptr, 0);
    }
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the counting run ended early";
}

}  // namespace
}  // namespace dravel
#endif
