// "marrowick put": sends a local file into the drive in chunks, with a progress bar on a terminal
// (a line now and then otherwise). An interrupted put (a network failure, the service restarted,
// the command itself killed) continues where the service acknowledged the last chunk when the same
// command runs again.

#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "client/cli.h"
#include "client/cli_drive_args.h"
#include "client/download.h"
#include "client/upload.h"

namespace client {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::error;
using steadyClock = std::chrono::steady_clock;

namespace {

// Checks the local file and the drive folder, then loads the profile, opens a caller and hands the
// transfer to uploadFile. Two callbacks report on it through shared locals: on_start sets the
// clock and the resumed byte count, and on_progress draws from them. The upload is repeated while
// the service says the drive is being upgraded, and the final result is printed as a sentence or
// as JSON.
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(2);
constexpr int kBarWidth = 24;
constexpr auto kUpgradeWait = std::chrono::minutes(3);
constexpr auto kUpgradePoll = std::chrono::seconds(1);
// Compared with the whole refusal text, so it must match the service's wording exactly or the wait
// below never happens.
constexpr std::string_view kDriveMigrating =
    "marrowick.catalog.migrating: this drive is being upgraded; retry shortly";

}  // namespace

int putCommand(cliContext& ctx, const putArgs& a) {
  std::error_code ec;
  // With ec passed in, a missing file or a failed lookup gives false instead of an exception; so
  // does a folder.
  if (!fs::is_regular_file(a.local, ec)) {
    return ctx.fail(failureClass::kUsage, error(a.local + " is not a readable file"));
  }
  auto folder = drivePath(a.folder.empty() ? "/" : a.folder, true);
  if (!folder) return ctx.fail(failureClass::kUsage, folder.error());
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;

  uploadRequest request{a.local, *folder, storageArea(a.backups)};
  bool terminal = ctx.env().err_is_terminal;
  auto started = steadyClock::now();
  steadyClock::time_point shown;
  int64_t resumed = 0;
  bool bar_open = false;
  std::ostream& err = ctx.env().err;
  uploadEvents events;
  events.on_start = [&](int64_t size, int64_t already) {
    // Set before the JSON test and again on every start, so a repeated attempt is timed from its
    // own beginning.
    resumed = already;
    started = steadyClock::now();
    if (ctx.json()) return;
    if (already > 0) {
      err << "Resuming " << a.local << " at " << formatBytes(already) << " of " << formatBytes(size)
          << "\n";
    } else {
      err << "Uploading " << a.local << " (" << formatBytes(size) << ") to " << *folder << "\n";
    }
    err.flush();
  };
  events.on_progress = [&](int64_t done, int64_t total) {
    if (ctx.json()) return true;
    auto now = steadyClock::now();
    // The last update, with done equal to total, is never skipped. On a terminal, one 40 ms after
    // the last drawn is dropped and one after 120 ms is drawn.
    if (done < total && now - shown < (terminal ? kBarInterval : kLineInterval)) return true;
    shown = now;
    progressSample s{done, total, resumed, std::chrono::duration<double>(now - started).count()};
    if (terminal) {
      // Returns to the start of the line and erases what a longer earlier bar left behind it.
      err << "\r" << progressBar(s, kBarWidth) << "\x1b[K";
      bar_open = true;
    } else {
      err << progressLine(s) << "\n";
    }
    err.flush();
    return true;
  };

  // The first drive request of a member from before the catalog waits for its upgrade.
  auto deadline = steadyClock::now() + kUpgradeWait;
  platform::result<uploadResult> done = uploadFile(*c, request, events);
  // The deadline is tested only between attempts, so it never cuts off a running upload.
  while (!done && done.error().isRefused() && done.error().text() == kDriveMigrating &&
         steadyClock::now() < deadline) {
    std::this_thread::sleep_for(kUpgradePoll);
    done = uploadFile(*c, request, events);
  }
  // The bar leaves the cursor on its own line; this ends it before any message.
  if (bar_open) err << "\n";
  if (!done) {
    if (done.error().isRefused()) return ctx.failCall(done.error());
    return ctx.fail(failureClass::kTransport,
                    error(done.error().text() + "; run the same command again to resume"));
  }
  if (ctx.json()) {
    json::value out = done->finished;
    out["local"] = a.local;
    out["size"] = done->size;
    out["resumed_bytes"] = done->resumed;
    ctx.printJson(out);
  } else {
    // Falls back to the requested folder when the answer has no object.
    const json::value* object = done->finished.find("object");
    ctx.say(fmt::format(
        "Uploaded {} to {} ({} bytes{}).", a.local,
        object != nullptr ? textMember(*object, "path") : *folder, done->size,
        done->resumed > 0 ? fmt::format(", {} of them from an earlier run", done->resumed) : ""));
  }
  return kExitOk;
}

}  // namespace client
