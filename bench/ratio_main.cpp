// The main of every benchmark binary: runs the benchmarks as usual, keeps each one's real time per
// iteration, then prints the registered ratios.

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

std::vector<ratio>& ratios() {
  static std::vector<ratio> all;
  return all;
}

// The console output, plus a note of each benchmark's time per iteration in nanoseconds.
class recordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                          benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  std::map<std::string, double> nanoseconds;
};

}  // namespace

bool addRatio(std::string subject, std::string baseline, std::string meaning) {
  ratios().push_back({std::move(subject), std::move(baseline), std::move(meaning)});
  return true;
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::recordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nRatios (time per iteration, same run):\n");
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
  return 0;
}
