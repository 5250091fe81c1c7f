// The main of every benchmark binary: runs the benchmarks as usual, keeps each one's real time per
// iteration and its counters, then prints the registered ratios and bars.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratios.h"

namespace bench {
namespace {

struct ratio {
  std::string subject;
  std::string baseline;
  std::string meaning;
};

struct bar {
  std::string subject;
  std::string counter;
  bound kind;
  double limit;
  std::string meaning;
};

std::vector<ratio>& ratios() {
  static std::vector<ratio> all;
  return all;
}

std::vector<bar>& bars() {
  static std::vector<bar> all;
  return all;
}

// The console output, plus a note of each benchmark's time per iteration in nanoseconds and of
// its counters.
class recordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                          benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, value] : run.counters) {
        counters[run.benchmark_name()][name] = value.value;
      }
    }
  }

  std::map<std::string, double> nanoseconds;
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace

bool addRatio(std::string subject, std::string baseline, std::string meaning) {
  ratios().push_back({std::move(subject), std::move(baseline), std::move(meaning)});
  return true;
}

bool addBar(std::string subject, std::string counter, bound kind, double limit,
            std::string meaning) {
  bars().push_back({std::move(subject), std::move(counter), kind, limit, std::move(meaning)});
  return true;
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::recordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (!bench::ratios().empty()) std::printf("\nRatios (time per iteration, same run):\n");
  for (const bench::ratio& r : bench::ratios()) {
    auto subject = reporter.nanoseconds.find(r.subject);
    auto baseline = reporter.nanoseconds.find(r.baseline);
    if (subject == reporter.nanoseconds.end() || baseline == reporter.nanoseconds.end() ||
        baseline->second <= 0) {
      continue;  // filtered out of this run
    }
    std::printf("  %8.2f  %s / %s: %s\n", subject->second / baseline->second, r.subject.c_str(),
                r.baseline.c_str(), r.meaning.c_str());
  }

  if (bench::bars().empty()) return 0;
  std::printf("\nBars (counters, same run):\n");
  int checked = 0;
  int missed = 0;
  for (const bench::bar& b : bench::bars()) {
    auto run = reporter.counters.find(b.subject);
    if (run == reporter.counters.end()) continue;  // filtered out of this run
    auto value = run->second.find(b.counter);
    if (value == run->second.end()) continue;  // the run stopped with an error
    bool holds =
        b.kind == bench::bound::kBelow ? value->second < b.limit : value->second >= b.limit;
    checked++;
    if (!holds) missed++;
    std::printf("  %8.3f %s %-6g %-6s %s %s: %s\n", value->second,
                b.kind == bench::bound::kBelow ? "< " : ">=", b.limit, holds ? "holds" : "MISSED",
                b.subject.c_str(), b.counter.c_str(), b.meaning.c_str());
  }
  std::printf("  %d of %d bars missed\n", missed, checked);
  return 0;
}
