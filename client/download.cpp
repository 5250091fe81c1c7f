#include "client/download.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "client/drive.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace client {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace json = platform::json;
using platform::error;

namespace {

// Bytes asked for by one "/v1/file" request: a request's time-out bounds one range, and a
// failed request loses at most this much.
constexpr int64_t kWindow = int64_t{32} << 20;
// The largest "file_read" piece.
constexpr int64_t kPiece = 524288;
// Failed requests in a row, without a byte of progress, before the download gives up.
constexpr int kAttempts = 4;
// Times the file may change under one download before it gives up.
constexpr int kRounds = 3;
// A ticket this close to its end is replaced before the next request.
constexpr int64_t kTicketMargin = 15;

tl::unexpected<downloadFailure> localFailure(std::string text) {
  return tl::unexpected(downloadFailure{error(std::move(text)), true});
}
tl::unexpected<downloadFailure> serviceFailure(const error& e) {
  return tl::unexpected(downloadFailure{e, false});
}

int64_t intMember(const json::value& v, std::string_view key) {
  const json::value* m = v.find(key);
  return m != nullptr ? m->toInt64().value_or(-1) : -1;
}

std::string textOf(const json::value& v, std::string_view key) {
  const json::value* m = v.find(key);
  return m != nullptr && m->isString() ? m->asString() : "";
}

// Flushes a written file to stable storage before it is renamed into place, so that a power cut
// cannot leave a destination of the right name with lost bytes.
platform::status syncFile(const std::string& path) {
#ifdef _WIN32
  int fd = ::_open(path.c_str(), _O_RDWR | _O_BINARY);
  if (fd < 0) return platform::fail("open " + path + " to flush it");
  int rc = ::_commit(fd);
  ::_close(fd);
#else
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return platform::fail("open " + path + " to flush it");
  int rc = ::fsync(fd);
  ::close(fd);
#endif
  if (rc != 0) return platform::fail("flush " + path);
  return platform::ok();
}

// `e` with the ticket's text masked: a ticket lets anyone holding it read the file until it
// expires, and the HTTP client's errors name the URL.
error withoutTicket(const error& e, const std::string& ticket) {
  std::string text = e.text();
  for (size_t at = ticket.empty() ? std::string::npos : text.find(ticket); at != std::string::npos;
       at = text.find(ticket, at)) {
    text.replace(at, ticket.size(), "...");
  }
  return error(std::move(text), e.kind());
}

// "bytes A-B/SIZE" of a 206 answer.
bool contentRangeIs(const std::string& header, int64_t first, int64_t last, int64_t size) {
  return header == fmt::format("bytes {}-{}/{}", first, last, size);
}

// One download's partial file, open for appending.
class partialFile {
 public:
  partialFile(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}

  platform::status open() {
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) return platform::fail("cannot write " + path_);
    return platform::ok();
  }
  platform::status append(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    if (!out_) return platform::fail("cannot write " + path_ + " (is the disk full?)");
    size_ += static_cast<int64_t>(bytes.size());
    return platform::ok();
  }
  // Cuts the file back to `size` bytes (bytes of an answer that turned out not to be the asked
  // range).
  platform::status truncate(int64_t size) {
    out_.close();
    std::error_code ec;
    fs::resize_file(path_, static_cast<uintmax_t>(size), ec);
    if (ec) return platform::fail("cannot cut " + path_ + " back: " + ec.message());
    size_ = size;
    return open();
  }
  platform::status close() {
    out_.close();
    if (out_.fail()) return platform::fail("cannot write " + path_);
    return platform::ok();
  }
  int64_t size() const { return size_; }

 private:
  const std::string path_;
  int64_t size_;
  std::ofstream out_;
};

