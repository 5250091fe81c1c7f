/*
 * Keeps one small JSON document per upload in a folder, named by the upload's token, so a later
 * run can look up where an earlier one stood. Writing stamps the time and replaces the token's
 * document; reading turns the text back into an entry, and a document that cannot be read or
 * decoded counts as no record. Listing goes through the same lookup for each file name and orders
 * the results by that stamp.
 */
#include "client/upload_journal.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace client {

namespace json = platform::json;

namespace {

constexpr std::string_view kRecordSuffix = ".json";
// The states decodeEntry can recognise: one left out here would still be written, but its record
// would then read back as absent.
constexpr uploadState kStates[] = {uploadState::kReceiving, uploadState::kWaiting,
                                   uploadState::kCommitted, uploadState::kFailed};

// The token becomes a file name, so only lowercase hex of the exact length passes; this keeps path
// separators and dots out.
bool isToken(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string encodeEntry(const journalEntry& e) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  w.stringField("upload_id", e.upload_id);
  w.stringField("storage_area", e.area);
  w.stringField("local", e.local);
  w.stringField("path", e.target);
  w.intField("size", e.size);
  w.boolField("deferred", e.deferred);
  w.stringField("state", stateName(e.state));
  w.stringField("error", e.error);
  w.intField("updated", e.updated);
  w.endObject();
  return w.take() + "\n";
}

// All or nothing: one field missing or of the wrong type, an unknown state or an empty upload id
// discards the whole record. The token comes from the caller, as the document does not hold it.
std::optional<journalEntry> decodeEntry(const std::string& token, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->isObject()) return std::nullopt;
  journalEntry e;
  e.token = token;
  std::string state;
  if (!json::decodeField(*doc, "upload_id", e.upload_id) ||
      !json::decodeField(*doc, "storage_area", e.area) ||
      !json::decodeField(*doc, "local", e.local) || !json::decodeField(*doc, "path", e.target) ||
      !json::decodeField(*doc, "size", e.size) ||
      !json::decodeField(*doc, "deferred", e.deferred) ||
      !json::decodeField(*doc, "state", state) || !json::decodeField(*doc, "error", e.error) ||
      !json::decodeField(*doc, "updated", e.updated)) {
    return std::nullopt;
  }
  auto known = std::find_if(std::begin(kStates), std::end(kStates),
                            [&](uploadState s) { return stateName(s) == state; });
  if (known == std::end(kStates) || e.upload_id.empty()) return std::nullopt;
  e.state = *known;
  return e;
}

}  // namespace

std::string_view stateName(uploadState state) {
  switch (state) {
    case uploadState::kReceiving:
      return "receiving";
    case uploadState::kWaiting:
      return "waiting";
    case uploadState::kCommitted:
      return "committed";
    case uploadState::kFailed:
      return "failed";
  }
  return "";
}

std::string uploadJournal::pathOf(const std::string& token) const {
  return folder_ + "/" + token + std::string(kRecordSuffix);
}

std::optional<journalEntry> uploadJournal::find(const std::string& token) const {
  auto text = platform::readFile(pathOf(token));
  if (!text) return std::nullopt;
  return decodeEntry(token, *text);
}

// Takes a copy, so the new `updated` stamp reaches the file but not the caller's entry.
platform::status uploadJournal::record(journalEntry e) {
  if (!isToken(e.token)) return platform::fail("an upload record needs a token of 64 hex digits");
  RETURN_IF_ERROR(platform::makeDirectories(folder_, 0700));
  e.updated = platform::now();
  return platform::atomicBytes(pathOf(e.token), encodeEntry(e));
}

platform::status uploadJournal::forget(const std::string& token) {
  return platform::removeFile(pathOf(token));
}

platform::result<std::vector<journalEntry>> uploadJournal::entries() const {
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(folder_));
  // The folder first appears with the first record, so its absence means an empty journal, not an
  // error.
  if (type == platform::fileType::kMissing) return std::vector<journalEntry>{};
  ASSIGN_OR_RETURN(std::vector<std::string> names, platform::listFolder(folder_));
  std::vector<journalEntry> out;
  for (const std::string& name : names) {
    if (!name.ends_with(kRecordSuffix)) continue;
    // A 69-character name less the 5 of ".json" leaves a 64-character token; other files are
    // passed over.
    std::string token = name.substr(0, name.size() - kRecordSuffix.size());
    if (!isToken(token)) continue;
    if (auto e = find(token)) out.push_back(std::move(*e));
  }
  // Oldest stamp first; equal stamps keep the order of the folder listing. Recording an entry
  // again moves it towards the end.
  std::stable_sort(out.begin(), out.end(), [](const journalEntry& a, const journalEntry& b) {
    return a.updated < b.updated;
  });
  return out;
}

}  // namespace client
