/*
 * Reads the command line of tarnvel-devnode and runs one command from it. runCommandLine picks the
 * flags the command accepts, parseArgs sorts the arguments into positional ones, values and
 * switches, and usageProblem checks them before anything is done. After that, serve runs the
 * daemon in this process, tpki works on key and certificate files, and files and velloc send one
 * JSON request to the daemon already serving the same root. The command functions rely on those
 * checks, so a new command or flag has to be added to each of these steps.
 */
#include "devnode/cli.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "devnode/daemon.h"
#include "devnode/node_root.h"
#include "devnode/tpki.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"

namespace devnode {
namespace {

using platform::json::object;
using platform::json::value;

constexpr char kUsage[] =
    "usage: tarnvel-devnode <command> [arguments]\n"
    "\n"
    "  serve [--root DIR] [--port N] [--web DIR] [--app-version V] [--transport tarnvel]\n"
    "        [--test-control]\n"
    "  tpki genkey -o FILE\n"
    "  tpki gencert -k KEY [-m name=value]... -o FILE\n"
    "  tpki signppt -c CERT [-p N] [-m name=value]... -o FILE\n"
    "  velloc sync --mid APPID [--version V]\n"
    "  files mkdir PATH [--parents] [--flush=BOOL]\n"
    "  files cp SOURCE DEST [--flush=BOOL]\n"
    "  files flush PATH\n"
    "  files rm PATH [--recursive=BOOL] [--flush=BOOL]\n"
    "\n"
    "Every command works on the node root given by --root (default: the current folder).\n"
    "velloc and files ask the daemon serving that root; tpki signppt signs with its node key.\n";

// The values of a flag are kept in the order given, because -m may be repeated and all its pairs
// count. For other flags last is used, so the final one wins.
struct parsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> switches;

  // The fallback is for a flag that was not given at all; one given with an empty value, as in
  // "--web=", returns the empty text.
  std::string last(const std::string& name, std::string fallback = "") const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? fallback : it->second.back();
  }
  bool isOn(const std::string& name) const {
    auto it = switches.find(name);
    return it != switches.end() && it->second;
  }
};