// Starts the partial file afresh for `content_id` of `size` bytes: the old bytes go first, then
// the record is written, then the empty file is made, so that a crash at any point leaves either
// nothing to continue or an empty file recorded for the right content.
platform::status startPartial(const std::string& destination, const std::string& content_id,
                              int64_t size) {
  std::string part = partialPath(destination);
  RETURN_IF_ERROR(platform::removeFile(part));
  json::value record;
  record["content_id"] = content_id;
  record["size"] = size;
  RETURN_IF_ERROR(platform::atomicBytes(partialRecordPath(destination), json::encodeLine(record)));
  std::ofstream created(part, std::ios::binary | std::ios::trunc);
  if (!created) return platform::fail("cannot create " + part);
  return platform::ok();
}

// How one pass over the file ended.
enum class passEnd { kComplete, kChanged };

// Fetches the file from `file.size()` to its end into `file`. kChanged: the file no longer holds
// `content_id` (or its size changed), so the bytes so far belong to another version.
tl::expected<passEnd, downloadFailure> transfer(caller& c, const downloadRequest& r,
                                                const std::string& content_id, int64_t size,
                                                partialFile& file, const downloadEvents& events) {
  std::optional<fileTicket> ticket;
  int failures = 0;
  auto retry = [&](const error& e) -> bool {
    if (++failures >= kAttempts) return false;
    if (events.on_retry) events.on_retry(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(250) * failures);
    return true;
  };
  auto progressed = [&] {
    failures = 0;
    if (events.on_progress) events.on_progress(file.size(), size);
  };

  while (file.size() < size) {
    int64_t offset = file.size();
    if (!ticket || platform::now() + kTicketMargin >= ticket->expires) {
      auto issued = requestFileTicket(c, r.path, r.area, content_id);
      if (!issued) {
        const error& e = issued.error();
        if (e.isRefused() && (e.text() == kContentChanged || e.text() == kFileNotFound)) {
          return passEnd::kChanged;
        }
        if (!e.isRefused() && retry(e)) continue;
        return serviceFailure(e);
      }
      ticket = std::move(*issued);
    }

    if (ticket->url.empty()) {
      // Node transport mode: no URL to fetch, so the bytes come through the signed requests.
      auto piece = fileRead(c, r.path, r.area, offset, kPiece, content_id);
      if (!piece) {
        const error& e = piece.error();
        if (e.isRefused() && (e.text() == kContentChanged || e.text() == kFileNotFound)) {
          return passEnd::kChanged;
        }
        if (!e.isRefused() && retry(e)) continue;
        return serviceFailure(e);
      }
      if (piece->size != size) return passEnd::kChanged;
      if (piece->bytes.empty()) {
        return serviceFailure(
            error(fmt::format("the service sent no bytes at {} of {}", offset, size)));
      }
      if (auto st = file.append(piece->bytes); !st) return localFailure(st.error().text());
      progressed();
      continue;
    }

    // Household mode: one range of at most kWindow bytes through "/v1/file". An empty file has
    // no range to ask for (and is never fetched: the loop does not run for it).
    int64_t last = std::min(size, offset + kWindow) - 1;
    int64_t wanted = last - offset + 1;
    http::headerMap headers;
    headers.set("Range", fmt::format("bytes={}-{}", offset, last));
    int64_t received = 0;
    std::optional<error> write_error;
    auto answer = c.download("/v1/file?ticket=" + ticket->ticket, headers,
                             [&](std::string_view bytes) -> platform::status {
                               if (received + static_cast<int64_t>(bytes.size()) > wanted) {
                                 return platform::fail("more bytes than the range asked for");
                               }
                               if (auto st = file.append(bytes); !st) {
                                 write_error = st.error();
                                 return st;
                               }
                               received += static_cast<int64_t>(bytes.size());
                               if (events.on_progress) events.on_progress(file.size(), size);
                               return platform::ok();
                             });
    if (write_error) return localFailure(write_error->text());
    if (answer && answer->status == 206 &&
        !contentRangeIs(answer->header.get("Content-Range"), offset, last, size)) {
      // Not the range asked for: its bytes must not stay.
      if (auto st = file.truncate(offset); !st) return localFailure(st.error().text());
      return serviceFailure(error("the service answered another range than the one asked for (" +
                                  answer->header.get("Content-Range") + ")"));
    }
    if (answer && answer->status != 206) {
      if (received > 0) {
        if (auto st = file.truncate(offset); !st) return localFailure(st.error().text());
      }
      int status = answer->status;
      if (status == 403) {
        // The ticket ended (expired, or the service restarted): ask for another.
        ticket.reset();
        if (retry(error("the download ticket was refused"))) continue;
        return serviceFailure(error("the service refused the download ticket (HTTP 403)"));
      }
      if (status == 404 || status == 416) return passEnd::kChanged;
      return serviceFailure(
          error(fmt::format("the service answered HTTP {} to a download", status)));
    }
    if (received > 0) progressed();
    if (!answer) {
      // A lost connection or a stream that ended early: the bytes that arrived are kept.
      error e = withoutTicket(answer.error(), ticket->ticket);
      if (retry(e)) continue;
      return serviceFailure(e);
    }
    if (received != wanted) {
      if (retry(error("the download ended early"))) continue;
      return serviceFailure(error("the download ended early"));
    }
  }
  return passEnd::kComplete;
}

}  // namespace

