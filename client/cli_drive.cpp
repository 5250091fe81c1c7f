// Commands that read the member's drive: ls, find, trash, stat, cat and get.

#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "client/cli.h"
#include "client/cli_drive_args.h"
#include "client/cli_progress.h"
#include "client/download.h"
#include "client/drive.h"
#include "platform/fs.h"

namespace client {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::error;

namespace {

// The pieces cat reads, the service's largest.
constexpr int64_t kCatPiece = 524288;
bool isRefusal(const error& e, std::string_view code) {
  // The kind is checked as well as the text, so a transport error that happens to carry the same
  // words is not taken for the service's answer.
  return e.isRefused() && e.text() == code;
}

// The drive path of an argument, or a reported usage error.
std::optional<std::string> pathArgument(cliContext& ctx, const std::string& typed,
                                        bool allow_root) {
  // ls and stat allow the top folder; cat and get do not, because they need a file.
  auto path = drivePath(typed, allow_root);
  if (!path) {
    (void)ctx.fail(failureClass::kUsage, path.error());
    return std::nullopt;
  }
  return *path;
}

int64_t number(const json::value& v, std::string_view key) {
  const json::value* m = v.find(key);
  // An absent or unusable number becomes 0 here, because the result goes into size arithmetic and
  // formatting.
  return m != nullptr ? m->toInt64().value_or(0) : 0;
}

bool isFolder(const json::value& row) {
  return textMember(row, "kind") == "folder";
}

// "2023-11-14T22:13:20Z" as "2023-11-14 22:13" (UTC, as the service gives it).
std::string shortTime(const std::string& rfc3339) {
  // Sixteen characters reach up to the minutes. Anything shorter, such as the "" of a missing
  // member, is returned as it is; without this test substr(11, 5) would throw on it.
  if (rfc3339.size() < 16) return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 5);
}

// One row of ls, find and stat: "d  1.5 MiB  2023-11-14 22:13  NAME".
std::string row(const json::value& object, const std::string& name) {
  bool folder = isFolder(object);
  // "-" stays for a folder listed without totals, so that an unknown size does not look like an
  // empty folder.
  std::string size = "-";
  if (!folder) {
    size = formatBytes(number(object, "plaintext_size"));
  } else if (object.find("tree_size") != nullptr) {
    size = formatBytes(number(object, "tree_size"));
  }
  // A folder with totals shows the time that belongs to its whole tree; files, and folders without
  // that member, show their own.
  std::string modified =
      textMember(object, folder && object.find("tree_modified_at") != nullptr ? "tree_modified_at"
                                                                              : "modified_at");
  // The time column is 16 wide, the length of "2023-11-14 22:13", so names line up even when a row
  // has no time.
  return fmt::format("{}  {:>9}  {:<16}  {}{}", folder ? "d" : "-", size, shortTime(modified), name,
                     folder ? "/" : "");
}

// The name of a listed row relative to the listed folder `root`.
std::string relativeName(const json::value& object, const std::string& root) {
  std::string path = textMember(object, "path");
  // The prefix ends in a slash so that only whole path parts match: under "/docs", "/docs/a/b.txt"
  // becomes "a/b.txt", while "/docs2/x" would be left whole. The top folder already is a slash and
  // gets no second one.
  std::string prefix = root == "/" ? "/" : root + "/";
  if (path.starts_with(prefix)) return path.substr(prefix.size());
  return path;
}

// Opens the enrolled device's caller; reports failures.
std::optional<caller> openDevice(cliContext& ctx) {
  auto p = ctx.loadEnrolled();
  if (!p) return std::nullopt;
  // The profile ends with this function; the caller can outlive it because it holds its key and
  // service by value. Whichever step fails has reported it, so commands just return kExitProfile.
  return ctx.openCaller(*p);
}

// The folder row of `path` from its parent's listing (folders carry no file information), with
// its totals; nullopt when no folder has that path.
platform::result<std::optional<json::value>> folderRow(cliContext& ctx, caller& c,
                                                       const std::string& path,
                                                       const std::string& area) {
  // Must not be called with "/", which is in no parent's listing; statCommand and failFileCall
  // both deal with it beforehand. For "/docs/a" the folders of "/docs" are listed and searched for
  // the full path.
  auto [parent, name] = splitDrivePath(path);
  listQuery q;
  q.path = parent;
  q.area = area;
  q.folders_only = true;
  q.folder_totals = true;
  // The whole listing is what gets repeated: an upgrade refusal on a later page starts again at
  // the first page, so rows from before and after the upgrade are not mixed.
  auto rows = afterUpgrade(ctx, [&] {
    return collectPages([&](const std::string& cursor) { return driveList(c, q, cursor); });
  });
  if (!rows) {
    // The parent itself does not exist, so neither does the folder: that is an answer, not an
    // error. Other failures go up to the caller.
    if (isRefusal(rows.error(), "marrowick.drive.list_failed")) {
      return std::optional<json::value>();
    }
    return tl::unexpected(rows.error());
  }
  for (const json::value& object : rows->objects) {
    if (textMember(object, "path") == path) return std::optional<json::value>(object);
  }
  return std::optional<json::value>();
}

// Reports a refusal of a file operation on `path`; a path that names a folder is told so.
int failFileCall(cliContext& ctx, caller& c, const std::string& path, const std::string& area,
                 const error& e) {
  // The extra listing is made only where it can explain the refusal: for a file not found, and not
  // for the top folder or a trash path.
  if (isRefusal(e, kFileNotFound) && path != "/" && !path.starts_with(kTrashPrefix)) {
    auto folder = folderRow(ctx, c, path, area);
    // The first test is for a call that worked, the second for a folder that was found. If either
    // fails, the original error is reported, not that of this lookup.
    if (folder && *folder) {
      return ctx.fail(failureClass::kUsage,
                      error(path + " is a folder; list it with " + ctx.commandLine("ls " + path)));
    }
  }
  return ctx.failCall(e);
}

}  // namespace

