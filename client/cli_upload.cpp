// "marrowick put", "backup" and "uploads": a local file or folder tree into the drive in chunks,
// with a progress bar on a terminal (a line now and then otherwise). An interrupted run (a network
// failure, the service restarted, the command itself killed) continues where the service
// acknowledged the last chunk when the same command runs again; files an earlier run finished
// are not sent again. "uploads" shows what the device's upload records say and the service knows.

#include <ostream>

#include <fmt/format.h>

#include "client/cli.h"
#include "client/cli_drive_args.h"
#include "client/cli_progress.h"
#include "client/download.h"
#include "client/drive.h"
#include "client/upload_tree.h"

namespace client {

namespace json = platform::json;
using platform::error;

namespace {

// The storage state a service reply names for a recorded state.
std::string storageStateOf(uploadState s) {
  // Only the waiting state has a different name in service replies; the others use stateName as it
  // is.
  return s == uploadState::kWaiting ? "staged" : std::string(stateName(s));
}

// Only adds an "s", so `one` must be a word with a regular plural: 1 gives "1 file", 0 gives "0
// files".
std::string countOf(size_t n, std::string_view one) {
  return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

// One element of the "files" array in reportTree's JSON. The "error" key is absent, not empty,
// when there is nothing to tell.
json::value fileJson(const fileReport& f) {
  json::value out;
  out["local"] = f.local;
  out["path"] = f.target;
  out["size"] = f.size;
  out["resumed_bytes"] = f.resumed;
  out["earlier"] = f.outcome == fileOutcome::kEarlier;
  out["state"] = std::string(stateName(f.state));
  out["upload_id"] = f.upload_id;
  if (!f.error.empty()) out["error"] = f.error;
  return out;
}

// How a finished run ends: 1 when the service refused something, 2 when a local file or folder
// could not be taken, else 0.
int exitOf(const treeResult& r) {
  // A refusal outranks a local problem: one refused file and one unreadable folder together give
  // kExitRefused. Entries skipped without `problem` leave the exit code at kExitOk.
  bool refused = false, problem = false;
  for (const auto& f : r.files) refused = refused || f.outcome == fileOutcome::kRefused;
  for (const auto& s : r.skipped) problem = problem || s.problem;
  return refused ? kExitRefused : problem ? kExitUsage : kExitOk;
}

// One file's put: the completion reply as it always was.
int reportFile(cliContext& ctx, const uploadPlan& plan, const treeResult& r) {
  // An empty `files` must come with at least one skipped entry, because front() on an empty vector
  // is undefined.
  if (r.files.empty()) {
    // Left out: it could not be read.
    const skippedEntry& s = r.skipped.front();
    return ctx.fail(failureClass::kUsage, error(s.reason));
  }
  const fileReport& f = r.files.front();
  if (f.outcome == fileOutcome::kRefused) {
    return ctx.fail(failureClass::kRefused, error(f.error, platform::errorKind::kRefused));
  }
  if (ctx.json()) {
    // Starts from the service's last reply; the assignments below add to it and overwrite keys of
    // the same name.
    json::value out = r.last_reply;
    // A file finished earlier takes its id, area and state from the report and the plan, so the
    // output does not depend on the reply holding them.
    if (f.outcome == fileOutcome::kEarlier) {
      out["upload_id"] = f.upload_id;
      out["storage_area"] = plan.area;
      out["storage_state"] = storageStateOf(f.state);
    }
    out["local"] = plan.local;
    out["size"] = f.size;
    out["resumed_bytes"] = f.resumed;
    out["earlier"] = f.outcome == fileOutcome::kEarlier;
    ctx.printJson(out);
  } else if (f.outcome == fileOutcome::kEarlier) {
    ctx.say(fmt::format("{} was already uploaded to {} by an earlier run.", plan.local, f.target));
  } else {
    // With 400 of 1000 bytes resumed this ends "(1000 bytes, 400 of them from an earlier run)."
    ctx.say(fmt::format(
        "Uploaded {} to {} ({} bytes{}).", plan.local, f.target, f.size,
        f.resumed > 0 ? fmt::format(", {} of them from an earlier run", f.resumed) : ""));
  }
  return kExitOk;
}

// A tree's put or backup: what went, and everything left out with its reason.
int reportTree(cliContext& ctx, const uploadPlan& plan, const treeResult& r,
               const json::value* commit) {
  if (ctx.json()) {
    json::value out;
    out["local"] = plan.local;
    out["path"] = plan.top;
    out["storage_area"] = plan.area;
    json::array files;
    for (const auto& f : r.files) files.push_back(fileJson(f));
    out["files"] = std::move(files);
    json::array skipped;
    for (const auto& s : r.skipped) {
      json::value e;
      e["local"] = s.local;
      e["reason"] = s.reason;
      e["problem"] = s.problem;
      skipped.push_back(std::move(e));
    }
    out["skipped"] = std::move(skipped);
    out["folders"] = plan.tree_folders;
    out["bytes_sent"] = r.bytes_sent;
    // The key appears only for a backup, since runUpload passes null for a put.
    if (commit != nullptr) out["commit"] = *commit;
    ctx.printJson(out);
    return exitOf(r);
  }
  size_t sent = 0, resumed = 0, earlier = 0, refused = 0;
  int64_t bytes = 0;
  for (const auto& f : r.files) {
    // Refused files count toward neither the bytes nor the file total. Five files with one
    // refused, one earlier and one resumed read "4 files" and "2 sent, 1 continued, 1 finished by
    // an earlier run".
    if (f.outcome == fileOutcome::kRefused) {
      refused++;
      continue;
    }
    // Adds the whole size even for resumed and earlier files, so this total can exceed the
    // `bytes_sent` of the JSON output.
    bytes += f.size;
    (f.outcome == fileOutcome::kEarlier   ? earlier
     : f.outcome == fileOutcome::kResumed ? resumed
                                          : sent)++;
  }
  std::vector<std::string> how;
  if (sent > 0) how.push_back(fmt::format("{} sent", sent));
  if (resumed > 0) how.push_back(fmt::format("{} continued", resumed));
  if (earlier > 0) how.push_back(fmt::format("{} finished by an earlier run", earlier));
  ctx.say(fmt::format("Uploaded {} to {}: {} ({}) in {}{}.", plan.local, plan.top,
                      countOf(r.files.size() - refused, "file"), formatBytes(bytes),
                      countOf(plan.tree_folders, "folder"),
                      how.empty() ? "" : "; " + fmt::format("{}", fmt::join(how, ", "))));
  if (!r.skipped.empty()) {
    ctx.say(fmt::format("Left out {}:", r.skipped.size()));
    for (const auto& s : r.skipped) ctx.say("  " + s.local + ": " + s.reason);
  }
  if (commit != nullptr) {
    // A count that is missing or not an integer reads as 0, which leads to the "Nothing ... waits"
    // sentence below.
    auto count = [&](std::string_view key) {
      const json::value* v = commit->find(key);
      return v != nullptr ? v->toInt64().value_or(0) : 0;
    };
    int64_t files = count("queued_files");
    int64_t queued = count("queued_bytes");
    ctx.say(files > 0
                ? fmt::format("Queued {} ({}) of this device's backups for the node; the "
                              "service stores them shortly.",
                              countOf(static_cast<size_t>(files), "file"), formatBytes(queued))
                : "Nothing of this device's backups waits for the node.");
  }
  return exitOf(r);
}

// Uploads `a.local` into `area`; a backup leaves the conversion to the service and asks it to
// start.
int runUpload(cliContext& ctx, const putArgs& a, const std::string& area, bool backup) {
  // An empty folder argument means the drive's root. The folder and the local plan are checked
  // before the profile is loaded, so a mistyped argument fails without contacting the service.
  auto folder = drivePath(a.folder.empty() ? "/" : a.folder, true);
  if (!folder) return ctx.fail(failureClass::kUsage, folder.error());
  auto plan = planUpload(a.local, *folder, area);
  if (!plan) return ctx.fail(failureClass::kUsage, plan.error());
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  // Opening the area first puts the wait for a drive upgrade here, before any file is sent. The
  // later calls are not wrapped in afterUpgrade.
  if (auto opened = afterUpgrade(ctx, [&] { return driveOpen(*c, area); }); !opened) {
    return ctx.failCall(opened.error());
  }

  // uploadsCommand opens its journal on the same profile folder, which is how it can list what
  // this run records.
  uploadJournal journal(p->path(kUploadsFolder));
  progressView view(ctx);
  // The callbacks below capture this counter, the view and the plan by reference, so all of them
  // must outlive the uploadTree call.
  size_t file_number = 0;
  treeEvents events;
  events.on_file = [&](const plannedFile& f, int64_t resumed) {
    // Counted before the early return because the suffix of a tree's bar needs it. A tree then
    // keeps one clock for the whole run, started when the view was built, while a single file
    // restarts it here.
    ++file_number;
    if (!plan->single_file) return;
    view.start();
    view.line(resumed > 0
                  ? "Resuming " + f.local + " at " + formatBytes(resumed) + " of " +
                        formatBytes(f.size)
                  : "Uploading " + f.local + " (" + formatBytes(f.size) + ") to " + f.folder);
  };
  // Keeps the latest resumed count for the final draw, which happens outside the callback.
  int64_t resumed = 0;
  // Evaluated at every update, so it shows the current number, such as "  file 3 of 12".
  auto suffix = [&] {
    return plan->single_file ? "" : fmt::format("  file {} of {}", file_number, plan->files.size());
  };
  events.on_progress = [&](int64_t done, int64_t total, int64_t already) {
    resumed = already;
    view.update(done, total, resumed, suffix());
    return true;
  };
  events.on_skip = [&](const skippedEntry& s) {
    // For a single file reportFile gives the reason as the command's failure, so a line here would
    // say it twice.
    if (!plan->single_file) view.line("marrowick: left out " + s.local + ": " + s.reason);
  };
  events.on_wait = [&](const error& e) { view.line("marrowick: " + e.text() + "; trying again"); };
  if (!plan->single_file) {
    view.line(fmt::format("Uploading {} to {}: {} ({}) in {}", plan->local, plan->top,
                          countOf(plan->files.size(), "file"), formatBytes(plan->bytes),
                          countOf(plan->tree_folders, "folder")));
  }
  auto done = uploadTree(*c, *plan, backup, journal, events);
  // `final` bypasses the interval; otherwise the display could stop short of 100% when the last
  // update came too soon after a draw.
  if (done) view.update(plan->bytes, plan->bytes, resumed, suffix(), true);
  // Runs on success and failure alike, so that the report or error message does not land on the
  // bar's row.
  view.endBar();
  if (!done) {
    const uploadFailure& f = done.error();
    // The place of the failure is checked before its kind: profile and local file errors keep
    // their own exit class. Whatever is left and not a refusal counts as transport, and only that
    // gets the hint to run again.
    if (f.place == failurePlace::kProfile) return ctx.fail(failureClass::kProfile, f.error);
    if (f.place == failurePlace::kLocalFile) return ctx.fail(failureClass::kUsage, f.error);
    if (f.error.isRefused()) return ctx.failCall(f.error);
    return ctx.fail(failureClass::kTransport,
                    error(f.error.text() + "; run the same command again to resume"));
  }
  std::optional<json::value> commit;
  // Asked only after uploadTree succeeded, though single files in its result may still be refused.
  // If this call fails, the command ends without the tree report.
  if (backup) {
    auto asked = c->call("backups.commit");
    if (!asked) return ctx.failCall(asked.error());
    commit = std::move(*asked);
  }
  // A single-file backup still goes through reportTree, because only that prints the commit reply.
  if (plan->single_file && !backup) return reportFile(ctx, *plan, *done);
  return reportTree(ctx, *plan, *done, commit ? &*commit : nullptr);
}

}  // namespace

// Even when `a.backups` selects the backup area, a put passes false and so never asks for the
// commit.
int putCommand(cliContext& ctx, const putArgs& a) {
  return runUpload(ctx, a, storageArea(a.backups), false);
}

// Always uses the backup area, whatever `a.backups` says.
int backupCommand(cliContext& ctx, const putArgs& a) {
  return runUpload(ctx, a, storageArea(true), true);
}

int uploadsCommand(cliContext& ctx, bool prune) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  uploadJournal journal(p->path(kUploadsFolder));
  // With `prune` some entries may come back marked `forgotten`; they are still listed, so the
  // person sees what was dropped.
  auto checks = checkUploads(*c, journal, prune);
  if (!checks) {
    if (checks.error().isRefused()) return ctx.failCall(checks.error());
    return ctx.fail(failureClass::kTransport, checks.error());
  }
  if (ctx.json()) {
    json::array rows;
    for (const auto& u : *checks) {
      json::value row;
      row["upload_id"] = u.entry.upload_id;
      row["state"] = u.state;
      row["storage_area"] = u.entry.area;
      row["path"] = u.entry.target;
      row["local"] = u.entry.local;
      row["size"] = u.entry.size;
      row["next_offset"] = u.next_offset;
      // The recorded error is shown only while the state is "failed"; text left in an entry in
      // another state stays out of the output.
      if (!u.entry.error.empty() && u.state == "failed") row["error"] = u.entry.error;
      row["forgotten"] = u.forgotten;
      rows.push_back(std::move(row));
    }
    json::value out;
    out["uploads"] = std::move(rows);
    ctx.printJson(out);
    return kExitOk;
  }
  if (checks->empty()) {
    ctx.say("No uploads recorded on this device.");
    return kExitOk;
  }
  bool gone_kept = false;
  for (const auto& u : *checks) {
    // Only a receiving upload has a meaningful offset: 3145728 of 12582912 bytes reads "3.00 MiB
    // of 12.0 MiB". Other states show the size alone.
    std::string amount = u.state == "receiving"
                             ? formatBytes(u.next_offset) + " of " + formatBytes(u.entry.size)
                             : formatBytes(u.entry.size);
    // The widths are minimums: a longer state or amount pushes the rest of the row to the right
    // and is not cut.
    std::string line = fmt::format("{:<10} {:<22} {}:{} from {}", u.state, amount, u.entry.area,
                                   u.entry.target, u.entry.local);
    if (u.state == "failed") line += ": " + u.entry.error;
    if (u.forgotten) line += " (forgotten now)";
    // Set only by gone entries that stay recorded, so the advice below is not given when pruning
    // has just forgotten them all.
    gone_kept = gone_kept || (u.state == "gone" && !u.forgotten);
    ctx.say(line);
  }
  if (gone_kept) {
    ctx.say(
        "Gone uploads were not stored: run the same put or backup again to upload them, or "
        "forget them with " +
        ctx.commandLine("uploads --prune") + ".");
  }
  return kExitOk;
}

}  // namespace client
