#include "client/upload.h"

#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"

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

// `local` as a std::filesystem path, read as UTF-8 on every system.
fs::path nativePath(const std::string& local) {
  return fs::path(std::u8string(local.begin(), local.end()));
}

std::string utf8(const fs::path& p) {
  std::u8string text = p.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The state a completion reply reports, and the reason of a failure.
uploadState stateOf(const json::value& reply, std::string& error) {
  std::string state = text(reply, "storage_state");
  if (state == "committed") return uploadState::kCommitted;
  if (state == "failed") {
    const json::value* object = reply.find("object");
    error = object != nullptr ? text(*object, "storage_error") : "";
    if (error.empty()) error = "the service could not store the upload";
    return uploadState::kFailed;
  }
  return uploadState::kWaiting;
}

// One run of one upload.
class fileUpload {
 public:
  fileUpload(caller& c, const uploadRequest& r, uploadJournal* journal, const uploadEvents& events,
             const sendPolicy& policy)
      : c_(c), r_(r), journal_(journal), events_(events), policy_(policy) {}

  uploadOutcome<uploadResult> outcome() {
    auto done = run();
    if (!done) return tl::unexpected(uploadFailure{done.error(), place_});
    return std::move(*done);
  }

 private:
  platform::result<uploadResult> run() {
    auto file = platform::statPath(r_.local, true);
    if (!file) return local(file.error());
    file_ = *file;
    if (file_.type != platform::fileType::kRegular) {
      return local(fail(r_.local + " is not a readable file"));
    }
    auto token = uploadToken(r_);
    if (!token) return local(token.error());
    entry_.token = std::move(*token);
    std::string name = localName(r_.local);
    out_.target = r_.folder == "/" ? "/" + name : r_.folder + "/" + name;
    out_.size = file_.size;
    entry_.area = r_.area;
    entry_.local = r_.local;
    entry_.target = out_.target;
    entry_.size = file_.size;
    entry_.deferred = r_.defer_conversion;

    std::optional<journalEntry> prior = journal_ ? journal_->find(entry_.token) : std::nullopt;
    if (prior && prior->state == uploadState::kWaiting) {
      // Accepted but not yet stored: unless the service still has it (it may have dropped it, on
      // a revocation or a reset), it is sent again.
      auto status = retrying(policy_, events_.on_retry, [&] { return statusOf(prior->upload_id); });
      if (!status && !status.error().isRefused()) return status.error();
      if (!status) prior.reset();
    }
    if (prior &&
        (prior->state == uploadState::kWaiting || prior->state == uploadState::kCommitted)) {
      out_.upload_id = prior->upload_id;
      out_.resumed = file_.size;
      out_.earlier = true;
      out_.state = prior->state;
      if (events_.on_start) events_.on_start(file_.size, file_.size);
      return out_;
    }
    if (prior && prior->state == uploadState::kFailed) {
      // The service keeps a failed upload until it is aborted: this run starts afresh.
      auto aborted = retrying(policy_, events_.on_retry, [&] {
        return c_.call("upload_abort",
                       {{"upload_id", prior->upload_id}, {"storage_area", r_.area}});
      });
      if (!aborted && !(aborted.error().isRefused() && aborted.error().text() == kUploadGone)) {
        return aborted.error();
      }
    }
    if (prior && prior->state == uploadState::kReceiving) {
      // All bytes may have arrived with the last answer lost, and the upload been stored since:
      // a new upload would send the file again.
      auto status = retrying(policy_, events_.on_retry, [&] { return statusOf(prior->upload_id); });
      if (!status && !status.error().isRefused()) return status.error();
      if (status && number(*status, "next_offset") == file_.size) {
        out_.upload_id = prior->upload_id;
        out_.resumed = file_.size;
        if (events_.on_start) events_.on_start(file_.size, file_.size);
        RETURN_IF_ERROR(complete());
        return out_;
      }
    }

    ASSIGN_OR_RETURN(json::value begun,
                     retrying(policy_, events_.on_retry, [&] { return begin(); }));
    out_.upload_id = text(begun, "upload_id");
    int64_t offset = number(begun, "next_offset");
    if (out_.upload_id.empty() || offset < 0 || offset > file_.size) {
      return fail("unexpected answer to upload_begin");
    }
    out_.resumed = offset;
    if (events_.on_start) events_.on_start(file_.size, offset);
    int64_t chunk_size = std::min(kUploadChunk, std::max<int64_t>(1, number(begun, "chunk_size")));
    // A file sent in one chunk is recorded once, when it is done: a run killed before that finds
    // the upload again by its token (or, once it was stored, sends those few bytes again).
    if (journal_ && file_.size > chunk_size && (!prior || prior->upload_id != out_.upload_id)) {
      entry_.upload_id = out_.upload_id;
      entry_.state = uploadState::kReceiving;
      RETURN_IF_ERROR(record());
    }
    RETURN_IF_ERROR(send(offset, chunk_size));
    if (out_.finished.isNull() || text(out_.finished, "storage_state").empty()) {
      // An empty file, or one whose last chunk was taken with its answer lost.
      RETURN_IF_ERROR(complete());
    } else {
      RETURN_IF_ERROR(finished(out_.finished));
    }
    return out_;
  }

  // Notes that `e` lies with the local file, and gives it back.
  platform::error local(platform::error e) {
    place_ = failurePlace::kLocalFile;
    return e;
  }

  platform::status record() {
    auto recorded = journal_->record(entry_);
    if (!recorded) place_ = failurePlace::kProfile;
    return recorded;
  }

  platform::result<json::value> begin() {
    return c_.call("upload_begin", {{"name", localName(r_.local)},
                                    {"parent_path", r_.folder},
                                    {"size", std::to_string(file_.size)},
                                    {"upload_token", entry_.token},
                                    {"storage_area", r_.area}});
  }

  platform::result<json::value> statusOf(const std::string& id) {
    return c_.call("upload_status", {{"upload_id", id}, {"storage_area", r_.area}});
  }

  valueMap finishing(valueMap values) const {
    if (r_.defer_conversion) values["defer_conversion"] = "1";
    return values;
  }

  // One chunk's request, sent on a thread of its own while the one before it is answered.
  struct inFlight {
    int64_t offset = 0;
    int64_t length = 0;
    bool ahead = false;  // sent while the chunk before it was not yet answered
    std::future<platform::result<reply>> answer;
  };

  // Reads the chunk at `offset` (refusing a file that changed since the upload began) and sends
  // it without waiting for the answer.
  platform::result<inFlight> launch(int64_t offset, int64_t chunk_size) {
    int64_t length = std::min(chunk_size, file_.size - offset);
    auto chunk = platform::readAt(r_.local, offset, length);
    if (!chunk) return local(chunk.error());
    auto now = platform::statPath(r_.local, true);
    if (!now) return local(now.error());
    if (static_cast<int64_t>(chunk->size()) != length || now->size != file_.size ||
        now->modified_ns != file_.modified_ns) {
      return local(fail(r_.local +
                        " changed while it was being uploaded; run the same command again to "
                        "upload it as it is now"));
    }
    requestDocument doc;
    doc.op = "upload_write";
    doc.values = {{"upload_id", out_.upload_id},
                  {"offset", std::to_string(offset)},
                  {"storage_area", r_.area},
                  {"finish_upload", offset + length == file_.size ? "1" : "0"}};
    if (offset + length == file_.size) doc.values = finishing(std::move(doc.values));
    doc.chunk = std::move(*chunk);
    inFlight sent{offset, length, false, {}};
    sent.answer = std::async(std::launch::async, [this, doc = std::move(doc)]() mutable {
      return c_.exchange(std::move(doc));
    });
    return sent;
  }

  // Sends the chunks from `offset`, the next one on its way while the service writes the one
  // before (a service that does not let it wait refuses it as out of order, and the rest goes one
  // chunk at a time). A write that got no answer may have landed: the service is asked where the
  // upload stands before the next one.
  platform::status send(int64_t offset, int64_t chunk_size) {
    bool out_of_step = false;
    int failures = 0;
    auto wait = policy_.backoff;
    size_t window = std::max<size_t>(1, policy_.chunks_in_flight);
    std::deque<inFlight> sent;
    // Waits for the answers still due: whatever they say, the service is asked where it stands.
    auto drain = [&sent] {
      for (auto& s : sent) (void)s.answer.get();
      sent.clear();
    };
    int64_t next = offset;
    while (offset < file_.size) {
      while (sent.size() < window && next < file_.size) {
        auto launched = launch(next, chunk_size);
        if (!launched) {
          drain();
          return launched.error();
        }
        next += launched->length;
        launched->ahead = !sent.empty();
        sent.push_back(std::move(*launched));
      }
      inFlight head = std::move(sent.front());
      sent.pop_front();
      auto written = head.answer.get();
      bool finishing_step = head.offset + head.length == file_.size;
      if (!written) {
        drain();
        const platform::error& e = written.error();
        bool lost = !e.isRefused() && ++failures < policy_.attempts;
        bool stale = e.isRefused() && e.text() == kUploadOffsetRefused && !out_of_step;
        if (!lost && !stale) return refusedAtFinish(e, finishing_step);
        if (lost) {
          if (events_.on_retry) events_.on_retry(e);
          std::this_thread::sleep_for(wait);
          wait *= 2;
        }
        // A chunk sent ahead that the service would not hold for its turn: one at a time from now.
        if (stale && head.ahead) window = 1;
        out_of_step = stale;
        ASSIGN_OR_RETURN(json::value status, retrying(policy_, events_.on_retry,
                                                      [&] { return statusOf(out_.upload_id); }));
        offset = number(status, "next_offset");
        if (offset < 0 || offset > file_.size) return fail("unexpected answer to upload_status");
        next = offset;
        continue;
      }
      out_of_step = false;
      failures = 0;
      wait = policy_.backoff;
      offset = number(written->data, "next_offset");
      if (offset < 0 || offset > file_.size) {
        drain();
        return fail("unexpected answer to upload_write");
      }
      if (offset == file_.size) out_.finished = written->data;
      if (events_.on_progress && !events_.on_progress(offset, file_.size) && offset < file_.size) {
        drain();
        return fail("upload stopped");
      }
    }
    drain();
    return platform::ok();
  }

  platform::status complete() {
    auto done = retrying(policy_, events_.on_retry, [&] {
      return c_.call("upload_complete",
                     finishing({{"upload_id", out_.upload_id}, {"storage_area", r_.area}}));
    });
    if (!done) return refusedAtFinish(done.error(), true);
    out_.finished = *done;
    return finished(*done);
  }

  // Records what the completion reply says.
  platform::status finished(const json::value& reply) {
    entry_.upload_id = out_.upload_id;
    entry_.state = stateOf(reply, entry_.error);
    out_.state = entry_.state;
    out_.error = entry_.error;
    if (journal_) RETURN_IF_ERROR(record());
    return platform::ok();
  }

  // A refusal of the step that finishes the upload is the upload's failure (the service keeps it
  // as failed); any other error is returned as it is.
  platform::status refusedAtFinish(const platform::error& e, bool finishing_step) {
    if (journal_ && finishing_step && e.isRefused() && e.text() != kUploadGone) {
      entry_.upload_id = out_.upload_id;
      entry_.state = uploadState::kFailed;
      entry_.error = e.text();
      RETURN_IF_ERROR(record());
    }
    return e;
  }

  caller& c_;
  const uploadRequest& r_;
  uploadJournal* journal_;
  const uploadEvents& events_;
  const sendPolicy& policy_;
  platform::fileStatus file_;
  journalEntry entry_;
  uploadResult out_;
  failurePlace place_ = failurePlace::kService;  // of the error run() gives
};

}  // namespace

