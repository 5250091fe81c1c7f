/*
 * Turns a local path into an upload plan and carries the plan out against the service. planUpload
 * only reads the local disk: it checks the top, then treeWalk fills in the folders, files, byte
 * total and skipped entries. uploadTree takes the run's lock, loads the record of an earlier
 * interrupted run, makes the drive folders, then sends the files one after another. A refusal
 * about one folder or file becomes a skipped entry, while other service failures end the run and
 * leave its record on disk, so that the next run reuses the same operation IDs.
 */
#include "client/upload_tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "client/drive_changes.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"

namespace client {

namespace json = platform::json;
using platform::fail;
using platform::fileType;
using steadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;
constexpr std::string_view kReservedPrefix = ".marrowick-";
constexpr std::string_view kQueueFull = "upload queue is full";
// The longest pause between two tries while the queue is full.
constexpr std::chrono::seconds kQueuePollLimit{30};

// Takes one rune off the front at a time, so a single invalid sequence anywhere refuses the whole
// text. Empty text passes; nameRefusal has refused an empty name before it gets here.
bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    platform::utf8Rune rune = platform::decodeUtf8(text);
    if (!rune.valid) return false;
    text.remove_prefix(rune.size);
  }
  return true;
}

// The root already ends in the separator, so it gets no second one: "/" and "a" give "/a", "/docs"
// and "a" give "/docs/a".
std::string joinDrive(const std::string& folder, std::string_view name) {
  return (folder == "/" ? "/" : folder + "/") + std::string(name);
}

// True only for something strictly inside the folder. The test for the separator keeps siblings
// apart: "/a/bc" starts with "/a/b" but is not below it. The size test comes first so that the
// index stays in range, and it also makes a folder not below itself.
bool isBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The name the tree's top folder goes under: its own last name, also when it was given as "." or
// with a trailing separator.
std::string topFolderName(const std::string& local) {
  // Made absolute first because "." has no name of its own to give to the drive folder. The loop
  // stops at one character, so "/" is not trimmed to nothing.
  std::string absolute = absoluteLocal(local);
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute.empty() ? localName(local) : localName(absolute);
}

// The refusals the service gives about one file or folder alone; any other stops the run.
bool concernsOneFile(const platform::error& e) {
  // The service tells its refusals apart by text alone, so these must match its wording exactly. A
  // text missing here makes uploadTree stop at that file instead of reporting it and going on.
  // isRefused is required too, so a failure of another kind never counts, whatever its text.
  const std::string& text = e.text();
  return e.isRefused() &&
         (text == "invalid upload" || text == "upload destination folder not found" ||
          text.starts_with("upload conflict"));
}
bool concernsOneFolder(const platform::error& e) {
  // Compared whole, with no prefixes, unlike the conflict texts for files. The set is static, so
  // it is built once, at the first call.
  static const std::set<std::string, std::less<>> kTexts = {"invalid folder",
                                                            "invalid directory",
                                                            "invalid path",
                                                            "destination is not a folder",
                                                            "marrowick.file.already_exists",
                                                            "folder hierarchy is too deep"};
  return e.isRefused() && kTexts.contains(e.text());
}

// What keeps one run's folder operation IDs until the run is done: in the journal's folder,
// named by the tree, its destination and area.
class runRecord {
 public:
  // The key is a hash of area, drive folder and absolute local path, so the same tree named
  // relatively or absolutely finds the same record, while another destination or area gets its
  // own. As hexadecimal text it also fits in a file name whatever the paths contain.
  runRecord(const uploadJournal& journal, const uploadPlan& plan) {
    std::string key = platform::crypto::sha256Hex(plan.area + "\n" + plan.folder + "\n" +
                                                  absoluteLocal(plan.local));
    folder_ = journal.folder();
    path_ = folder_ + "/run-" + key + ".json";
    lock_path_ = folder_ + "/run-" + key + ".lock";
  }

