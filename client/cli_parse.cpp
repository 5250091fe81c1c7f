// The command line's grammar, with CLI11. Only this file includes CLI11, so that the parser's
// templates are compiled once.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <set>

#include <CLI/CLI.hpp>

#include "client/cli.h"
#include "client/drive_changes.h"

namespace client {

namespace {

// Turns the words of the command line into one call of a command function. runCli registers the
// commands with their options, which write into its own local variables; a command's callback then
// stores in `run` a function that will pass those locals on. Before parsing, the first command
// word is checked against the registered names and values that begin with "-" are marked. The
// parse itself only fills in the locals and `run`; the command starts afterwards, with a context
// built from --profile and --json. Help returns the parser's own status, and a command line that
// does not parse returns kExitUsage.
constexpr char kDescription[] =
    "marrowick: a device of a Marrowick household, from the terminal.\n"
    "\n"
    "Exit statuses: 0 done; 1 the service refused (its code is printed); 2 bad command line,\n"
    "invitation or local file (one get cannot write, one put cannot read or name); 3 network,\n"
    "TLS or certificate problem (an interrupted get, put or backup resumes when run again);\n"
    "4 profile problem (missing, not enrolled, damaged, busy); 5 still waiting for approval.";

// Ids are unpadded Base64url and may begin with "-", which the parser would read as an option.
// An argument that begins with "-" but is no option's name is a value: it reaches the parser
// behind this mark, which every option strips again.
constexpr char kValueMark = '\x1f';

// Marks the arguments that look like options but are values (see kValueMark).
std::vector<std::string> markValues(CLI::App& app, std::vector<std::string> args) {
  // The names of every command's options go into one set, since the chosen command is not known
  // yet. An argument spelled like an option of another command therefore stays unmarked, and the
  // parser judges it.
  std::set<std::string> names;
  std::vector<CLI::App*> apps = app.get_subcommands([](CLI::App*) { return true; });
  apps.push_back(&app);
  for (CLI::App* a : apps) {
    for (CLI::Option* o : a->get_options()) {
      for (const std::string& n : o->get_lnames()) names.insert("--" + n);
      for (const std::string& n : o->get_snames()) names.insert("-" + n);
      // CLI11 puts a transform ahead of the checks an option already has, so the checks see the
      // value without its mark: "--timeout -5" arrives as mark plus "-5", is stripped to "-5" and
      // is then refused by the NonNegativeNumber check. A value without the mark passes unchanged.
      // An option added after this loop would keep the mark in its values.
      o->transform([](std::string value) {
        if (!value.empty() && value.front() == kValueMark) value.erase(0, 1);
        return value;
      });
    }
  }
  for (std::string& arg : args) {
    // Left alone are words that do not begin with "-", the lone "-" that enroll takes as standard
    // input, and "--", which ends the options for the parser.
    if (arg.size() < 2 || arg.front() != '-' || arg == "--") continue;
    // Only the part before "=" is looked up: "--label=-x" is found as "--label" and stays whole,
    // while an id start such as "-3fQ" is no option's name and gets the mark. Without "=", find
    // gives npos and substr takes the whole argument.
    if (!names.contains(arg.substr(0, arg.find('=')))) arg.insert(arg.begin(), kValueMark);
  }
  return args;
}

// The value of an option when it was given on the command line.
template <class T>
std::optional<T> given(const CLI::Option* option, const T& value) {
  // The count, not the value, decides: --bio with an empty text gives an empty string, while no
  // --bio gives nullopt, so the command can tell "set to nothing" from "not mentioned".
  if (option->count() == 0) return std::nullopt;
  return value;
}

// The first word of the command line that is neither an option nor an option's value: the
// command's name.
std::optional<std::string> commandWord(const std::vector<std::string>& args) {
  // The word is found before the parser runs, on the unmarked arguments. With {"--profile",
  // "/tmp/p", "ls"} the folder is stepped over and "ls" is returned; without that step "/tmp/p"
  // would be reported as an unknown command.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Of the options that belong to the program and not to a command, --profile is the one that
    // takes a value; --json is a flag. When --profile comes last, the extra step just ends the
    // loop.
    if (arg == "--profile") {
      ++i;
      continue;
    }
    // Also covers "--profile=DIR", where the value is part of the same argument.
    if (arg.starts_with("-")) continue;
    return arg;
  }
  // With options alone, as in "marrowick --help", there is no word to check and the parser
  // decides.
  return std::nullopt;
}

}  // namespace