int lsCommand(cliContext& ctx, const lsArgs& a) {
  auto path = pathArgument(ctx, a.path, true);
  if (!path) return kExitUsage;
  auto c = openDevice(ctx);
  if (!c) return kExitProfile;
  listQuery q;
  q.path = *path;
  q.area = storageArea(a.backups);
  q.recursive = a.recursive;
  q.folder_totals = a.totals;
  q.limit = a.page_size;
  auto rows = afterUpgrade(ctx, [&] {
    return collectPages([&](const std::string& cursor) { return driveList(*c, q, cursor); });
  });
  // The refusal may only mean that the path names a file, so the file is asked for before giving
  // up. The top folder cannot be a file and skips this.
  if (!rows && isRefusal(rows.error(), "marrowick.drive.list_failed") && *path != "/") {
    // A file is shown as ls shows one file: its own row.
    auto info = fileInfo(*c, *path, q.area);
    if (info) {
      if (ctx.json()) {
        json::value out;
        out["path"] = *path;
        out["storage_area"] = q.area;
        // An array of one, so that scripts read "objects" in the same way as for a folder.
        out["objects"] = json::array{*info};
        ctx.printJson(out);
      } else {
        ctx.say(row(*info, textMember(*info, "path")));
      }
      return kExitOk;
    }
    // The listing's refusal is reported, not the file lookup's, with exactly the text that kHints
    // in cli_context.cpp has advice for.
    return ctx.fail(failureClass::kRefused,
                    error("marrowick.drive.list_failed", platform::errorKind::kRefused));
  }
  if (!rows) return ctx.failCall(rows.error());
  if (ctx.json()) {
    json::value out;
    out["path"] = *path;
    out["storage_area"] = q.area;
    out["recursive"] = a.recursive;
    out["catalog_revision"] = rows->catalog_revision;
    out["pages"] = rows->pages;
    // Moved, not copied, since a recursive listing can be long; nothing after this may read the
    // rows.
    out["objects"] = std::move(rows->objects);
    ctx.printJson(out);
    return kExitOk;
  }
  for (const json::value& object : rows->objects) ctx.say(row(object, relativeName(object, *path)));
  return kExitOk;
}

int findCommand(cliContext& ctx, const std::string& text, bool backups) {
  auto c = openDevice(ctx);
  if (!c) return kExitProfile;
  std::string area = storageArea(backups);
  auto rows = afterUpgrade(ctx, [&] {
    return collectPages(
        [&](const std::string& cursor) { return driveSearch(*c, text, area, 0, cursor); });
  });
  if (!rows) return ctx.failCall(rows.error());
  if (ctx.json()) {
    json::value out;
    out["query"] = text;
    out["storage_area"] = area;
    out["catalog_revision"] = rows->catalog_revision;
    out["objects"] = std::move(rows->objects);
    ctx.printJson(out);
    return kExitOk;
  }
  // Matches can lie in different folders, so the full path is shown instead of a relative name.
  for (const json::value& object : rows->objects) ctx.say(row(object, textMember(object, "path")));
  // Finding nothing is still a success. The notice goes to the error stream, so a pipe reading the
  // output just sees no lines.
  if (rows->objects.empty()) ctx.env().err << "marrowick: no names contain \"" << text << "\"\n";
  return kExitOk;
}