  // The folder is made first because the lock file lives in it, and on a first run it may not
  // exist yet. Only a busy lock is reworded as another running upload; other errors are passed on
  // as they are. The lock is held by this object, so it lasts as long as the record unless finish
  // releases it earlier.
  platform::status lock(const uploadPlan& plan) {
    RETURN_IF_ERROR(platform::makeDirectories(folder_, 0700));
    auto held = platform::lockFileExclusive(lock_path_);
    if (!held) {
      if (held.error().kind() != platform::errorKind::kBusy) return held.error();
      return fail("another upload of " + plan.local + " to " + plan.folder + " is running",
                  platform::errorKind::kBusy);
    }
    lock_ = std::move(*held);
    return platform::ok();
  }

  // Reading is best effort: a file that is absent, unreadable or not a JSON object leaves the map
  // empty and folders_made false, which is the state of a first run. An ID that is not a string is
  // passed over, and uploadTree then makes a new one for that folder.
  void load() {
    auto text = platform::readFile(path_);
    auto doc = text ? json::parse(*text) : platform::result<json::value>(fail("none"));
    if (!doc || !doc->isObject()) return;
    (void)json::decodeField(*doc, "folders_made", folders_made);
    if (const json::value* ids = doc->find("operation_ids"); ids != nullptr && ids->isObject()) {
      for (const auto& [path, id] : ids->asObject()) {
        if (id.isString()) operation_ids[path] = id.asString();
      }
    }
  }

  // Writes the whole record each time, under the field names load looks for; a name changed in one
  // place must be changed in the other.
  platform::status save() const {
    json::object ids;
    for (const auto& [path, id] : operation_ids) ids[path] = id;
    json::object doc;
    doc["operation_ids"] = std::move(ids);
    doc["folders_made"] = folders_made;
    return platform::atomicBytes(path_, json::encodeIndented(json::value(std::move(doc))) + "\n");
  }

  // The run is done: nothing of it is kept.
  void finish() {
    (void)platform::removeFile(path_);
    lock_.reset();
    (void)platform::removeFile(lock_path_);
  }

  std::map<std::string, std::string> operation_ids;  // drive folder: its folder_create's ID
  bool folders_made = false;  // every folder of the run was made (or refused)

 private:
  std::string folder_;
  std::string path_;
  std::string lock_path_;
  std::unique_ptr<platform::fileLock> lock_;
};

// Walks the folders of a plan depth first, parents before their contents, names in byte order.
class treeWalk {
 public:
  explicit treeWalk(uploadPlan& plan) : plan_(plan) {}

