// What every command shares: loading the profile, opening the caller, printing results, and
// turning failures into one line and an exit status.

#include <map>
#include <ostream>

#include "client/cli.h"

namespace client {

namespace json = platform::json;

namespace {

// What to do next, for the refusals a person meets most.
const std::map<std::string, std::string, std::less<>> kHints = {
    {"invalid invitation",
     "the service does not know this invitation or its secret differs; ask for a new one"},
    {"invitation expired", "invitations last 10 minutes; ask for a new one"},
    {"invitation already claimed", "another device used this invitation; ask for a new one"},
    {"node already claimed",
     "this node already has a household; ask an administrator for a member invitation"},
    {"use the mobile app to create a household user",
     "pass --platform ios or --platform android to enroll as a phone"},
    {"display name required", "pass --name with your display name"},
    {"invalid device details", "check --label and --platform"},
    {"generate a new key for this enrollment",
     "this key already belongs to a device; enroll with a new --profile folder"},
    {"binding request expired or verification code differs",
     "compare the code shown on the new device again; requests expire after 10 minutes"},
    {"this device was already approved", "nothing more to do"},
    {"device access revoked or not enrolled",
     "this device was revoked or forgotten, or its member was suspended: ask a household "
     "administrator; a revoked device enrolls again with a new invitation and a new --profile "
     "folder"},
    {"device manager permission required",
     "use a device that manages this member's devices (marrowick promote)"},
    {"household administrator required", "use a device of a household administrator"},
    {"invalid or expired request", "check that this computer's clock is right"},
    {"request already used", "run the command again"},
    {"pair a replacement mobile and device manager first",
     "keep at least one other phone and one device manager active"},
    {"device not found",
     "check the device with marrowick devices; only revoked or expired devices can be "
     "forgotten"},
    {"member not found", "check the member with marrowick members"},
    {"member is not active", "only an active member can be made an administrator"},
    {"manage your account from another administrator",
     "an administrator cannot suspend or promote their own member"},
    {"marrowick.file.not_found",
     "no file has this path; check it with marrowick ls (paths start at the drive's top folder, "
     "e.g. /docs/a.txt; trashed files are read by their trash path, see marrowick trash)"},
    {"marrowick.drive.list_failed", "no folder has this path; check it with marrowick ls"},
    {"marrowick.file.content_changed", "the file changed meanwhile; run the command again"},
    {"catalog_cursor_changed: restart listing",
     "the drive kept changing while it was listed; run the command again"},
    {"marrowick.catalog.migrating: this drive is being upgraded; retry shortly",
     "the node is still upgrading your drive; run the command again in a minute"},
    {"enter a search query", "give the text to find: 1 to 256 bytes, not only spaces"},
    {"invalid page size", "--page-size takes 1 to 10000"},
    {"invalid file path", "name a file by its path in the drive, e.g. /docs/a.txt"},
    {"too many open files",
     "the service has too many downloads open; try again in five minutes"},
    {"folder hierarchy is too deep", "list a folder further down, or without --recursive"},
};

// These words are the "kind" of the JSON error object, so changing one changes what scripts read.
// The switch has no default, which lets a compiler warn when a new class is not handled; the
// return after it only serves values outside the enumeration.
const char* className(failureClass kind) {
  switch (kind) {
    case failureClass::kRefused:
      return "refused";
    case failureClass::kUsage:
      return "usage";
    case failureClass::kTransport:
      return "transport";
    case failureClass::kProfile:
      return "profile";
    case failureClass::kWaiting:
      return "waiting";
  }
  return "";
}

// Must stay in step with className: a new failure class needs a case in both, and one in message.
int statusOf(failureClass kind) {
  switch (kind) {
    case failureClass::kRefused:
      return kExitRefused;
    case failureClass::kUsage:
      return kExitUsage;
    case failureClass::kTransport:
      return kExitTransport;
    case failureClass::kProfile:
      return kExitProfile;
    case failureClass::kWaiting:
      return kExitWaiting;
  }
  return kExitUsage;
}

// The one line a person reads.
std::string message(failureClass kind, const platform::error& e) {
  // For refusals and transport failures this is the raw text from the call, which gets wording
  // around it; for the other classes it is already a complete message and is returned unchanged.
  const std::string& text = e.text();
  switch (kind) {
    case failureClass::kRefused: {
      std::string line = "the service refused: " + text;
      // The hint is found by the whole code, so a code with anything added gets none. "invitation
      // expired" becomes "the service refused: invitation expired (invitations last 10 minutes;
      // ask for a new one)".
      if (auto hint = kHints.find(text); hint != kHints.end()) line += " (" + hint->second + ")";
      return line;
    }
    case failureClass::kTransport:
      // A certificate mismatch is recognised only by the word "pinned" in the error text. If that
      // wording changes where the error is made, the person gets the general network advice
      // instead.
      if (text.find("pinned") != std::string::npos) {
        return "the service's certificate differs from the one the invitation named (" + text +
               "); if the service really has a new certificate, enroll again with a fresh "
               "invitation";
      }
      return "cannot talk to the household service: " + text +
             " (check the network and that the service is running)";
    case failureClass::kUsage:
    case failureClass::kProfile:
    case failureClass::kWaiting:
      return text;
  }
  return text;
}

}  // namespace

// Both forms go to the error stream, so the output stream holds results only. Commands return the
// status given here directly, which keeps the printed class and the exit status in agreement.
int cliContext::fail(failureClass kind, const platform::error& e) {
  if (json_) {
    json::value out;
    out["error"]["kind"] = className(kind);
    out["error"]["message"] = message(kind, e);
    // The message has wording and perhaps a hint around the code, so the bare code is given
    // separately for scripts to compare.
    if (kind == failureClass::kRefused) out["error"]["code"] = e.text();
    // No line end is added here, unlike in the plain branch: encodeLine is relied on to supply it.
    env_.err << json::encodeLine(out);
  } else {
    env_.err << "marrowick: " << message(kind, e) << "\n";
  }
  env_.err.flush();
  return statusOf(kind);
}

int cliContext::failCall(const platform::error& e) {
  // Everything that is not a refusal counts as transport, so errors of local files or of the
  // command line must go to fail with their own class instead.
  if (e.isRefused()) return fail(failureClass::kRefused, e);
  return fail(failureClass::kTransport, e);
}

std::optional<profile> cliContext::loadProfile() {
  auto p = profile::load(profile_dir_);
  if (!p) {
    // The failure is reported here, once. A command that gets nullopt returns kExitProfile and
    // prints nothing more; loadEnrolled passes the nullopt on in the same way.
    fail(failureClass::kProfile, p.error());
    return std::nullopt;
  }
  return std::move(*p);
}

std::optional<profile> cliContext::loadEnrolled() {
  auto p = loadProfile();
  if (!p) return std::nullopt;
  // A profile can load well and still have no usable device. A pending enrollment is finished with
  // "status", while an empty profile needs an invitation, so the two get different next steps.
  if (!p->isEnrolled()) {
    std::string why = p->pending ? "the device in " + profile_dir_ + " is still enrolling; run " +
                                       commandLine("status") + " to finish"
                                 : "no enrolled device in " + profile_dir_ + "; enroll one with " +
                                       commandLine("enroll INVITATION");
    fail(failureClass::kProfile, platform::error(why));
    return std::nullopt;
  }
  return p;
}

std::optional<caller> cliContext::openCaller(const profile& p) {
  // The connector comes from the environment, which is where a test puts its own. A failure to
  // open counts as a profile failure (status 4), not as a transport one.
  auto c = p.openCaller(env_.connect);
  if (!c) {
    fail(failureClass::kProfile, c.error());
    return std::nullopt;
  }
  return std::move(*c);
}

std::string cliContext::commandLine(const std::string& args) const {
  // The folders are compared as texts, so another spelling of the default folder still gets a
  // --profile option, which is longer but names the same place.
  if (profile_dir_ == env_.default_profile) return "marrowick " + args;
  // Quoted for a POSIX shell when the folder holds anything but plain path characters.
  bool plain = !profile_dir_.empty() &&
               profile_dir_.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@") ==
                   std::string::npos;
  std::string dir = profile_dir_;
  if (!plain) {
    // Inside single quotes a POSIX shell expands nothing, so spaces, "$" and "~" reach the program
    // as they are. An empty folder name also comes here and is printed as ''.
    dir = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : profile_dir_) dir += c == '\'' ? std::string("'\\''") : std::string(1, c);
    dir += "'";
  }
  return "marrowick --profile " + dir + " " + args;
}

void cliContext::printJson(const json::value& v) {
  // As in fail, encodeLine ends the line. The flush hands the result over at once, even when the
  // output is a pipe that would otherwise be buffered.
  env_.out << json::encodeLine(v);
  env_.out.flush();
}

void cliContext::say(const std::string& line) {
  env_.out << line << "\n";
  env_.out.flush();
}

std::string textMember(const platform::json::value& v, std::string_view key) {
  const platform::json::value* member = v.find(key);
  // A member of another type is treated like an absent one, so callers need no type check, but
  // they cannot tell either from a text that is really empty.
  return member != nullptr && member->isString() ? member->asString() : "";
}

}  // namespace client