std::string localName(const std::string& local) {
  return utf8(nativePath(local).filename());
}

std::string absoluteLocal(const std::string& local) {
  std::error_code ec;
  fs::path absolute = fs::absolute(nativePath(local), ec);
  return ec ? std::string() : utf8(absolute.lexically_normal());
}

platform::result<json::value> retrying(
    const sendPolicy& policy, const std::function<void(const platform::error&)>& on_retry,
    const std::function<platform::result<json::value>()>& attempt) {
  auto wait = policy.backoff;
  for (int tries = 1;; ++tries) {
    auto answer = attempt();
    if (answer || answer.error().isRefused() || tries >= policy.attempts) return answer;
    if (on_retry) on_retry(answer.error());
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

platform::result<std::string> uploadToken(const uploadRequest& r) {
  ASSIGN_OR_RETURN(platform::fileStatus file, platform::statPath(r.local, true));
  std::string absolute = absoluteLocal(r.local);
  if (absolute.empty()) return fail(r.local + ": cannot make its path absolute");
  std::string identity = r.area + "\n" + r.folder + "\n" + absolute + "\n" +
                         std::to_string(file.size) + "\n" + std::to_string(file.modified_ns);
  return platform::hexEncode(platform::crypto::sha256(identity));
}

uploadOutcome<uploadResult> uploadFile(caller& c, const uploadRequest& r, uploadJournal* journal,
                                       const uploadEvents& events, const sendPolicy& policy) {
  return fileUpload(c, r, journal, events, policy).outcome();
}

platform::result<std::vector<uploadCheck>> checkUploads(caller& c, uploadJournal& journal,
                                                        bool forget_gone,
                                                        const sendPolicy& policy) {
  ASSIGN_OR_RETURN(std::vector<journalEntry> entries, journal.entries());
  std::vector<uploadCheck> out;
  for (journalEntry& e : entries) {
    uploadCheck check;
    auto gone = [](const platform::error& err) {
      return err.isRefused() && err.text() == kUploadGone;
    };
    auto status = retrying(policy, {}, [&] {
      return c.call("upload_status", {{"upload_id", e.upload_id}, {"storage_area", e.area}});
    });
    if (!status && !gone(status.error())) return status.error();
    uploadState seen = e.state;
    if (!status) {
      check.state = e.state == uploadState::kCommitted ? "committed" : "gone";
      check.forgotten = e.state == uploadState::kCommitted || forget_gone;
    } else {
      check.next_offset = number(*status, "next_offset");
      if (check.next_offset < e.size) {
        seen = uploadState::kReceiving;
      } else if (e.state != uploadState::kCommitted) {
        valueMap values = {{"upload_id", e.upload_id}, {"storage_area", e.area}};
        if (e.deferred) values["defer_conversion"] = "1";
        auto finished = retrying(policy, {}, [&] { return c.call("upload_complete", values); });
        if (!finished && !finished.error().isRefused()) return finished.error();
        if (finished) {
          e.error.clear();
          seen = stateOf(*finished, e.error);
        } else if (gone(finished.error())) {
          check.state = "gone";
          check.forgotten = forget_gone;
        } else {
          seen = uploadState::kFailed;
          e.error = finished.error().text();
        }
      }
    }
    if (check.state.empty()) {
      check.state = std::string(stateName(seen));
      if (seen != e.state) {
        e.state = seen;
        RETURN_IF_ERROR(journal.record(e));
      }
    }
    if (check.forgotten) RETURN_IF_ERROR(journal.forget(e.token));
    check.entry = std::move(e);
    out.push_back(std::move(check));
  }
  return out;
}

}  // namespace client
