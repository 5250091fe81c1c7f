/*
 * Turns the process arguments into one action and an exit status. The flag table is built first,
 * the arguments are parsed against it, and the parsed values go to a chain of checks that refuses
 * conflicting combinations before any action runs. What remains prints a hostname, reports an
 * unavailable command, or enters start-up, which either serves or performs a one-shot action.
 * Failures travel back as a status and are logged in one place, at the outermost call.
 */
#include "app/command.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "app/start.h"
#include "core/config.h"
#include "core/settings.h"
#include "platform/encoding.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"

namespace app {

using platform::fail;
using platform::result;
using platform::status;

namespace {

// An empty default doubles as "not given" when the action is selected, so an action flag given a
// non-empty default here would count as requested on every run.
platform::flagSet commandLine(std::string program) {
  // Begins with a space because it is appended to help texts that end in a comma.
  const std::string auto_help = std::string(" or auto for this node's ") +
                                std::string(core::kManagedPhotoDomain) + " address";
  platform::flagSet flags(std::move(program));
  flags.defineText("config", "", "private configuration file");
  flags.defineText("configure-node", "", "prepare local Tarnvel transport configuration");
  flags.defineText("configure-photo-upload", "", "configure an HTTPS photo origin," + auto_help);
  flags.defineText("configure-photo-acme", "",
                   "configure automatic HTTPS for a photo origin," + auto_help);
  flags.defineSwitch("agree-acme-terms", false,
                     "accept the ACME certificate authority subscriber agreement");
  flags.defineSwitch("photo-upload-hostname", false,
                     "print this node's managed Photos hostname without changing configuration");
  // With a default that is not empty, this value cannot show whether the operator typed the flag,
  // so the selection below does not test it; the same holds for reset-mode.
  flags.defineText("photo-upload-listen", "0.0.0.0:8443", "dedicated photo TLS listener address");
  flags.defineText("photo-upload-cert", "", "absolute path to the public TLS full chain");
  flags.defineText("photo-upload-key", "", "absolute path to the node-local TLS private key");
  flags.defineSwitch("issue-setup", false,
                     "write a new one-time setup invitation to stdout, then exit");
  flags.defineText("issue-review", "",
                   "issue a reusable invitation for a new isolated demo user; "
                   "review_enrollment must be enabled");
  flags.defineSwitch("inspect-drive-content", false,
                     "report content container counts and version history without reading "
                     "file contents");
  flags.defineText("reset-drive-content", "",
                   "delete all Marrowick Files, Backups, shares and uploads on this exact node "
                   "ID; service must be stopped");
  flags.defineText("reset-mode", "rebuild",
                   "after reset: rebuild existing backups, or empty until each device resumes");
  flags.defineText("record-completed-reset", "",
                   "record a previously completed content.reset event on this exact node, "
                   "without deleting content");
  return flags;
}

// The node's photo host name: its id in lower-case Base32 under the managed domain.
result<std::string> managedPhotoHostname(const std::string& node_id) {
  // The check covers the ID's text, not decoded bytes: exactly 27 characters, each a letter,
  // digit, underscore or hyphen.
  bool valid = node_id.size() == 27;
  for (char c : node_id) {
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  }
  if (!valid) return fail("invalid node ID for photo hostname");
  // The 27 characters are encoded as they stand: 216 bits at five bits a digit need 44 digits,
  // within the 63 characters DNS allows in one label.
  return platform::base32Encode(node_id) + "." + std::string(core::kManagedPhotoDomain);
}

// Only reads the configuration and takes no lock on the state directory, so it can run beside a
// live service. A read error is passed on as it is, while a decoding error becomes one fixed
// message.
status printPhotoHostname(const std::string& config_path) {
  ASSIGN_OR_RETURN(std::string text, platform::readFile(config_path));
  auto cfg = core::decodeConfig(text);
  if (!cfg) return fail("invalid identity configuration");
  ASSIGN_OR_RETURN(std::string host, managedPhotoHostname(cfg->node_id));
  std::printf("%s\n", host.c_str());
  return platform::ok();
}

// Maintenance commands whose machinery this build does not carry yet refuse plainly.
status notAvailable(std::string_view flag) {
  return fail("-" + std::string(flag) + " is not available in this build of the service");
}

// The service and the commands that read the configuration cannot guess where it is.
status requireConfig(const platform::flagValues& f) {
  if (!f.text("config").empty()) return platform::ok();
  return fail(
      "-config is required: give the private configuration file, as in -config "
      "identity.json (-help lists every flag)");
}

// The order of the tests decides which message a mixed command line gets: conflicts are reported
// before unavailability, and a missing -config only for actions that would read it.
status select(const platform::flagValues& f) {
  auto given = [&](std::string_view name) { return !f.text(name).empty(); };
  // Leaves out the three photo actions, whose branches use this value to refuse company and test
  // each other separately.
  bool other_maintenance = given("configure-node") || f.isOn("issue-setup") ||
                           given("issue-review") || f.isOn("inspect-drive-content") ||
                           given("reset-drive-content") || given("record-completed-reset");
  if (f.isOn("photo-upload-hostname")) {
    if (other_maintenance || given("configure-photo-upload") || given("configure-photo-acme")) {
      return fail("print the photo hostname separately from other maintenance operations");
    }
    RETURN_IF_ERROR(requireConfig(f));
    return printPhotoHostname(f.text("config"));
  }
  // Has to precede both branches: with both flags given, the ACME branch would otherwise win and
  // the other flag would be ignored silently.
  if (given("configure-photo-upload") && given("configure-photo-acme")) {
    return fail("choose automatic ACME or existing certificate files for photo HTTPS");
  }
  if (given("configure-photo-acme")) {
    if (other_maintenance) {
      return fail("configure photo uploads separately from other maintenance operations");
    }
    if (given("photo-upload-cert") || given("photo-upload-key")) {
      return fail("automatic photo HTTPS manages its own certificate and key");
    }
    return notAvailable("configure-photo-acme");
  }
  if (given("configure-photo-upload")) {
    if (other_maintenance) {
      return fail("configure photo uploads separately from other maintenance operations");
    }
    if (f.isOn("agree-acme-terms")) {
      return fail("-agree-acme-terms is only used with -configure-photo-acme");
    }
    return notAvailable("configure-photo-upload");
  }
  // If several of these are given, the first in this order names the refusal; none needs -config
  // to get its answer.
  if (given("record-completed-reset")) return notAvailable("record-completed-reset");
  if (f.isOn("inspect-drive-content")) return notAvailable("inspect-drive-content");
  if (given("reset-drive-content")) return notAvailable("reset-drive-content");
  if (given("configure-node")) return notAvailable("configure-node");
  // Start-up looks at the setup switch first and returns from it, so without this test a review
  // name given alongside would be dropped unnoticed.
  if (f.isOn("issue-setup") && given("issue-review")) {
    return fail("choose setup or review enrollment");
  }
  RETURN_IF_ERROR(requireConfig(f));
  // The values fill the options by position, so they must follow the field order of startOptions.
  // With neither invitation requested, this call blocks for as long as the service runs.
  return start({f.text("config"), f.isOn("issue-setup"), f.text("issue-review")});
}

}  // namespace

int run(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  platform::endOnStopRequest();
  platform::tuneHeapForLargeRequests();
  std::vector<std::string> args = platform::programArguments(argc, argv);
  // The name is copied into the flag set before the next line erases it; the fallback covers a
  // process started with no arguments at all.
  platform::flagSet flags = commandLine(args.empty() ? "marrowick-identity" : args[0]);
  if (!args.empty()) args.erase(args.begin());  // the program's own name
  platform::flagParse parsed = flags.parse(args);
  if (parsed.outcome == platform::flagOutcome::kHelpRequested) {
    // Usage goes to standard error even when asked for, which leaves standard output to command
    // results such as the hostname or an invitation.
    std::fputs(flags.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == platform::flagOutcome::kInvalid) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.usage().c_str());
    return 2;
  }
  if (auto done = select(parsed.values); !done) {
    platform::logLine(done.error().text());
    return 1;
  }
  return 0;
}

}  // namespace app
