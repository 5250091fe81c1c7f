#pragma once

// Content identifiers for benchmark drives: distinct, well-formed CIDv1 texts made from a number.

#include <cstdint>
#include <string>

namespace bench {

inline std::string cidFor(uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string tail(52, 'a');
  for (size_t i = 0; i < tail.size() && n != 0; ++i, n /= 32) {
    tail[tail.size() - 1 - i] = kAlphabet[n % 32];
  }
  return "bafkrei" + tail;
}

}  // namespace bench
