#pragma once

// The `marrowick` command line: one sub-command per task a person does with a household device.
// Parsing (CLI11) lives in cli_parse.cpp; each command is a function over parsed arguments, so
// that the commands can run in a test process with their own streams and connector.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "client/profile.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// Exit statuses scripts may rely on.
enum exitStatus : int {
  kExitOk = 0,
  kExitRefused = 1,  // the service refused; its code is printed
  kExitUsage = 2,    // bad command line, unusable input file (an invitation) or a local file
                     // that cannot be written (a download's destination)
  kExitTransport =
      3,  // network, TLS or certificate mismatch, time-out, an answer outside the protocol
  kExitProfile = 4,  // no profile, not enrolled, already enrolled, damaged, unwritable or busy
  kExitWaiting = 5,  // a device request is still waiting for approval
};

// What the commands need from outside. main() fills it from the process; tests use their own.
// Used by one command at a time.
struct cliEnvironment {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  connector connect;
  std::string default_profile;  // used when --profile is not given
  // Whether the error stream is a terminal: progress is then redrawn in place as a bar, otherwise
  // written as plain lines.
  bool err_is_terminal = false;
};

// Runs one command line (without the program name) and gives its exit status.
int runCli(const std::vector<std::string>& args, cliEnvironment& env);

// The default profile folder: $MARROWICK_PROFILE, else ~/.marrowick/default.
std::string defaultProfileDir();

// ----- what the commands share -----------------------------------------------------------------

// The failure classes of the exit statuses.
enum class failureClass { kRefused, kUsage, kTransport, kProfile, kWaiting };

// Options that apply to every command, and the output of one command run.
class cliContext {
 public:
  cliContext(cliEnvironment& env, std::string profile_dir, bool json)
      : env_(env), profile_dir_(std::move(profile_dir)), json_(json) {}

  cliEnvironment& env() { return env_; }
  const std::string& profileDir() const { return profile_dir_; }
  bool json() const { return json_; }

  // Loads the profile (kExitProfile on failure, already reported).
  std::optional<profile> loadProfile();
  // Loads the profile and opens a caller for its enrolled device (reported failures).
  std::optional<profile> loadEnrolled();
  std::optional<caller> openCaller(const profile& p);

  // Reports `e` as one line on the error stream (a JSON object with --json) and gives the exit
  // status of its class. A refusal shows the service's code and, for well-known codes, what to do.
  int fail(failureClass kind, const platform::error& e);
  // The class of an error of a service call: refusal or transport.
  int failCall(const platform::error& e);

  // A command line to print as a next step for this device: "marrowick --profile DIR ARGS", or
  // "marrowick ARGS" when the profile is the default one, so that it works when typed.
  std::string commandLine(const std::string& args) const;

  // Writes `v` as one JSON line on the output stream.
  void printJson(const platform::json::value& v);
  // Writes one line of human output.
  void say(const std::string& line);

 private:
  cliEnvironment& env_;
  const std::string profile_dir_;
  const bool json_;
};

// The text member `key` of an answer, "" when absent or not a text.
std::string textMember(const platform::json::value& v, std::string_view key);

// ----- the commands ----------------------------------------------------------------------------

struct enrollArgs {
  std::string invitation_file;  // "-" for standard input; "" resumes a pending enrollment
  std::string platform;         // "" = desktop
  std::string label;            // "" = a name made from the platform
  std::string name;             // the member's display name, for setup and member invitations
  bool sealed = false;
  bool no_wait = false;
  int64_t timeout_seconds = 600;
  int64_t poll_milliseconds = 1000;
};
int enrollCommand(cliContext& ctx, const enrollArgs& a);
int statusCommand(cliContext& ctx);
int sealedCommand(cliContext& ctx, const std::string& setting);

