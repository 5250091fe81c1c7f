/*
 * Keeps the test faults that are pending and hands them out as requests arrive. A setter arms a
 * fault, under the lower-case method name where it concerns one method. The matching query looks
 * it up and uses it up in one locked step, so two concurrent calls can't both take the last one.
 * Where a fault has a skip count, that is spent first, then the remaining count, and the entry
 * goes away when the latter reaches zero. The condition variable serves only the holding of
 * requests.
 */
#include "devnode/faults.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace devnode {

// Changes only A to Z, whatever the locale; other bytes stay as they are. Setters and queries must
// both build their keys with it, or an armed fault is never found.
std::string lowerMethod(std::string_view method) {
  std::string out(method);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void faultInjector::waitWhileHeld() {
  platform::mutexGuard lock(mu_);
  // Fixed on entry, so wake-ups, or a release followed at once by another hold, don't lengthen the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + kMaxHold;
  while (held_) {
    // A wake-up alone doesn't prove a release, so the loop tests held_ again. Past the deadline
    // the request goes on although held_ is still true.
    if (!released_.waitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) return;
  }
}

std::optional<std::string> faultInjector::beforeCall(std::string_view method) {
  waitWhileHeld();
  std::string name = lowerMethod(method);
  std::chrono::milliseconds delay{0};
  {
    // The lock ends with this block, so the sleep below doesn't stall other calls or the setters.
    // A reset during the sleep doesn't shorten it.
    platform::mutexGuard lock(mu_);
    auto d = delays_.find(name);
    if (d != delays_.end()) delay = d->second;
  }
  // The injected delay itself: the call is meant to be slow.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  platform::mutexGuard lock(mu_);
  // Looked up after the delay, so a failure armed or cleared during the sleep counts. With count 2
  // and skip 1, the first call passes, the second and third fail and the fourth passes.
  auto f = failures_.find(name);
  if (f == failures_.end()) return std::nullopt;
  if (f->second.skip > 0) {
    --f->second.skip;
    return std::nullopt;
  }
  // Copied first, because the erase below destroys the entry that owns the text.
  std::string text = f->second.text;
  if (--f->second.remaining <= 0) failures_.erase(f);
  return text;
}

bool faultInjector::isUnsafe(const std::string& sid) {
  platform::mutexGuard lock(mu_);
  return unsafe_.count(sid) != 0;
}

bool faultInjector::anonymousReads() {
  platform::mutexGuard lock(mu_);
  return anonymous_reads_;
}

void faultInjector::failNext(std::string_view method, int64_t count, std::string text,
                             int64_t skip) {
  platform::mutexGuard lock(mu_);
  if (count <= 0) {
    failures_.erase(lowerMethod(method));
    return;
  }
  // Replaces a pending failure of the same method, counts included, instead of adding to it. A
  // negative skip counts as zero.
  failures_[lowerMethod(method)] = failure{count, std::move(text), std::max<int64_t>(skip, 0)};
}

void faultInjector::alterAnswers(std::string_view method, int64_t count, int64_t skip,
                                 platform::json::value result) {
  platform::mutexGuard lock(mu_);
  if (count <= 0) {
    alterations_.erase(lowerMethod(method));
    return;
  }
  alterations_[lowerMethod(method)] =
      alteration{count, std::max<int64_t>(skip, 0), std::move(result)};
}

std::optional<platform::json::value> faultInjector::answerFor(std::string_view method) {
  platform::mutexGuard lock(mu_);
  auto a = alterations_.find(lowerMethod(method));
  if (a == alterations_.end()) return std::nullopt;
  if (a->second.skip > 0) {
    --a->second.skip;
    return std::nullopt;
  }
  platform::json::value result = a->second.result;
  if (--a->second.remaining <= 0) alterations_.erase(a);
  return result;
}

void faultInjector::failGateway(gatewayFault fault, int64_t count, int64_t skip) {
  platform::mutexGuard lock(mu_);
  if (count <= 0) {
    gateway_.reset();
    return;
  }
  gateway_ = gatewayFaults{count, std::max<int64_t>(skip, 0), std::move(fault)};
}

std::optional<faultInjector::gatewayFault> faultInjector::gatewayFaultFor(int64_t first_byte) {
  platform::mutexGuard lock(mu_);
  // A request that starts before from_byte uses up neither skip nor count. With from_byte 100,
  // skip 1 and count 1, requests at 0 and 100 pass and one at 200 gets the fault.
  if (!gateway_ || first_byte < gateway_->fault.from_byte) return std::nullopt;
  if (gateway_->skip > 0) {
    --gateway_->skip;
    return std::nullopt;
  }
  gatewayFault fault = gateway_->fault;
  if (--gateway_->remaining <= 0) gateway_.reset();
  return fault;
}

void faultInjector::setDelay(std::string_view method, std::chrono::milliseconds delay) {
  platform::mutexGuard lock(mu_);
  if (delay.count() <= 0) {
    delays_.erase(lowerMethod(method));
  } else {
    delays_[lowerMethod(method)] = delay;
  }
}

void faultInjector::setAnonymousReads(bool on) {
  platform::mutexGuard lock(mu_);
  anonymous_reads_ = on;
}

void faultInjector::markUnsafe(const std::vector<std::string>& sids) {
  platform::mutexGuard lock(mu_);
  unsafe_.insert(sids.begin(), sids.end());
}

void faultInjector::hold() {
  platform::mutexGuard lock(mu_);
  held_ = true;
}

void faultInjector::release() {
  platform::mutexGuard lock(mu_);
  held_ = false;
  released_.signalAll();
}

void faultInjector::loseReplyNext(std::string_view method, int64_t count) {
  platform::mutexGuard lock(mu_);
  if (count <= 0) {
    lost_replies_.erase(lowerMethod(method));
    return;
  }
  lost_replies_[lowerMethod(method)] = count;
}

bool faultInjector::takeLostReply(std::string_view method) {
  platform::mutexGuard lock(mu_);
  auto it = lost_replies_.find(lowerMethod(method));
  if (it == lost_replies_.end()) return false;
  if (--it->second <= 0) lost_replies_.erase(it);
  return true;
}

void faultInjector::setScanCap(int64_t count) {
  platform::mutexGuard lock(mu_);
  scan_cap_ = count > 0 ? count : 0;
}

int64_t faultInjector::scanCap() {
  platform::mutexGuard lock(mu_);
  return scan_cap_;
}

void faultInjector::reset() {
  platform::mutexGuard lock(mu_);
  lost_replies_.clear();
  scan_cap_ = 0;
  held_ = false;
  anonymous_reads_ = false;
  failures_.clear();
  delays_.clear();
  unsafe_.clear();
  alterations_.clear();
  gateway_.reset();
  // Waiters sleep until signalled or timed out, so clearing held_ alone would leave them blocked
  // until their deadline.
  released_.signalAll();
}

}  // namespace devnode