// Starts at index first, past the command words. Which set a name is in decides whether the
// following argument belongs to it, so the sets must be right before parsing; a name in neither is
// an error.
platform::result<parsedArgs> parseArgs(const std::vector<std::string>& args, size_t first,
                                       const std::set<std::string>& value_flags,
                                       const std::set<std::string>& switch_flags) {
  parsedArgs out;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is positional, which is the way to pass a path that begins with a
    // dash.
    if (arg == "--") {
      out.positional.insert(out.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    // A lone "-" is positional too, as it has no name after the dash.
    if (arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    // One dash or two mean the same: "-root" and "--root" both give "root".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_value;
    // Split at the first "=" only, so "-m=name=value" gives the flag m with the value
    // "name=value".
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (value_flags.count(name) != 0) {
      if (!inline_value) {
        if (i + 1 >= args.size()) return platform::error("flag needs an argument: -" + name);
        // Takes the next argument whatever it looks like, even with a leading dash, and moves i on
        // so that it is not read again as a flag.
        inline_value = args[++i];
      }
      out.values[name].push_back(*inline_value);
    } else if (switch_flags.count(name) != 0) {
      // A switch never takes the next argument. "--recursive=false" turns it off, while
      // "--recursive false" turns it on and leaves "false" as a positional argument, which files
      // rm then refuses as a second path.
      if (inline_value && *inline_value != "true" && *inline_value != "false") {
        return platform::error("invalid boolean value \"" + *inline_value + "\" for -" + name);
      }
      out.switches[name] = !inline_value || *inline_value == "true";
    } else {
      return platform::error("flag provided but not defined: -" + name);
    }
  }
  return out;
}

// Cuts each pair at its first "=", so "a=b=c" gives a the value "b=c". An empty value is accepted,
// an empty name is not, and a name given twice keeps its later value. Without any -m the map is
// empty, which is no error.
platform::result<std::map<std::string, std::string>> metaPairs(const parsedArgs& a) {
  std::map<std::string, std::string> meta;
  auto it = a.values.find("m");
  if (it == a.values.end()) return meta;
  for (const auto& pair : it->second) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return platform::error("-m needs name=value: " + pair);
    meta[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return meta;
}

// Treats a flag with an empty value like a missing one.
platform::result<std::string> required(const parsedArgs& a, const std::string& name) {
  std::string v = a.last(name);
  if (v.empty()) return platform::error("missing -" + name);
  return v;
}

// What is wrong with the arguments of a known command, or nullopt when they are complete: a
// local path Windows would read as another file, a missing path or required flag, a malformed
// -m pair, port or transport. Checked before the command runs, so that bad usage is told apart
// from a failing command.
std::optional<std::string> usageProblem(const std::string& command, const std::string& sub,
                                        const parsedArgs& a) {
  // Files named on the command line (the node root, the web folder, the tpki files) must name on
  // Windows the file they name here.
  for (const char* name : {"root", "web", "o", "k", "c"}) {
    if (std::string v = a.last(name); !v.empty()) {
      if (auto usable = platform::checkLocalPath(v, "-" + std::string(name)); !usable) {
        return usable.error().text();
      }
    }
  }
  if (command == "files") {
    // files reads its paths by index without checking again, so the count settled here must match
    // what each subcommand uses there.
    size_t want = sub == "cp" ? 2 : 1;
    if (a.positional.size() != want) {
      return "files " + sub + " takes " + std::to_string(want) + (want == 1 ? " path" : " paths");
    }
    return std::nullopt;
  }
  if (!a.positional.empty()) return "unexpected argument: " + a.positional[0];
  std::vector<std::string> needed;
  if (command == "tpki") {
    needed.push_back("o");
    if (sub == "gencert") needed.push_back("k");
    if (sub == "signppt") needed.push_back("c");
    // Parsed here only to find a malformed pair while it still counts as bad usage; tpki parses
    // the pairs again for their content.
    if (auto meta = metaPairs(a); !meta) return meta.error().text();
  } else if (command == "velloc") {
    needed.push_back("mid");
  } else if (command == "serve") {
    std::string transport = a.last("transport");
    if (!transport.empty() && transport != "tarnvel") return "unknown transport: " + transport;
    // Asks whether the flag was given rather than whether it has a value, so "--port=" is refused
    // instead of falling back to the default.
    if (a.values.count("port") != 0) {
      std::string text = a.last("port");
      // The limit of five digits comes before std::stoi, which would throw on a number too large
      // for an int. "70000" passes this test and is refused by the range test after it; "100000"
      // is refused already here.
      bool digits = !text.empty() && text.size() <= 5 &&
                    text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(text) > 65535) return "invalid port: " + text;
    }
  }
  for (const std::string& name : needed) {
    if (a.last(name).empty()) return "missing -" + name;
  }
  return std::nullopt;
}

// The daemon may have been started from another folder, so the root is made absolute before use.
// Normalising works on the text alone: from /w, "a/../b" becomes "/w/b". If the current folder
// cannot be determined, the path is used as given.
std::string rootOf(const parsedArgs& a) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(a.last("root", "."), ec);
  return ec ? a.last("root", ".") : abs.lexically_normal().string();
}

// One operation of the daemon's admin route for the node root `root`.
platform::result<value> adminCall(const std::string& root, object request) {
  nodePaths paths(root);
  // The port and the token both come from the node root, so the command reaches the daemon of that
  // root and needs no address from the user.
  ASSIGN_OR_RETURN(int port, readServicePort(paths));
  auto token = readAdminToken(paths);
  if (!token) return platform::error("no tarnvel-devnode has served " + root + " yet");
  platform::http::clientOptions options;
  options.timeout = std::chrono::seconds(60);
  auto client = platform::http::newClient(options);
  platform::http::headerMap headers;
  headers.set("Content-Type", "application/json");
  headers.set("X-Devnode-Admin-Token", *token);
  ASSIGN_OR_RETURN(
      auto response,
      client->send("POST", "http://127.0.0.1:" + std::to_string(port) + "/devnode/admin", headers,
                   platform::json::encodeCompact(value(std::move(request)))));
  auto doc = platform::json::parse(response.body);
  // The status is looked at before the parse result, so an error answer that is not JSON is still
  // reported with its status number. An error text sent by the daemon is preferred when there is
  // one.
  if (response.status != 200) {
    const value* e = doc ? doc->find("error") : nullptr;
    return platform::error(e != nullptr && e->isString()
                               ? e->asString()
                               : "tarnvel-devnode answered " + std::to_string(response.status));
  }
  if (!doc) return platform::error("tarnvel-devnode sent an unreadable answer");
  return *doc;
}

// Blocks until the daemon ends, and the result of that wait is the result of the command. Options
// not given keep the defaults of daemonOptions.
platform::status serve(const parsedArgs& a) {
  daemonOptions options;
  options.root = rootOf(a);
  options.web_dir = a.last("web");
  options.app_version = a.last("app-version", options.app_version);
  options.test_control = a.isOn("test-control");
  options.transport_mode = a.last("transport") == "tarnvel";
  // usageProblem checked the port's digits and range.
  if (!a.last("port").empty()) options.port = std::stoi(a.last("port"));
  // The root must exist before the daemon starts in it; mode 0700 keeps a newly made one to its
  // owner.
  RETURN_IF_ERROR(platform::makeDirectories(options.root, 0700));
  ASSIGN_OR_RETURN(auto d, daemon::start(options));
  // Prints the port the daemon reports, not the one asked for. The flush matters when stdout is a
  // pipe: the line would otherwise sit in the buffer while wait blocks, and a program waiting for
  // it would not see it.
  std::printf("tarnvel-devnode listening on 127.0.0.1:%u\n", static_cast<unsigned>(d->port()));
  std::fflush(stdout);
  return d->wait();
}

platform::status tpki(const std::string& sub, const parsedArgs& a) {
  ASSIGN_OR_RETURN(std::string out, required(a, "o"));
  // Returns before the pairs are looked at, since a new key takes nothing but the output file.
  if (sub == "genkey") return tpkiGenerateKey(out);
  ASSIGN_OR_RETURN(auto meta, metaPairs(a));
  if (sub == "gencert") {
    ASSIGN_OR_RETURN(std::string key, required(a, "k"));
    return tpkiMakeCertificate(key, meta, out);
  }
  // Only signppt is left here, because runCommandLine lets no other subcommand through. It is also
  // the only one that needs the node root, for the key that signs.
  ASSIGN_OR_RETURN(std::string cert, required(a, "c"));
  return tpkiSignToken(nodePaths(rootOf(a)).nodeKey(), cert, a.last("p", "1"), meta, out);
}

// Translates the subcommand into one request for the daemon, which does the work. The paths are
// sent as typed and, unlike the root, are not made absolute, since they are not resolved against
// this process's folder.
platform::status files(const std::string& sub, const parsedArgs& a) {
  const auto& p = a.positional;  // as many as usageProblem checked
  object request;
  if (sub == "mkdir") {
    request["op"] = "files.mkdir";
    request["path"] = p[0];
    request["parents"] = a.isOn("parents");
  } else if (sub == "cp") {
    request["op"] = "files.cp";
    request["from"] = p[0];
    request["to"] = p[1];
  } else if (sub == "flush") {
    request["op"] = "files.flush";
    request["path"] = p[0];
  } else {
    request["op"] = "files.rm";
    request["path"] = p[0];
    request["recursive"] = a.isOn("recursive");
  }
  ASSIGN_OR_RETURN(value answer, adminCall(rootOf(a), std::move(request)));
  // An identifier is printed on a line of its own when the answer carries one; otherwise the
  // command succeeds without output.
  const value* cid = answer.find("cid");
  if (cid != nullptr && cid->isString()) std::printf("%s\n", cid->asString().c_str());
  return platform::ok();
}

// The answer has no content that is shown; reaching the end means the daemon replied with status
// 200 and readable JSON.
platform::status velloc(const parsedArgs& a) {
  ASSIGN_OR_RETURN(std::string mid, required(a, "mid"));
  object request;
  request["op"] = "velloc.sync";
  request["mid"] = mid;
  request["version"] = a.last("version");
  ASSIGN_OR_RETURN(value answer, adminCall(rootOf(a), std::move(request)));
  (void)answer;
  return platform::ok();
}

}  // namespace