int inviteCommand(cliContext& ctx, const std::string& kind, const std::string& output_file);
int devicesCommand(cliContext& ctx);
// Devices, device requests and members are named as people name them: by the full id, by the
// label or display name (exactly, else ignoring ASCII letter case), or by a unique prefix of the
// id. A name that fits several is narrowed to those the command can act on; a name that stays
// ambiguous or fits none is a usage error that lists the candidates.
int approveCommand(cliContext& ctx, const std::string& request, const std::string& code);
int renameCommand(cliContext& ctx, const std::string& device, const std::string& label);
// "promote", "revoke" and "forget" of one device.
int deviceCommand(cliContext& ctx, const std::string& action, const std::string& device);
int membersCommand(cliContext& ctx);
// "promote-member", "suspend" and "forget-member" of one member.
int memberCommand(cliContext& ctx, const std::string& action, const std::string& member);

// One thing a command may name: its id, its name, a short description for lists of candidates,
// and whether the command can act on it.
struct namedEntry {
  std::string id;
  std::string name;
  std::string detail;  // e.g. "revoked"
  bool applicable = true;
};
// The id of the entry `word` names (rules above); a whole id (43 characters) that names no entry
// is given back as it is, for the service to answer. `kind` ("device", "member", "request") words
// the error, which lists the candidates.
platform::result<std::string> resolveName(std::string_view kind, const std::string& word,
                                          const std::vector<namedEntry>& entries);
// The command word nearest to `word` (edit distance) among `known`; "" when `known` is empty.
std::string nearestWord(const std::string& word, const std::vector<std::string>& known);

int profileCommand(cliContext& ctx, const std::optional<std::string>& name,
                   const std::optional<std::string>& bio);
int storageCommand(cliContext& ctx, const std::optional<uint64_t>& limit_gb);
// Approves the pairing code a web browser shows (its text form), from a phone that manages the
// member's devices.
int pairBrowserCommand(cliContext& ctx, const std::string& code_text);
int rawCommand(cliContext& ctx, const std::string& op, const std::vector<std::string>& values);

// ----- reading the drive (cli_drive.cpp) -------------------------------------------------------
// Paths are read with drivePath (cli_drive_args.h); `backups` selects the "backups" area. While
// the service upgrades a member's old drive on its first use, the commands wait for it (at most
// three minutes).

struct lsArgs {
  std::string path;  // "" = "/"
  bool recursive = false;
  bool totals = false;  // folders show the size of everything below them
  int page_size = 0;    // 0 = the service's default
  bool backups = false;
};
int lsCommand(cliContext& ctx, const lsArgs& a);
int findCommand(cliContext& ctx, const std::string& text, bool backups);
int trashCommand(cliContext& ctx, bool backups);
int statCommand(cliContext& ctx, const std::string& path, bool backups);
// Writes the file's bytes to the output stream as they are.
int catCommand(cliContext& ctx, const std::string& path, bool backups);

struct getArgs {
  std::string path;
  std::string output;  // "" = the file's name in the current folder; a folder = the name in it
  bool force = false;  // replace an existing destination
  bool backups = false;
};
int getCommand(cliContext& ctx, const getArgs& a);

// mkdir, mv, cp, rm, restore, purge and pin: sends one drive change under an operation ID kept in
// the profile until the service reports the change done, so that the same command run again
// after a lost answer or a failure reuses it and the change is made once.
struct driveChange;
int changeCommand(cliContext& ctx, const driveChange& change);

struct putArgs {
  std::string local;   // the local file or folder
  std::string folder;  // the drive folder; "" = the top folder
  bool backups = false;
};
// Uploads a file, or a folder with everything in it, in chunks; an interrupted put continues when
// run again. Exit status 1 when the service refused a file or folder, 2 when a local one could
// not be read or named as the drive needs (the others are uploaded either way).
int putCommand(cliContext& ctx, const putArgs& a);
// Backs a local folder up into the backups area: uploaded as put does, left for the service to
// take into the drive in the background, which is then asked to start.
int backupCommand(cliContext& ctx, const putArgs& a);
// Shows the uploads this device recorded and what the service says of each now; with `prune`
// also forgets those the service no longer knows.
int uploadsCommand(cliContext& ctx, bool prune);

}  // namespace client
