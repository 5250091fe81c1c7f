// Naming devices, requests and members as people do, and the nearest command to a mistyped one.

#include <algorithm>

#include <fmt/format.h>

#include "client/cli.h"

namespace client {

namespace {

// Ids are shown by their first characters in lists of candidates: 8 of the 43 random characters
// tell any two apart in practice, and a longer prefix can always be typed.
constexpr size_t kShownIdLength = 8;

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Ids are 43 characters of unpadded Base64url.
bool isWholeId(std::string_view word) {
  return word.size() == 43 && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

std::string describe(const namedEntry& e) {
  std::string shown = e.id.substr(0, kShownIdLength);
  return fmt::format("\"{}\" ({}{}id {}{})", e.name, e.detail, e.detail.empty() ? "" : ", ", shown,
                     e.id.size() > shown.size() ? "..." : "");
}

std::string describeAll(const std::vector<const namedEntry*>& entries) {
  std::string out;
  for (const namedEntry* e : entries) {
    if (!out.empty()) out += ", ";
    out += describe(*e);
  }
  return out;
}

}  // namespace

platform::result<std::string> resolveName(std::string_view kind, const std::string& word,
                                          const std::vector<namedEntry>& entries) {
  // The rules in the order of their precision; the first that fits anything decides.
  using rule = bool (*)(const namedEntry&, const std::string&);
  const rule rules[] = {
      [](const namedEntry& e, const std::string& w) { return e.id == w; },
      [](const namedEntry& e, const std::string& w) { return e.name == w; },
      [](const namedEntry& e, const std::string& w) { return equalIgnoringAsciiCase(e.name, w); },
      [](const namedEntry& e, const std::string& w) { return !w.empty() && e.id.starts_with(w); },
  };
  for (rule fits : rules) {
    std::vector<const namedEntry*> found;
    for (const namedEntry& e : entries) {
      if (fits(e, word)) found.push_back(&e);
    }
    if (found.empty()) continue;
    if (found.size() == 1) return found[0]->id;
    std::vector<const namedEntry*> usable;
    for (const namedEntry* e : found) {
      if (e->applicable) usable.push_back(e);
    }
    if (usable.size() == 1) return usable[0]->id;
    return platform::error(
        fmt::format("\"{}\" names {} {}s: {}; name one by its id or a longer "
                    "id prefix",
                    word, found.size(), kind, describeAll(found)));
  }
  // A whole id the list does not hold (an approved request, another member's device) goes to the
  // service, whose answer says what is wrong with it.
  if (isWholeId(word)) return word;
  std::vector<const namedEntry*> all;
  for (const namedEntry& e : entries) all.push_back(&e);
  if (all.empty())
    return platform::error(fmt::format("no {} is named \"{}\"; there are none", kind, word));
  return platform::error(
      fmt::format("no {} is named \"{}\"; the {}s are: {}", kind, word, kind, describeAll(all)));
}

std::string nearestWord(const std::string& word, const std::vector<std::string>& known) {
  // Levenshtein distance with one row.
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string best;
  size_t best_distance = 0;
  for (const std::string& k : known) {
    size_t d = distance(word, k);
    if (best.empty() || d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace client