// MARROWICK_PROFILE is used exactly as given, with nothing appended, and counts as unset when
// empty. Otherwise ".marrowick/default" is placed under HOME, or under USERPROFILE when HOME is
// unset or empty: HOME=/home/u gives "/home/u/.marrowick/default". With neither variable set the
// path is relative to the current folder.
std::string defaultProfileDir() {
  if (const char* dir = std::getenv("MARROWICK_PROFILE"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = std::getenv("USERPROFILE");
  return std::string(home != nullptr ? home : ".") + "/.marrowick/default";
}

int runCli(const std::vector<std::string>& args, cliEnvironment& env) {
  CLI::App app(kDescription, "marrowick");
  // Drive paths start with "/": never read them as Windows-style options ("/docs" as --docs),
  // which CLI11 does by default on Windows. Set before the sub-commands, which copy it.
  app.allow_windows_style_options(false);
  // Exactly one command per run. The commands below rely on this when they share variables for
  // their arguments.
  app.require_subcommand(1);
  // Hands an option the command does not know up to the program, so "ls --json" works like "--json
  // ls". Sub-commands copy this setting when they are created, so it too has to come before them.
  app.fallthrough();
  // An option that is not given leaves its variable untouched, so the initial value here is the
  // default.
  std::string profile_dir = env.default_profile;
  bool json = false;
  app.add_option("--profile", profile_dir,
                 "the device's profile folder (default $MARROWICK_PROFILE or "
                 "~/.marrowick/default)");
  app.add_flag("--json", json, "machine-readable output: one JSON document per line");

  // The command chosen, bound to its arguments once parsing succeeded.
  std::function<int(cliContext&)> run;
  auto command = [&](const char* name, const char* help) { return app.add_subcommand(name, help); };

  // The parser keeps references to the variables it fills, and the stored functions refer to them
  // as well. Argument variables therefore belong in runCli's own scope, where they outlive both
  // app.parse and the final run(ctx); inside a narrower block they would dangle.
  enrollArgs enroll;
  CLI::App* enroll_cmd = command(
      "enroll",
      "join a household with an invitation file (or - for standard input): claim the node with a "
      "setup invitation, join with a member invitation, or add this device with a device "
      "invitation and wait for its approval; without a file, resume a pending enrollment");
  enroll_cmd->add_option("invitation", enroll.invitation_file, "invitation file, or -");
  enroll_cmd
      ->add_option("--platform", enroll.platform, "ios, android, desktop (default) or browser")
      ->check(CLI::IsMember(std::vector<std::string>{"ios", "android", "desktop", "browser"}));
  enroll_cmd->add_option("--label", enroll.label, "this device's name");
  enroll_cmd->add_option("--name", enroll.name, "your display name (setup and member invitations)");
  enroll_cmd->add_flag("--sealed", enroll.sealed, "use the sealed transport for this profile");
  enroll_cmd->add_flag("--no-wait", enroll.no_wait,
                       "return after requesting approval (marrowick status finishes later)");
  enroll_cmd
      ->add_option("--timeout", enroll.timeout_seconds,
                   "seconds to wait for approval (default 600)")
      ->check(CLI::NonNegativeNumber);
  enroll_cmd
      ->add_option("--poll-ms", enroll.poll_milliseconds,
                   "milliseconds between approval checks (default 1000)")
      ->check(CLI::Range(int64_t{10}, int64_t{60000}));
  // Two steps: the outer function is called by the parser once the arguments are read and checked,
  // and only records what to do; the inner one does it, after the context exists.
  enroll_cmd->callback([&] { run = [&](cliContext& c) { return enrollCommand(c, enroll); }; });

  command("status", "show this device, its member and the service; finish a pending enrollment")
      ->callback([&] { run = [](cliContext& c) { return statusCommand(c); }; });

  std::string setting;
  CLI::App* sealed_cmd = command("sealed", "use the sealed transport (on) or not (off)");
  // The match is exact, so sealedCommand receives "on" or "off" and "ON" is a usage error.
  sealed_cmd->add_option("setting", setting, "on or off")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>{"on", "off"}));
  sealed_cmd->callback([&] { run = [&](cliContext& c) { return sealedCommand(c, setting); }; });

  std::string invite_kind, invite_file;
  CLI::App* invite_cmd =
      command("invite", "make an invitation for a new member or for another device of yours");
  invite_cmd->add_option("kind", invite_kind, "member or device")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>{"member", "device"}));
  invite_cmd->add_option("-o,--output", invite_file,
                         "write the invitation to this file (mode 0600) instead of printing it");
  invite_cmd->callback(
      [&] { run = [&](cliContext& c) { return inviteCommand(c, invite_kind, invite_file); }; });

  command("devices", "list your devices and the requests waiting for approval")->callback([&] {
    run = [](cliContext& c) { return devicesCommand(c); };
  });

  // Shared by approve, rename and the device and member commands, which is possible because one
  // command is parsed per run. Positional arguments fill in the order they are added: "rename
  // phone tablet" sets first to "phone" and second to "tablet".
  std::string first, second;
  CLI::App* approve_cmd =
      command("approve", "approve a device request after comparing its verification code");
  approve_cmd
      ->add_option("request", first,
                   "the request: the new device's label, or the request id or its start")
      ->required();
  approve_cmd->add_option("code", second, "the code the new device shows")->required();
  approve_cmd->callback(
      [&] { run = [&](cliContext& c) { return approveCommand(c, first, second); }; });

  CLI::App* rename_cmd = command("rename", "rename a device");
  rename_cmd->add_option("device", first, "the device: its label, or its id or the id's start")
      ->required();
  rename_cmd->add_option("label", second, "its new name")->required();
  rename_cmd->callback(
      [&] { run = [&](cliContext& c) { return renameCommand(c, first, second); }; });

  for (const char* action : {"promote", "revoke", "forget"}) {
    const char* help = std::string_view(action) == "promote" ? "let a device manage your devices"
                       : std::string_view(action) == "revoke"
                           ? "revoke a device: it is refused from now on"
                           : "remove a revoked or expired device from the list";
    CLI::App* sub = command(action, help);
    sub->add_option("device", first, "the device: its label, or its id or the id's start")
        ->required();
    // `action` is captured by value because the loop variable is gone by the time the parser calls
    // this. The pointer itself stays valid, as it points to a string literal.
    sub->callback([&, action] {
      run = [&, action](cliContext& c) { return deviceCommand(c, action, first); };
    });
  }

  command("members", "list the household's members (administrators)")->callback([&] {
    run = [](cliContext& c) { return membersCommand(c); };
  });
  for (const char* action : {"promote-member", "suspend", "forget-member"}) {
    std::string_view name = action;
    // The last text serves whatever action is not named before it, here promote-member. A new
    // action in the list needs a case of its own, or it shows that help; the device actions above
    // work the same way.
    const char* help = name == "suspend"         ? "suspend a member: all their devices are refused"
                       : name == "forget-member" ? "remove a member whose joining never completed"
                                                 : "make a member an administrator";
    CLI::App* sub = command(action, help);
    sub->add_option("member", first, "the member: their name, or their id or the id's start")
        ->required();
    sub->callback([&, action] {
      run = [&, action](cliContext& c) { return memberCommand(c, action, first); };
    });
  }

  std::string name, bio;
  CLI::App* profile_cmd = command("profile", "show your profile, or change its name and bio");
  // The option pointers are kept so that given() can ask whether each was typed. The app owns the
  // options, and it lives until runCli returns, after the command has run.
  CLI::Option* name_opt = profile_cmd->add_option("--name", name, "your display name");
  CLI::Option* bio_opt =
      profile_cmd->add_option("--bio", bio, "a few words about you (at most 2000 bytes)");
  profile_cmd->callback([&] {
    run = [&](cliContext& c) {
      return profileCommand(c, given(name_opt, name), given(bio_opt, bio));
    };
  });

  uint64_t limit = 0;
  CLI::App* storage_cmd =
      command("storage", "show the node's storage limit and use, or change the limit");
  // Zero is refused by the check, so the initial 0 never passes for a limit. Without the option
  // storageCommand gets nullopt; with "--set-limit 500" it gets 500, still in units of 10^9 bytes.
  CLI::Option* limit_opt =
      storage_cmd->add_option("--set-limit", limit, "the new limit in GB (10^9 bytes)")
          ->check(CLI::PositiveNumber);
  storage_cmd->callback(
      [&] { run = [&](cliContext& c) { return storageCommand(c, given(limit_opt, limit)); }; });

  // Reading the drive.
  lsArgs ls;
  CLI::App* ls_cmd = command("ls", "list a folder of your drive (default the top folder)");
  ls_cmd->add_option("path", ls.path, "the folder, e.g. /Photos or Photos/2024");
  ls_cmd->add_flag("-R,--recursive", ls.recursive, "also list everything below it");
  ls_cmd->add_flag("--totals", ls.totals, "show each folder's size (the files below it)");
  ls_cmd->add_option("--page-size", ls.page_size, "rows asked for per request (1 to 10000)")
      ->check(CLI::Range(1, 10000));
  bool backups = false;
  // One variable serves each command that calls this helper. The drive-changing commands further
  // down have a separate flag, in_backups.
  auto backups_flag = [&](CLI::App* sub) {
    sub->add_flag("--backups", backups, "the backups area instead of your files");
  };
  backups_flag(ls_cmd);
  ls_cmd->callback([&] {
    run = [&](cliContext& c) {
      // The flag writes to the shared `backups`, not to the struct, so it has to be copied over
      // before the call; without this line --backups would not reach lsCommand. get and put do the
      // same.
      ls.backups = backups;
      return lsCommand(c, ls);
    };
  });

  std::string find_text;
  CLI::App* find_cmd = command("find", "find files and folders whose names contain TEXT");
  find_cmd->add_option("text", find_text, "the text to find (letter case is ignored)")->required();
  backups_flag(find_cmd);
  find_cmd->callback(
      [&] { run = [&](cliContext& c) { return findCommand(c, find_text, backups); }; });

  CLI::App* trash_cmd = command("trash", "list what was moved to the trash");
  backups_flag(trash_cmd);
  trash_cmd->callback([&] { run = [&](cliContext& c) { return trashCommand(c, backups); }; });

  std::string drive_path;
  CLI::App* stat_cmd = command("stat", "show a file's or folder's details");
  stat_cmd->add_option("path", drive_path, "the file or folder, e.g. /docs/a.txt")->required();
  backups_flag(stat_cmd);
  stat_cmd->callback(
      [&] { run = [&](cliContext& c) { return statCommand(c, drive_path, backups); }; });

  CLI::App* cat_cmd = command("cat", "write a file's bytes to standard output");
  cat_cmd->add_option("path", drive_path, "the file, e.g. /docs/a.txt")->required();
  backups_flag(cat_cmd);
  cat_cmd->callback(
      [&] { run = [&](cliContext& c) { return catCommand(c, drive_path, backups); }; });

  getArgs get;
  CLI::App* get_cmd =
      command("get", "download a file; an interrupted download continues when run again");
  get_cmd->add_option("path", get.path, "the file, e.g. /Photos/beach.jpg")->required();
  get_cmd->add_option("-o,--output", get.output,
                      "the local file, or a folder to save it in (default: its name, here)");
  get_cmd->add_flag("--force", get.force, "replace the local file when it exists");
  backups_flag(get_cmd);
  get_cmd->callback([&] {
    run = [&](cliContext& c) {
      get.backups = backups;
      return getCommand(c, get);
    };
  });

  // Drive changes. Paths are drive paths ("/docs/a.txt"); --backups works in the backups area.
  driveChange change;
  // Shared by the drive-changing commands. A name or target that was not typed stays empty and is
  // passed on as an empty string, as with mv without --name or restore without --to.
  std::string change_path, change_target, change_name;
  bool in_backups = false, from_backups = false;
  // A function rather than a value, because in_backups is still false while the commands are being
  // registered; it must be read after parsing.
  auto area = [&] { return in_backups ? kBackups : std::string_view(); };
  // Gives a command its --backups flag and its callback. `make` builds the change from the parsed
  // arguments at the end of parsing, and changeCommand sends it later. `make` is captured by value
  // because the parameter ends with this call; a reference to it would dangle when the parser uses
  // the callback.
  auto changing = [&](CLI::App* sub, std::function<driveChange()> make) {
    sub->add_flag("--backups", in_backups, "work in the backups area instead of Files");
    sub->callback([&, make] {
      change = make();
      run = [&](cliContext& c) { return changeCommand(c, change); };
    });
  };
  CLI::App* mkdir_cmd = command("mkdir", "create a folder, with any missing folders above it");
  mkdir_cmd->add_option("path", change_path, "the folder's path, e.g. /Photos/2024")->required();
  changing(mkdir_cmd, [&] { return createFolder(change_path, area()); });
  for (const char* verb : {"mv", "cp"}) {
    bool copy = std::string_view(verb) == "cp";
    CLI::App* sub = command(
        verb, copy ? "copy a file or folder into a folder" : "move a file or folder into a folder");
    sub->add_option("source", change_path, "the file or folder, e.g. /docs/a.txt")->required();
    sub->add_option("folder", change_target, "the folder to put it in, e.g. / or /archive")
        ->required();
    sub->add_option("--name", change_name, "a new name (default: the same name)");
    if (copy) {
      sub->add_flag("--from-backups", from_backups, "copy out of the backups area into Files");
    }
    // `copy` belongs to one turn of the loop, so it is captured by value, while the paths and
    // flags are read through references once they are filled in.
    changing(sub, [&, copy] {
      // Tested first, so --from-backups decides even when --backups is given too; this call takes
      // no area. "cp /docs/a.txt /archive" without flags goes on to copyObject with an empty name
      // and an empty area.
      if (copy && from_backups) return copyBackupToFiles(change_path, change_target, change_name);
      return copy ? copyObject(change_path, change_target, change_name, area())
                  : moveObject(change_path, change_target, change_name, area());
    });
  }
  CLI::App* rm_cmd = command("rm", "move a file or folder to the trash (see restore and purge)");
  rm_cmd->add_option("path", change_path, "the file or folder")->required();
  changing(rm_cmd, [&] { return trashObject(change_path, area()); });
  CLI::App* restore_cmd =
      command("restore", "bring a trash item (/.marrowick-trash/ID) back to its folder");
  restore_cmd->add_option("trash_path", change_path, "the trash item, as rm printed it")
      ->required();
  restore_cmd->add_option("--to", change_target, "another folder to restore it into");
  restore_cmd->add_option("--name", change_name, "another name to restore it under");
  changing(restore_cmd,
           [&] { return restoreObject(change_path, change_target, change_name, area()); });
  CLI::App* purge_cmd = command("purge", "delete a trash item and everything in it for good");
  purge_cmd->add_option("trash_path", change_path, "the trash item, as rm printed it")->required();
  changing(purge_cmd, [&] { return purgeObject(change_path, area()); });
  CLI::App* pin_cmd = command("pin", "add content already on the node to Files as a file");
  pin_cmd->add_option("cid", change_target, "the content identifier")->required();
  pin_cmd->add_option("name", change_name, "the file's name at the top of Files")->required();
  // Does by hand what `changing` does, because pin takes no --backups flag. It still goes through
  // changeCommand, so a repeated pin reuses its remembered operation ID like the other changes.
  pin_cmd->callback([&] {
    change = pinContent(change_target, change_name);
    run = [&](cliContext& c) { return changeCommand(c, change); };
  });

  std::string browser_code;
  CLI::App* pair_cmd =
      command("pair-browser", "sign a web browser in: approve the code it shows (from a phone)");
  pair_cmd->add_option("code", browser_code, "the code's text, as the browser shows it")
      ->required();
  pair_cmd->callback(
      [&] { run = [&](cliContext& c) { return pairBrowserCommand(c, browser_code); }; });

  putArgs put;
  CLI::App* put_cmd =
      command("put", "upload a file or a folder; an interrupted upload continues when run again");
  put_cmd->add_option("file", put.local, "the local file, or a folder with everything in it")
      ->required();
  put_cmd->add_option("folder", put.folder, "the drive folder to put it in (default: /)");
  backups_flag(put_cmd);
  put_cmd->callback([&] {
    run = [&](cliContext& c) {
      put.backups = backups;
      return putCommand(c, put);
    };
  });
  CLI::App* backup_cmd = command(
      "backup",
      "back a folder up into the backups area; an interrupted backup continues when run again");
  backup_cmd->add_option("local", put.local, "the local folder")->required();
  backup_cmd->add_option("folder", put.folder, "the backups folder to put it in (default: /)");
  // Uses the same putArgs as put, but has no --backups flag and leaves put.backups at its default;
  // the choice of area is left to backupCommand.
  backup_cmd->callback([&] { run = [&](cliContext& c) { return backupCommand(c, put); }; });
  bool prune = false;
  CLI::App* uploads_cmd =
      command("uploads", "show this device's uploads: receiving, waiting, stored or failed");
  uploads_cmd->add_flag("--prune", prune,
                        "also forget the uploads the service no longer knows (after showing them)");
  uploads_cmd->callback([&] { run = [&](cliContext& c) { return uploadsCommand(c, prune); }; });

  std::string op;
  std::vector<std::string> values;
  CLI::App* raw_cmd = command("raw", "run any operation: marrowick raw OP key=value...");
  raw_cmd->add_option("op", op, "the operation's name")->required();
  // A vector takes the remaining words, one entry each: "raw OP a=1 b=2" gives {"a=1", "b=2"}. The
  // key=value form is not checked here.
  raw_cmd->add_option("values", values, "key=value pairs");
  raw_cmd->callback([&] { run = [&](cliContext& c) { return rawCommand(c, op, values); }; });

  // A mistyped command: CLI11 alone would only say that a command is required.
  if (auto word = commandWord(args); word) {
    // The names come from the registered commands, so a new command is known here without further
    // work as long as it is added above this point.
    std::vector<std::string> known;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      known.push_back(sub->get_name());
    }
    // "lss" is one edit from "ls", so "ls" is suggested; on a tie the command registered first
    // wins. This returns before the parse, so an unknown command followed by --help gives this
    // message and not the help.
    if (std::find(known.begin(), known.end(), *word) == known.end()) {
      env.err << "marrowick: unknown command \"" << *word << "\"; the nearest command is \""
              << nearestWord(*word, known) << "\" (see marrowick --help)\n";
      return kExitUsage;
    }
  }

  // Has to follow the last add_option and precede the parse: it collects the option names and also
  // installs the transforms that take the marks off again.
  std::vector<std::string> marked = markValues(app, args);
  // CLI11's parse from a vector takes the arguments from the back, so it expects them in reverse
  // order.
  std::vector<std::string> reversed(marked.rbegin(), marked.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // Help requests arrive as exceptions derived from ParseError, so they must be caught before
    // it; otherwise asking for help would be reported as a usage error.
    return app.exit(e, env.out, env.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, env.out, env.err);
  } catch (const CLI::ParseError& e) {
    // Failed checks land here as well as unknown options and missing arguments, so "--poll-ms 5",
    // below its minimum of 10, ends with kExitUsage before a command has started.
    env.err << "marrowick: " << e.what() << " (see marrowick --help)\n";
    return kExitUsage;
  }
  // Each command above sets `run` in its callback. One registered without a callback would leave
  // it empty, and calling an empty std::function throws.
  if (!run) {
    env.err << "marrowick: no command given (see marrowick --help)\n";
    return kExitUsage;
  }
  // Built only now because profile_dir and json have their final values after the parse. The
  // command's result becomes the exit status.
  cliContext ctx(env, profile_dir, json);
  return run(ctx);
}

}  // namespace client
