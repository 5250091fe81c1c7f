#pragma once

// Uploads one local file into the drive in chunks, resuming an upload an earlier run (of this or
// another process) began: the upload's token is made from the file's identity (its absolute path,
// size and modification time) and its destination, so the same file to the same place finds the
// same upload again and continues at the offset the service acknowledged.

#include <cstdint>
#include <functional>
#include <string>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// Bytes sent in one "upload_write": the service's advertised chunk size, which also keeps the
// request document (the chunk travels in Base64) within the request size the service takes.
inline constexpr int64_t kUploadChunk = 4194304;

struct uploadRequest {
  std::string local;   // the local file
  std::string folder;  // the drive folder to put it in, e.g. "/" or "/docs"
  std::string area;    // "files" or "backups"
};

struct uploadEvents {
  // Once the upload is known: its size and the bytes an earlier run already sent.
  std::function<void(int64_t size, int64_t resumed)> on_start;
  // After each acknowledged chunk: `done` of `total`. Returning false stops the upload there (it
  // resumes on the next run).
  std::function<bool(int64_t done, int64_t total)> on_progress;
};

struct uploadResult {
  std::string upload_id;
  int64_t size = 0;
  int64_t resumed = 0;             // bytes acknowledged before this run
  platform::json::value finished;  // the completion reply
};

// The token that names the upload of `r` (64 hexadecimal characters).
platform::result<std::string> uploadToken(const uploadRequest& r);

// Sends the file. A chunk whose reply was lost is found again by asking where the upload stands.
// Errors: the local file's (kind other than kRefused), the service's refusals, transport failures;
// "upload stopped" when on_progress asked to stop.
platform::result<uploadResult> uploadFile(caller& c, const uploadRequest& r,
                                          const uploadEvents& events);

}  // namespace client