int trashCommand(cliContext& ctx, bool backups) {
  auto c = openDevice(ctx);
  if (!c) return kExitProfile;
  std::string area = storageArea(backups);
  auto rows = afterUpgrade(ctx, [&] {
    return collectPages([&](const std::string& cursor) { return trashList(*c, area, cursor); });
  });
  if (!rows) return ctx.failCall(rows.error());
  if (ctx.json()) {
    json::value out;
    out["storage_area"] = area;
    out["catalog_revision"] = rows->catalog_revision;
    out["objects"] = std::move(rows->objects);
    ctx.printJson(out);
    return kExitOk;
  }
  for (const json::value& object : rows->objects) {
    // The trash path takes the place of the name because it is what cat needs to read the file;
    // where the file used to be follows it.
    ctx.say(row(object, textMember(object, "trash_path")) + "  (was " +
            textMember(object, "original_path") + ")");
  }
  if (!rows->objects.empty()) {
    ctx.say("Read a trashed file by its trash path, e.g. " +
            ctx.commandLine("cat " + textMember(rows->objects.front(), "trash_path")));
  }
  return kExitOk;
}

int statCommand(cliContext& ctx, const std::string& typed, bool backups) {
  auto path = pathArgument(ctx, typed, true);
  if (!path) return kExitUsage;
  auto c = openDevice(ctx);
  if (!c) return kExitProfile;
  std::string area = storageArea(backups);
  std::optional<json::value> object;
  // The top folder is neither a file nor a row in any listing, so a row is built for it from the
  // answer to driveOpen.
  if (*path == "/") {
    auto opened = afterUpgrade(ctx, [&] { return driveOpen(*c, area); });
    if (!opened) return ctx.failCall(opened.error());
    json::value root;
    root["path"] = "/";
    root["kind"] = "folder";
    root["storage_area"] = area;
    root["catalog_revision"] = textMember(*opened, "catalog_revision");
    object = std::move(root);
  } else {
    // A file is tried first, so that the common case needs a single call; only a "not found"
    // answer leads to the folder lookup, and other errors end the command.
    auto info = afterUpgrade(ctx, [&] { return fileInfo(*c, *path, area); });
    if (info) {
      object = std::move(*info);
    } else if (!isRefusal(info.error(), kFileNotFound)) {
      return ctx.failCall(info.error());
    } else {
      // Not a file: perhaps a folder.
      auto folder = folderRow(ctx, *c, *path, area);
      if (!folder) return ctx.failCall(folder.error());
      // The folder lookup worked but found nothing, so it has no error of its own to report; the
      // file's "not found" refusal is used.
      if (!*folder) return ctx.failCall(info.error());
      object = std::move(**folder);
    }
  }
  if (ctx.json()) {
    ctx.printJson(*object);
    return kExitOk;
  }
  const json::value& o = *object;
  auto line = [&](const char* label, const std::string& value) {
    // Leaving out empty values lets the same list of lines serve files, folders and trashed files.
    // The top folder, for example, shows only Path, Kind and Area.
    if (!value.empty()) ctx.say(fmt::format("{:<10} {}", label, value));
  };
  line("Path:", textMember(o, "path"));
  if (isFolder(o)) {
    line("Kind:", "folder");
    if (o.find("tree_size") != nullptr) {
      int64_t size = number(o, "tree_size");
      line("Size:", fmt::format("{} ({} bytes in the files below it)", formatBytes(size), size));
    }
  } else {
    line("Kind:", textMember(o, "kind") + " (" + textMember(o, "media_type") + ")");
    int64_t size = number(o, "plaintext_size");
    line("Size:", fmt::format("{} ({} bytes)", formatBytes(size), size));
    line("Content:", textMember(o, "content_id"));
  }
  line("Modified:", textMember(o, "modified_at"));
  line("Created:", textMember(o, "created_at"));
  line("Area:", textMember(o, "storage_area"));
  line("ID:", textMember(o, "logical_id"));
  line("Trashed:", textMember(o, "trash_path"));
  return kExitOk;
}

