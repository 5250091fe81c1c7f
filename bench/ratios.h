#pragma once

// The ratios a benchmark binary prints after its run: each compares one benchmark's time per
// iteration with a baseline measured in the same run, so that the figures do not depend on the
// machine. A benchmark file registers its pairs at static initialisation with RATIO.

#include <string>

namespace bench {

// Registers "subject / baseline" (benchmark names as Google Benchmark reports them) with what the
// ratio says.
bool addRatio(std::string subject, std::string baseline, std::string meaning);

}  // namespace bench

#define BENCH_CONCAT_INNER(a, b) a##b
#define BENCH_CONCAT(a, b) BENCH_CONCAT_INNER(a, b)
#define RATIO(subject, baseline, meaning) \
  static const bool BENCH_CONCAT(ratio_, __LINE__) = ::bench::addRatio(subject, baseline, meaning)
