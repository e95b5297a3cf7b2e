// What asking for the usable cores costs a run: with every CPU of the machine its own
// (the machine's runnable count is the run's), and with one CPU fewer, where the run reads
// the list of its parent's other children and the state of each. On a machine where
// nothing else is runnable both read /proc/loadavg alone: time them beside some load.
#include <benchmark/benchmark.h>
#include <sched.h>

#include "app/platform.hpp"

namespace {

void usable_cores(benchmark::State& state, int cpusLeftOut) {
  cpu_set_t before;
  CPU_ZERO(&before);
  if (::sched_getaffinity(0, sizeof before, &before) != 0 || CPU_COUNT(&before) <= cpusLeftOut) {
    state.SkipWithError("not enough CPUs to leave one out");
    return;
  }
  cpu_set_t narrowed = before;
  for (int cpu = CPU_SETSIZE - 1, left = cpusLeftOut; cpu >= 0 && left > 0; --cpu) {
    if (CPU_ISSET(cpu, &narrowed)) {
      CPU_CLR(cpu, &narrowed);
      --left;
    }
  }
  ::sched_setaffinity(0, sizeof narrowed, &narrowed);
  for (auto _ : state) benchmark::DoNotOptimize(dravel::usable_cores());
  ::sched_setaffinity(0, sizeof before, &before);
}

BENCHMARK_CAPTURE(usable_cores, every_cpu, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(usable_cores, one_cpu_fewer, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