int catCommand(cliContext& ctx, const std::string& typed, bool backups) {
  auto path = pathArgument(ctx, typed, false);
  if (!path) return kExitUsage;
  auto c = openDevice(ctx);
  if (!c) return kExitProfile;
  std::string area = storageArea(backups);
  // The first piece names the content; the later ones must come from the same, or the output
  // would join two versions of the file.
  std::string content_id;
  // The offset moves by the bytes received, not by kCatPiece, so a short piece is continued where
  // it ended. A file of 600000 bytes takes a piece of 524288 and then one of 75712.
  for (int64_t offset = 0;;) {
    auto piece =
        afterUpgrade(ctx, [&] { return fileRead(*c, *path, area, offset, kCatPiece, content_id); });
    if (!piece) {
      // The bytes before `offset` are already on the output and cannot be taken back, so the
      // message tells how many belong to the old version.
      if (isRefusal(piece.error(), kContentChanged)) {
        return ctx.fail(
            failureClass::kRefused,
            error("the file changed while it was read, after " + std::to_string(offset) +
                      " bytes; run the command again for the new version",
                  platform::errorKind::kRefused));
      }
      return failFileCall(ctx, *c, *path, area, piece.error());
    }
    // Set from the first piece only. Until then it is empty, and every later read passes the same
    // ID.
    if (content_id.empty()) content_id = textMember(piece->view, "content_id");
    ctx.env().out.write(piece->bytes.data(), static_cast<std::streamsize>(piece->bytes.size()));
    offset += static_cast<int64_t>(piece->bytes.size());
    // This test has to come before the one for an empty piece: an empty file sends no bytes
    // either, and ends here because 0 has reached its size.
    if (piece->eof || offset >= piece->size) break;
    // Without bytes the offset would not move and the same read would be repeated without end.
    if (piece->bytes.empty()) {
      return ctx.fail(
          failureClass::kTransport,
          error(fmt::format("the service sent no bytes at {} of {}", offset, piece->size)));
    }
  }
  ctx.env().out.flush();
  // A failed write leaves the stream in a failed state, so one test covers all pieces. It comes
  // after the flush because buffered bytes may fail only then.
  if (!ctx.env().out) {
    return ctx.fail(failureClass::kUsage, error("cannot write the file's bytes to the output"));
  }
  return kExitOk;
}

int getCommand(cliContext& ctx, const getArgs& a) {
  auto path = pathArgument(ctx, a.path, false);
  if (!path) return kExitUsage;
  std::string destination = a.output;
  // A name Windows reads as a device or another file (NUL, "a.txt.", "C:x") would swallow the
  // bytes while the download reports success.
  if (auto usable = platform::checkLocalPath(destination, "-o"); !usable) {
    return ctx.fail(failureClass::kUsage,
                    error(usable.error().text() + "; choose another file with -o FILE"));
  }
  std::error_code ec;
  if (destination.empty() || fs::is_directory(destination, ec)) {
    auto name = localNameFor(*path);
    if (!name) return ctx.fail(failureClass::kUsage, name.error());
    destination = destination.empty() ? *name : (fs::path(destination) / *name).string();
  }
  if (fs::exists(fs::symlink_status(destination, ec))) {
    if (fs::is_directory(destination, ec) || !a.force) {
      return ctx.fail(failureClass::kUsage,
                      error(destination + " already exists; pass --force to replace it, or choose "
                                          "another file with -o FILE"));
    }
  }
  auto c = openDevice(ctx);
  if (!c) return kExitProfile;

  progressView view(ctx);
  int64_t resumed = 0;
  downloadEvents events;
  events.on_start = [&](const json::value& info, const resumePlan& plan) {
    view.start();
    resumed = plan.offset;
    int64_t total = number(info, "plaintext_size");
    if (plan.action == resumeAction::kRestart)
      view.line("marrowick: starting again: " + plan.reason);
    if (plan.action == resumeAction::kResume) {
      view.line("Resuming " + textMember(info, "path") + " at " + formatBytes(plan.offset) +
                " of " + formatBytes(total) + " into " + destination);
    } else {
      view.line("Downloading " + textMember(info, "path") + " (" + formatBytes(total) + ") to " +
                destination);
    }
  };
  events.on_progress = [&](int64_t done, int64_t total) { view.update(done, total, resumed); };
  events.on_retry = [&](const error& e) { view.line("marrowick: " + e.text() + "; trying again"); };
  downloadRequest request{*path, storageArea(a.backups), destination};
  if (auto opened = afterUpgrade(ctx, [&] { return driveOpen(*c, request.area); }); !opened) {
    return ctx.failCall(opened.error());
  }
  auto done = downloadFile(*c, request, events);
  if (!done) {
    view.endBar();
    const downloadFailure& f = done.error();
    if (f.local) return ctx.fail(failureClass::kUsage, f.error);
    if (!f.error.isRefused() && fs::exists(partialPath(destination), ec)) {
      // The bytes so far stay for the next run.
      return ctx.fail(failureClass::kTransport,
                      error(f.error.text() + "; the partial download is kept in " +
                            partialPath(destination) + ": run the same command again to resume"));
    }
    return failFileCall(ctx, *c, *path, request.area, f.error);
  }
  view.update(done->size, done->size, resumed, "", true);
  view.endBar();
  if (ctx.json()) {
    json::value out;
    out["path"] = *path;
    out["storage_area"] = request.area;
    out["destination"] = destination;
    out["size"] = done->size;
    out["content_id"] = done->content_id;
    out["resumed_bytes"] = done->resumed;
    ctx.printJson(out);
  } else {
    ctx.say(fmt::format(
        "Saved {} ({} bytes{}).", destination, done->size,
        done->resumed > 0 ? fmt::format(", {} of them from an earlier run", done->resumed) : ""));
  }
  return kExitOk;
}

}  // namespace client
