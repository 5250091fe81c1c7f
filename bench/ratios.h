#pragma once

// The ratios and bars a benchmark binary prints after its run. A ratio compares one benchmark's
// time per iteration with a baseline measured in the same run, so that the figures do not depend
// on the machine; a bar checks one counter of one benchmark against a limit. A benchmark file
// registers them at static initialisation (RATIO, or addRatio and addBar from its own
// registration code).

#include <string>

namespace bench {

// Registers "subject / baseline" (benchmark names as Google Benchmark reports them) with what the
// ratio says.
bool addRatio(std::string subject, std::string baseline, std::string meaning);

// Registers a bar on the counter `counter` of the benchmark `subject`: after the run the counter's
// value is printed with whether it holds (value < limit for kBelow, value >= limit for kAtLeast).
enum class bound { kBelow, kAtLeast };
bool addBar(std::string subject, std::string counter, bound kind, double limit,
            std::string meaning);

}  // namespace bench

#define BENCH_CONCAT_INNER(a, b) a##b
#define BENCH_CONCAT(a, b) BENCH_CONCAT_INNER(a, b)
#define RATIO(subject, baseline, meaning) \
  static const bool BENCH_CONCAT(ratio_, __LINE__) = ::bench::addRatio(subject, baseline, meaning)
