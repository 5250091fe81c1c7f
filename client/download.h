#pragma once

// Downloading one file of the drive to a local file, resumably: the bytes go to a partial file
// beside the destination, with a record of the content they belong to (its content id and size);
// the partial file becomes the destination only once it holds exactly the whole file. A run that
// stops (a lost connection, a killed process) leaves the partial file for the next run, which
// continues from its size when the file still holds the same content and starts again otherwise,
// so bytes of two versions of a file are never joined. The bytes come through "/v1/file" by
// ticket in bounded HTTP ranges, or, where the service gives no download URL (node transport
// mode), through "file_read" pieces. One download per destination at a time: a lock file
// (DEST.marrowick-part.lock) keeps a second one out.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// The files of an unfinished download to `destination`: the bytes so far and their record.
std::string partialPath(const std::string& destination);        // DEST.marrowick-part
std::string partialRecordPath(const std::string& destination);  // DEST.marrowick-part.json

// What an unfinished download left behind.
struct partialDownload {
  bool present = false;   // the partial file exists
  int64_t size = 0;       // its length
  bool recorded = false;  // its record could be read
  std::string content_id;
  int64_t total = 0;  // the file's size when the partial file was started
};
// Reads the partial file and its record of `destination`; missing files give present or recorded
// false, never an error.
partialDownload readPartial(const std::string& destination);

enum class resumeAction {
  kStart,    // nothing to continue
  kResume,   // continue from the partial file's size
  kRestart,  // the partial file cannot be continued: drop it and start from the first byte
};
struct resumePlan {
  resumeAction action = resumeAction::kStart;
  int64_t offset = 0;  // the first byte to fetch
  std::string reason;  // why a partial file is dropped (kRestart)
};
// Whether `part` continues into the file as it is now (`content_id`, `size`): only bytes recorded
// for the same content and size, and no more of them than the file has, are kept.
resumePlan planResume(const partialDownload& part, std::string_view content_id, int64_t size);

// ----- progress --------------------------------------------------------------------------------

// "0 B", "999 B", "1.0 KiB", "12.3 MiB", "1.50 GiB": binary units, three significant digits.
std::string formatBytes(int64_t bytes);
// "0:07", "12:03", "1:02:03"; "--:--" for a negative time (unknown).
std::string formatDuration(int64_t seconds);

// One moment of a download: `done` of `total` bytes, of which `resumed` were already there when
// this run began, after `seconds` of this run.
struct progressSample {
  int64_t done = 0;
  int64_t total = 0;
  int64_t resumed = 0;
  double seconds = 0;
};
// The rate of this run (bytes a second, 0 while unknown) and the time left (-1 while unknown).
double progressRate(const progressSample& s);
int64_t secondsLeft(const progressSample& s);
// For a terminal, redrawn in place: "[########------------]  40%  4.0 MiB / 10.0 MiB  2.0 MiB/s
// 0:03 left" with a bar of `width` cells.
std::string progressBar(const progressSample& s, int width);
// For a log or a pipe, one line each time: "4.0 MiB of 10.0 MiB (40%), 2.0 MiB/s, 0:03 left".
std::string progressLine(const progressSample& s);

// ----- the download ----------------------------------------------------------------------------

struct downloadRequest {
  std::string path;  // the file in the drive (or a trash path)
  std::string area;  // "files" or "backups"
  std::string destination;
};

struct downloadEvents {
  // Once the file's information is known and the partial file decided, before any byte moves
  // (again when the file changed during the download and it starts over).
  std::function<void(const platform::json::value& info, const resumePlan& plan)> on_start;
  // After bytes were written: `done` of `total`.
  std::function<void(int64_t done, int64_t total)> on_progress;
  // Before a failed request is tried again, with its error.
  std::function<void(const platform::error& e)> on_retry;
};

struct downloadResult {
  int64_t size = 0;
  int64_t resumed = 0;  // bytes taken from an earlier run
  std::string content_id;
  platform::json::value info;  // the file's view
};

// A failure, and whether it lies on this computer (the destination or its partial file) rather
// than with the service or the network.
struct downloadFailure {
  platform::error error;
  bool local = false;
};

// Downloads `r.path` to `r.destination`, continuing a partial file left by an earlier run.
// The destination is replaced when it exists; the caller decides whether it may be. On failure the
// partial file stays for the next run (unless it held bytes of another content).
tl::expected<downloadResult, downloadFailure> downloadFile(caller& c, const downloadRequest& r,
                                                           const downloadEvents& events);

}  // namespace client
