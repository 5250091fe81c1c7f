/*
 * Sends a local file to the service in chunks and picks up an interrupted upload where it stopped.
 * uploadToken() gives the file a stable identity, upload_begin answers with the offset to start
 * from, and the loop in uploadFile() writes chunks until that offset reaches the file size. The
 * service's next_offset, not a local count, decides what is sent next. If no write returned a
 * finished result, upload_complete asks for one.
 */
#include "client/upload.h"

#include <filesystem>
#include <fstream>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace client {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::fail;

namespace {

// A missing or non-integer member becomes -1, which the callers' `offset < 0` checks then reject.
int64_t number(const json::value& v, std::string_view key) {
  const json::value* found = v.find(key);
  return found != nullptr ? found->toInt64().value_or(-1) : -1;
}

std::string text(const json::value& v, std::string_view key) {
  const json::value* found = v.find(key);
  return found != nullptr && found->isString() ? found->asString() : "";
}

}  // namespace

platform::result<std::string> uploadToken(const uploadRequest& r) {
  std::error_code ec;
  fs::path absolute = fs::absolute(r.local, ec);
  if (ec) return fail(r.local + ": " + ec.message());
  auto size = fs::file_size(absolute, ec);
  if (ec) return fail(r.local + ": " + ec.message());
  auto modified = fs::last_write_time(absolute, ec);
  if (ec) return fail(r.local + ": " + ec.message());
  // Size and modification time are part of the identity, so an edited file gets a new token and
  // does not continue the upload of its old content.
  std::string identity = r.area + "\n" + r.folder + "\n" + absolute.string() + "\n" +
                         std::to_string(size) + "\n" +
                         std::to_string(modified.time_since_epoch().count());
  return platform::hexEncode(platform::crypto::sha256(identity));
}

platform::result<uploadResult> uploadFile(caller& c, const uploadRequest& r,
                                          const uploadEvents& events) {
  ASSIGN_OR_RETURN(std::string token, uploadToken(r));
  std::ifstream in(r.local, std::ios::binary);
  if (!in) return fail("open " + r.local + ": cannot read the file");
  std::error_code ec;
  int64_t size = static_cast<int64_t>(fs::file_size(r.local, ec));
  if (ec) return fail(r.local + ": " + ec.message());
  std::string name = fs::path(r.local).filename().string();

  // Called at the start and again after a refused write; the same token both times is what lets
  // the second answer describe the same upload.
  auto begin = [&]() {
    return c.call("upload_begin", {{"name", name},
                                   {"parent_path", r.folder},
                                   {"size", std::to_string(size)},
                                   {"upload_token", token},
                                   {"storage_area", r.area}});
  };
  ASSIGN_OR_RETURN(json::value begun, begin());
  uploadResult out;
  out.upload_id = text(begun, "upload_id");
  out.size = size;
  int64_t offset = number(begun, "next_offset");
  if (out.upload_id.empty() || offset < 0 || offset > size) {
    return fail("unexpected answer to upload_begin");
  }
  out.resumed = offset;
  if (events.on_start) events.on_start(size, offset);
  // Held between 1 and kUploadChunk, so a zero or missing chunk_size still lets the loop advance.
  int64_t chunk_size = std::min(kUploadChunk, std::max<int64_t>(1, number(begun, "chunk_size")));

  bool lost_reply_checked = false;
  while (offset < size) {
    // The last chunk may be shorter: 10 bytes in chunks of 4 go as 4, 4 and 2, and only the third
    // has 8 + 2 == 10 and sets finish_upload to "1".
    int64_t length = std::min(chunk_size, size - offset);
    std::string chunk(static_cast<size_t>(length), '\0');
    // Seeks on every turn because the offset comes from the service and may not follow the last
    // read.
    in.seekg(offset);
    if (!in.read(chunk.data(), length)) return fail("read " + r.local + ": the file changed");
    requestDocument doc;
    doc.op = "upload_write";
    doc.values = {{"upload_id", out.upload_id},
                  {"offset", std::to_string(offset)},
                  {"storage_area", r.area},
                  {"finish_upload", offset + length == size ? "1" : "0"}};
    doc.chunk = std::move(chunk);
    auto written = c.exchange(std::move(doc));
    if (!written) {
      // The chunk may have landed with its reply lost: ask where the upload stands, once.
      if (written.error().isRefused() &&
          written.error().text() == "invalid upload offset or size" && !lost_reply_checked) {
        // Cleared after a successful write, so each chunk gets one such check and a repeated
        // refusal ends the upload instead of looping.
        lost_reply_checked = true;
        ASSIGN_OR_RETURN(json::value again, begin());
        // A different id means the service started another upload, so the original error is
        // returned.
        if (text(again, "upload_id") == out.upload_id) {
          offset = number(again, "next_offset");
          if (offset < 0 || offset > size) {
            return fail("unexpected answer to upload_begin");
          }
          continue;
        }
      }
      return written.error();
    }
    lost_reply_checked = false;
    offset = number(written->data, "next_offset");
    if (offset < 0 || offset > size) {
      return fail("unexpected answer to upload_write");
    }
    if (offset == size) out.finished = written->data;
    // A stop request counts only while bytes remain; after the last chunk the upload is already
    // whole and goes on to its result.
    if (events.on_progress && !events.on_progress(offset, size) && offset < size) {
      return fail("upload stopped");
    }
  }
  // Also reached when the last chunk's reply was lost and the second upload_begin answered with
  // the full size, which ends the loop with no result.
  if (out.finished.isNull() || text(out.finished, "storage_state").empty()) {
    // An empty file, or one whose last chunk an earlier run sent: completed explicitly.
    ASSIGN_OR_RETURN(out.finished, c.call("upload_complete", {{"upload_id", out.upload_id},
                                                              {"storage_area", r.area}}));
  }
  return out;
}

}  // namespace client
