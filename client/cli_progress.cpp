/*
 * Draws transfer progress on the error stream, limiting how often it does so and writing nothing
 * in JSON mode. Each update compares the clock with the last draw, while a separate start time
 * feeds the rate. An open bar leaves the cursor on its row, so a flag remembers it until a newline
 * ends it.
 */
#include "client/cli_progress.h"

#include <ostream>

#include "client/download.h"

namespace client {

using steadyClock = std::chrono::steady_clock;

namespace {

// How often progress is redrawn on a terminal, and written as a line elsewhere.
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(2);
constexpr int kBarWidth = 24;

}  // namespace

progressView::progressView(cliContext& ctx)
    : ctx_(ctx), terminal_(ctx.env().err_is_terminal), started_(steadyClock::now()) {}

void progressView::start() {
  started_ = steadyClock::now();
  // Forgets the last draw, so a restarted transfer's first update is not held back by it.
  shown_ = steadyClock::time_point();
}

void progressView::update(int64_t done, int64_t total, int64_t resumed, const std::string& suffix,
                          bool final) {
  if (ctx_.json()) return;
  auto now = steadyClock::now();
  if (!final && now - shown_ < (terminal_ ? kBarInterval : kLineInterval)) return;
  shown_ = now;
  progressSample s{done, total, resumed, std::chrono::duration<double>(now - started_).count()};
  std::ostream& err = ctx_.env().err;
  if (terminal_) {
    // The escape sequence erases what a longer earlier bar left behind.
    err << "\r" << progressBar(s, kBarWidth) << suffix << "\x1b[K";
    bar_open_ = true;
  } else {
    err << progressLine(s) << suffix << "\n";
  }
  err.flush();
}

void progressView::line(const std::string& text) {
  if (ctx_.json()) return;
  endBar();
  ctx_.env().err << text << "\n";
  ctx_.env().err.flush();
}

void progressView::endBar() {
  if (!bar_open_) return;
  ctx_.env().err << "\n";
  ctx_.env().err.flush();
  bar_open_ = false;
}

}  // namespace client