  // Uses an explicit stack instead of recursion, so the depth of the tree costs no call stack.
  // Each folder taken off is listed, its files are planned at once, and its subfolders wait on the
  // stack. After the walk, all_ holds the folders that could be listed, each parent at a lower
  // index than its children.
  void run(const std::string& local_top) {
    struct folder {
      std::string local;
      std::string drive;
      size_t parent;  // index in all_, or npos for the top
    };
    std::vector<folder> pending = {{local_top, plan_.top, std::string::npos}};
    while (!pending.empty()) {
      folder f = std::move(pending.back());
      pending.pop_back();
      auto names = platform::listFolder(f.local);
      if (!names) {
        // Happens before the folder enters all_, so a folder that cannot be listed is reported but
        // not made on the drive. The walk goes on with the remaining folders.
        plan_.skipped.push_back({f.local, "cannot be read: " + names.error().text(), true});
        continue;
      }
      size_t index = all_.size();
      all_.push_back({f.drive, f.parent, false});
      std::vector<folder> below;
      for (const std::string& name : *names) {
        std::string local = f.local + "/" + name;
        // The link itself is looked at, not what it points to; following it could lead out of the
        // tree or round in a circle. planUpload passes true for the top, where a link is accepted.
        auto type = platform::statPath(local, false);
        if (!type) {
          plan_.skipped.push_back({local, "cannot be read: " + type.error().text(), true});
          continue;
        }
        if (type->type == fileType::kSymlink) {
          plan_.skipped.push_back({local, "a symbolic link (links are not followed)", false});
          continue;
        }
        if (type->type != fileType::kRegular && type->type != fileType::kDirectory) {
          if (type->type != fileType::kMissing) {  // gone since it was listed
            plan_.skipped.push_back(
                {local, "not a regular file or folder (a device, socket or pipe)", false});
          }
          continue;
        }
        bool is_folder = type->type == fileType::kDirectory;
        std::string drive = joinDrive(f.drive, name);
        std::string refusal = nameRefusal(name);
        // Counted on the full drive path, so a short name can still be refused deep in the tree:
        // 4096 bytes pass, 4097 do not. A refused folder is never put on the stack, hence nothing
        // below it is looked at.
        if (refusal.empty() && drive.size() > kMaxPathBytes) {
          refusal = "its drive path would be longer than 4096 bytes";
        }
        if (!refusal.empty()) {
          if (is_folder) refusal += "; nothing in it was uploaded";
          plan_.skipped.push_back({local, refusal, true});
          continue;
        }
        if (is_folder) {
          below.push_back({local, drive, index});
        } else {
          plan_.files.push_back({local, f.drive, type->size});
          plan_.bytes += type->size;
          // Marks this folder and its ancestors as holding a file. It may stop at the first one
          // already marked, because whoever marked it went on up to the top. With /t/a/x and then
          // /t/b/y, the first file marks a and t, the second marks b and stops at t.
          for (size_t at = index; at != std::string::npos && !all_[at].has_file;
               at = all_[at].parent) {
            all_[at].has_file = true;
          }
        }
      }
      // Pushed in reverse because the stack gives back the last one first: a, b, c go on as c, b,
      // a, so a is walked next, and everything below a before b.
      for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
    }
    plan_.tree_folders = all_.size();
    bool backups = plan_.area == kBackups;
    // Going through all_ in order keeps parents before their subfolders, which folder creation
    // relies on. For backups, a tree /t with a file in a and an empty b gives only /t/b, since t
    // and a hold a file.
    for (const auto& f : all_) {
      if (!backups || !f.has_file) plan_.folders.push_back(f.drive);
    }
  }

 private:
  struct seen {
    std::string drive;
    size_t parent;
    bool has_file;
  };
  uploadPlan& plan_;
  std::vector<seen> all_;
};

}  // namespace

// The first rule broken gives the reason. The length is counted in bytes, not characters: 200
// characters of two bytes each make 400 and are refused.
std::string nameRefusal(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "not a name the drive can hold";
  if (!validUtf8(name)) return "its name is not valid UTF-8 text, which the drive needs";
  if (platform::trimSpace(name).size() != name.size()) {
    return "its name begins or ends with white space, which the drive would remove";
  }
  if (name.size() > kMaxNameBytes) return "its name is longer than the drive's 255 bytes";
  if (name.find('\\') != std::string_view::npos) return "the drive does not allow \"\\\" in names";
  if (name.starts_with(kReservedPrefix)) {
    return "names beginning with \".marrowick-\" belong to the service";
  }
  return "";
}

// Nothing is sent here, so a caller can show or drop the plan freely. Problems with the top fail
// the call, whereas the same problems deeper in the tree only add to the skipped entries.
platform::result<uploadPlan> planUpload(const std::string& local, const std::string& folder,
                                        const std::string& area) {
  uploadPlan plan;
  plan.local = local;
  while (plan.local.size() > 1 && plan.local.back() == '/') plan.local.pop_back();
  plan.folder = folder;
  plan.area = area;
  ASSIGN_OR_RETURN(platform::fileStatus top, platform::statPath(plan.local, true));
  if (top.type == fileType::kMissing) return fail(local + ": no such file or folder");
  if (top.type != fileType::kRegular && top.type != fileType::kDirectory) {
    return fail(local + " is neither a file nor a folder");
  }
  bool is_folder = top.type == fileType::kDirectory;
  std::string name = is_folder ? topFolderName(local) : localName(local);
  if (std::string refusal = nameRefusal(name); !refusal.empty()) {
    return fail(local + ": " + refusal);
  }
  plan.top = joinDrive(folder, name);
  if (plan.top.size() > kMaxPathBytes) {
    return fail(local + ": its drive path would be longer than 4096 bytes");
  }
  // A single file has no folders to make, so folders stays empty and uploadTree goes straight to
  // sending.
  if (!is_folder) {
    plan.single_file = true;
    plan.files.push_back({plan.local, folder, top.size});
    plan.bytes = top.size;
    return plan;
  }
  treeWalk(plan).run(plan.local);
  return plan;
}