// Returns the exit code: 0 for success or requested help, 1 when a command ran and failed, 2 for
// bad usage. Scripts can so tell a wrong call from a failed operation.
int runCommandLine(const std::vector<std::string>& args) {
  auto usage = [](const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "tarnvel-devnode: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  };
  if (args.empty()) return usage("");
  // "--help" or "-h" after any command asks for the usage, as it does alone.
  for (const std::string& arg : args) {
    // Searched for in all arguments before any parsing, so help works even when the rest of the
    // line is wrong, and also where the text stands as the value of a flag.
    if (arg == "--help" || arg == "-help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const std::string& command = args[0];
  // For serve this may be a flag such as "--port"; it is harmless there, because first stays 1 and
  // parsing begins at that same argument.
  std::string sub = args.size() > 1 ? args[1] : "";

  std::set<std::string> values{"root"};
  std::set<std::string> switches;
  size_t first = 1;
  if (command == "serve") {
    values.insert({"port", "web", "app-version", "transport"});
    switches.insert("test-control");
  } else if (command == "tpki" && (sub == "genkey" || sub == "gencert" || sub == "signppt")) {
    // The three subcommands share one set of flags, so genkey accepts -k without using it;
    // usageProblem asks only for those each one needs.
    values.insert({"o", "k", "c", "p", "m"});
    first = 2;
  } else if (command == "velloc" && sub == "sync") {
    values.insert({"mid", "version"});
    first = 2;
  } else if (command == "files" &&
             (sub == "mkdir" || sub == "cp" || sub == "flush" || sub == "rm")) {
    switches.insert({"flush", "parents", "recursive"});
    first = 2;
  } else if (command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  } else {
    return usage("unknown command: " + command + (sub.empty() ? "" : " " + sub));
  }
  auto parsed = parseArgs(args, first, values, switches);
  if (!parsed) return usage(parsed.error().text());
  if (auto problem = usageProblem(command, sub, *parsed)) return usage(*problem);

  platform::status done;
  if (command == "serve") {
    done = serve(*parsed);
  } else if (command == "tpki") {
    done = tpki(sub, *parsed);
  } else if (command == "velloc") {
    done = velloc(*parsed);
  } else {
    done = files(sub, *parsed);
  }
  // A failed command prints its error alone, without the usage text, as the arguments were already
  // found to be in order.
  if (!done) {
    std::fprintf(stderr, "tarnvel-devnode: %s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace devnode