namespace {
tl::expected<downloadResult, downloadFailure> downloadLocked(caller& c, const downloadRequest& r,
                                                             const downloadEvents& events);
}  // namespace

std::string partialPath(const std::string& destination) {
  return destination + ".marrowick-part";
}

std::string partialRecordPath(const std::string& destination) {
  return destination + ".marrowick-part.json";
}

partialDownload readPartial(const std::string& destination) {
  partialDownload out;
  std::error_code ec;
  auto size = fs::file_size(partialPath(destination), ec);
  if (!ec) {
    out.present = true;
    out.size = static_cast<int64_t>(size);
  }
  auto text = platform::readFile(partialRecordPath(destination));
  if (!text) return out;
  auto record = json::parse(*text);
  if (!record || !record->isObject()) return out;
  out.content_id = textOf(*record, "content_id");
  out.total = intMember(*record, "size");
  out.recorded = !out.content_id.empty() && out.total >= 0;
  return out;
}

resumePlan planResume(const partialDownload& part, std::string_view content_id, int64_t size) {
  if (!part.present) return {resumeAction::kStart, 0, ""};
  auto restart = [](std::string reason) {
    return resumePlan{resumeAction::kRestart, 0, std::move(reason)};
  };
  if (!part.recorded) return restart("the partial download has no readable record");
  if (part.content_id != content_id) return restart("the file changed since the partial download");
  if (part.total != size) return restart("the file's size changed since the partial download");
  if (part.size > size) return restart("the partial download is longer than the file");
  return {resumeAction::kResume, part.size, ""};
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 999.95 and above would print as "1000": show the next unit instead.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (value < 9.995) return fmt::format("{:.2f} {}", value, kUnits[unit]);
  if (value < 99.95) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

std::string formatDuration(int64_t seconds) {
  if (seconds < 0) return "--:--";
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

double progressRate(const progressSample& s) {
  int64_t moved = s.done - s.resumed;
  if (s.seconds <= 0 || moved <= 0) return 0;
  return static_cast<double>(moved) / s.seconds;
}

int64_t secondsLeft(const progressSample& s) {
  if (s.done >= s.total) return 0;
  double rate = progressRate(s);
  if (rate <= 0) return -1;
  return static_cast<int64_t>(std::ceil(static_cast<double>(s.total - s.done) / rate));
}

namespace {

int percentOf(const progressSample& s) {
  if (s.total <= 0) return 100;
  return static_cast<int>(std::clamp<int64_t>(s.done * 100 / s.total, 0, 100));
}

std::string rateText(const progressSample& s) {
  double rate = progressRate(s);
  if (rate <= 0) return "--/s";
  return formatBytes(static_cast<int64_t>(rate)) + "/s";
}

}  // namespace

std::string progressBar(const progressSample& s, int width) {
  width = std::max(width, 1);
  int filled = s.total <= 0
                   ? width
                   : static_cast<int>(std::clamp<int64_t>(s.done * width / s.total, 0, width));
  return fmt::format("[{}{}] {:3}%  {} / {}  {}  {} left", std::string(filled, '#'),
                     std::string(width - filled, '-'), percentOf(s), formatBytes(s.done),
                     formatBytes(s.total), rateText(s), formatDuration(secondsLeft(s)));
}

std::string progressLine(const progressSample& s) {
  return fmt::format("{} of {} ({}%), {}, {} left", formatBytes(s.done), formatBytes(s.total),
                     percentOf(s), rateText(s), formatDuration(secondsLeft(s)));
}

tl::expected<downloadResult, downloadFailure> downloadFile(caller& c, const downloadRequest& r,
                                                           const downloadEvents& events) {
  // Two downloads to one destination would append to one partial file.
  std::string lock_path = partialPath(r.destination) + ".lock";
  auto lock = platform::lockFileExclusive(lock_path);
  if (!lock) {
    if (lock.error().kind() == platform::errorKind::kBusy) {
      return localFailure("another download to " + r.destination + " is running");
    }
    return localFailure(lock.error().text());
  }
  auto done = downloadLocked(c, r, events);
  lock->reset();
  if (done) (void)platform::removeFile(lock_path);
  return done;
}

namespace {

tl::expected<downloadResult, downloadFailure> downloadLocked(caller& c, const downloadRequest& r,
                                                             const downloadEvents& events) {
  for (int round = 0; round < kRounds; ++round) {
    auto info = fileInfo(c, r.path, r.area);
    if (!info) return serviceFailure(info.error());
    std::string content_id = textOf(*info, "content_id");
    int64_t size = intMember(*info, "plaintext_size");
    if (content_id.empty() || size < 0) {
      return serviceFailure(error("unexpected answer to file_get_info: no content id or size"));
    }

    partialDownload part = readPartial(r.destination);
    resumePlan plan = planResume(part, content_id, size);
    if (events.on_start) events.on_start(*info, plan);
    if (plan.action != resumeAction::kResume) {
      if (auto st = startPartial(r.destination, content_id, size); !st) {
        return localFailure(st.error().text());
      }
    }
    partialFile file(partialPath(r.destination), plan.offset);
    if (auto st = file.open(); !st) return localFailure(st.error().text());
    if (events.on_progress) events.on_progress(file.size(), size);

    auto ended = transfer(c, r, content_id, size, file, events);
    if (auto st = file.close(); !st) return localFailure(st.error().text());
    if (!ended) return tl::unexpected(ended.error());
    if (*ended == passEnd::kChanged) continue;  // the next round sees the new content

    std::error_code ec;
    auto written = fs::file_size(partialPath(r.destination), ec);
    if (ec || static_cast<int64_t>(written) != size) {
      return localFailure(fmt::format("{} holds {} bytes instead of {}; run the command again",
                                      partialPath(r.destination), ec ? 0 : written, size));
    }
    if (auto st = syncFile(partialPath(r.destination)); !st) return localFailure(st.error().text());
    if (auto st = platform::replaceFile(partialPath(r.destination), r.destination); !st) {
      return localFailure(st.error().text());
    }
    (void)platform::removeFile(partialRecordPath(r.destination));
    downloadResult out;
    out.size = size;
    out.resumed = plan.offset;
    out.content_id = content_id;
    out.info = std::move(*info);
    return out;
  }
  return serviceFailure(error("the file kept changing during the download; run the command again"));
}

}  // namespace

}  // namespace client