// Returns early at a failure that ends the run, without calling finish, so the saved operation IDs
// stay for the next run. Only reaching the end removes them.
uploadOutcome<treeResult> uploadTree(caller& c, const uploadPlan& plan, bool defer_conversion,
                                     uploadJournal& journal, const treeEvents& events,
                                     const sendPolicy& policy) {
  auto stop = [](const platform::error& e, failurePlace place) {
    return tl::unexpected(uploadFailure{e, place});
  };
  runRecord record(journal, plan);
  // Locked before loading: otherwise another run of the same tree could rewrite the record between
  // this run's reading and saving it.
  if (auto held = record.lock(plan); !held) return stop(held.error(), failurePlace::kProfile);
  record.load();
  treeResult out;
  out.skipped = plan.skipped;
  // For entries found during the run. The plan's own were copied in above without an event, since
  // the caller already has them in the plan.
  auto skip = [&](skippedEntry s) {
    if (events.on_skip) events.on_skip(s);
    out.skipped.push_back(std::move(s));
  };
  uploadEvents quiet;
  quiet.on_retry = events.on_wait;

  // Folders first, each under the operation ID the record keeps for it.
  std::vector<std::string> refused;
  auto inRefused = [&](const std::string& path) {
    return std::any_of(refused.begin(), refused.end(),
                       [&](const std::string& r) { return path == r || isBelow(path, r); });
  };
  // All of an empty list counts as true, so the next line tests for an empty list itself. A folder
  // added to the tree since the last run has no ID yet, which makes known false and sends the
  // folder step round again, the old folders under their old IDs.
  bool known = std::all_of(plan.folders.begin(), plan.folders.end(),
                           [&](const std::string& f) { return record.operation_ids.contains(f); });
  if (!plan.folders.empty() && !(record.folders_made && known)) {
    for (const std::string& folder : plan.folders) {
      if (record.operation_ids.contains(folder)) continue;
      auto id = newOperationID();
      if (!id) return stop(id.error(), failurePlace::kProfile);
      record.operation_ids[folder] = std::move(*id);
    }
    record.folders_made = false;
    // The IDs must be on disk before the first request goes out. If the run breaks off after the
    // service made a folder but before its answer came, the next run repeats that request under
    // the same ID.
    if (auto saved = record.save(); !saved) return stop(saved.error(), failurePlace::kProfile);
    std::string top_local = plan.local;
    for (const std::string& folder : plan.folders) {
      // Parents come first in the plan, so a refused parent is already in the list when its
      // subfolders come up, and one entry stands for the whole branch.
      if (inRefused(folder)) continue;
      auto made = retrying(policy, events.on_wait, [&] {
        return applyChange(c, createFolder(folder, plan.area == kBackups ? kBackups : ""),
                           record.operation_ids.at(folder));
      });
      if (made) {
        out.folders++;
        continue;
      }
      if (!concernsOneFolder(made.error())) return stop(made.error(), failurePlace::kService);
      refused.push_back(folder);
      // Maps the drive path back to the local one by cutting off the top's path. With top
      // "/d/docs" and local "/home/docs", the refused "/d/docs/x" leaves "/x" and is reported as
      // "/home/docs/x"; the top itself leaves nothing.
      std::string relative = folder.substr(std::min(folder.size(), plan.top.size()));
      skip({top_local + relative,
            "the service refused the folder: " + made.error().text() +
                "; nothing in it was uploaded",
            true});
    }
    record.folders_made = true;
    if (auto saved = record.save(); !saved) return stop(saved.error(), failurePlace::kProfile);
  }

  int64_t done = 0;
  int64_t resumed = 0;
  for (const plannedFile& f : plan.files) {
    if (inRefused(f.folder)) continue;
    uploadRequest r{f.local, f.folder, plan.area, defer_conversion};
    uploadEvents each = quiet;
    // Progress is for the whole tree, so the bytes of finished files are added. With 300 bytes
    // done and 100 of this file already with the service, 400 is shown. A false answer has no
    // effect here; it is passed on by the next callback.
    each.on_start = [&](int64_t, int64_t already) {
      resumed += already;
      if (events.on_file) events.on_file(f, already);
      if (events.on_progress) (void)events.on_progress(done + already, plan.bytes, resumed);
    };
    each.on_progress = [&](int64_t sent, int64_t) {
      return !events.on_progress || events.on_progress(done + sent, plan.bytes, resumed);
    };
    auto deadline = steadyClock::now() + kQueueWait;
    // At least one millisecond, because a zero backoff would stay zero when doubled and the loop
    // would never slow down.
    auto pause = std::max<std::chrono::milliseconds>(policy.backoff, std::chrono::milliseconds(1));
    uploadOutcome<uploadResult> sent = uploadFile(c, r, &journal, each, policy);
    // Gives up as soon as the next pause would run past the deadline. With a backoff of 1 second
    // the pauses are 1, 2, 4, 8, 16, then 30 seconds each. The deadline belongs to one file, and a
    // queue still full at its end stops the run below, as that text does not concern one file.
    while (!sent && sent.error().error.isRefused() && sent.error().error.text() == kQueueFull &&
           steadyClock::now() + pause < deadline) {
      // Room comes as the service stores earlier uploads on the node; backups ask it to start.
      if (plan.area == kBackups) (void)c.call("backups.commit");
      if (events.on_wait) events.on_wait(sent.error().error);
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kQueuePollLimit);
      sent = uploadFile(c, r, &journal, each, policy);
    }
    fileReport report;
    report.local = f.local;
    report.target = joinDrive(f.folder, localName(f.local));
    report.size = f.size;
    // A local file that cannot be used gets a skipped entry but no fileReport. Its size still
    // counts as done, so the progress can reach the total.
    if (!sent && sent.error().place == failurePlace::kLocalFile) {
      skip({f.local, sent.error().error.text(), true});
      done += f.size;
      continue;
    }
    if (!sent) {
      if (sent.error().place != failurePlace::kService || !concernsOneFile(sent.error().error)) {
        return tl::unexpected(sent.error());
      }
      report.outcome = fileOutcome::kRefused;
      report.state = uploadState::kFailed;
      report.error = sent.error().error.text();
    } else {
      report.upload_id = sent->upload_id;
      report.resumed = sent->resumed;
      report.state = sent->state;
      report.error = sent->error;
      // The order decides: a file finished by an earlier run is kEarlier before anything else is
      // asked, and a failed upload is kRefused even when part of it was resumed.
      report.outcome = sent->earlier                         ? fileOutcome::kEarlier
                       : sent->state == uploadState::kFailed ? fileOutcome::kRefused
                       : sent->resumed > 0                   ? fileOutcome::kResumed
                                                             : fileOutcome::kSent;
      // Only what this run added: a file of 1000 bytes resumed at 400 counts 600, and one finished
      // earlier counts nothing.
      if (!sent->earlier) out.bytes_sent += f.size - sent->resumed;
      out.last_reply = sent->finished;
    }
    if (report.outcome == fileOutcome::kRefused) {
      skip({f.local, "the service refused it: " + report.error, true});
    }
    done += f.size;
    if (events.on_progress) (void)events.on_progress(done, plan.bytes, resumed);
    out.files.push_back(std::move(report));
  }
  record.finish();
  return out;
}

}  // namespace client
