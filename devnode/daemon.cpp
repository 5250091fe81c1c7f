/*
 * Serves one node root over HTTP on the loopback address. Starting takes the root's lock, loads or
 * creates its identity files, opens the store, builds the RPC service on top of it and only then
 * begins to listen. Requests are routed by path: RPC calls go to the RPC service, admin commands
 * and gateway reads to the store. With test control on, a shared fault injector sits in front of
 * these routes and a further route sets it up; otherwise the injector is null.
 */
#include "devnode/daemon.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "devnode/faults.h"
#include "devnode/gateway.h"
#include "devnode/node_root.h"
#include "devnode/rpc.h"
#include "devnode/store.h"
#include "devnode/tpki.h"
#include "platform/crypto.h"
#include "platform/hprose/codec.h"
#include "platform/json.h"
#include "platform/log.h"

namespace devnode {
namespace {

using platform::json::object;
using platform::json::value;

// 256 MiB for an RPC body, 1 MiB for the JSON routes, and 64 MiB for all files of a web folder
// together.
constexpr size_t kMaxRpcBody = size_t{256} << 20;
constexpr size_t kMaxJsonBody = size_t{1} << 20;
constexpr uint64_t kMaxWebBytes = uint64_t{64} << 20;

constexpr char kBuiltinPage[] =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Marrowick household</title>"
    "</head>\n<body><main id=\"app\">Marrowick household</main>\n"
    "<script>document.getElementById('app').textContent = 'Loading…';</script>\n"
    "</body></html>\n";
constexpr char kBuiltinScript[] =
    "document.getElementById('app').textContent =\n"
    "  'Marrowick household (development node page)';\n";

void reply(platform::http::responseWriter& w, int status, const value& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(platform::json::encodeLine(body));
}

void replyError(platform::http::responseWriter& w, int status, const std::string& text) {
  object o;
  o["error"] = text;
  reply(w, status, o);
}

// A missing member and one of another type both give "", so callers test for empty text where they
// need a value.
std::string textMember(const value& v, std::string_view name) {
  const value* m = v.find(name);
  return m != nullptr && m->isString() ? m->asString() : std::string();
}

// Only a JSON true counts; the text "true" or the number 1 does not.
bool flagMember(const value& v, std::string_view name) {
  const value* m = v.find(name);
  return m != nullptr && m->isBool() && m->asBool();
}

// Reads every regular file below `dir` as (path inside the folder, bytes).
platform::result<std::vector<std::pair<std::string, std::string>>> readWebFiles(
    const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator end;
  // A folder that can't be opened ends the loop at once with `ec` set, which is reported below
  // rather than taken as an empty folder.
  for (std::filesystem::recursive_directory_iterator it(dir, ec); !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    // Folders are passed over here, but the iterator still goes into them; an entry whose type
    // can't be read is skipped.
    if (!it->is_regular_file(type_ec)) continue;
    std::string rel = std::filesystem::relative(it->path(), dir, type_ec).generic_string();
    if (type_ec) return platform::error("read web folder " + dir + ": " + type_ec.message());
    ASSIGN_OR_RETURN(std::string bytes, platform::readFile(it->path().string()));
    total += bytes.size();
    // Checked after each file, so loading stops with the file that crosses the limit instead of
    // reading the whole folder first.
    if (total > kMaxWebBytes) return platform::error("web folder " + dir + " is too large");
    // The path gets a leading slash: js/a.js below `dir` becomes "/js/a.js", the same form as the
    // built-in files use.
    files.emplace_back("/" + rel, std::move(bytes));
  }
  if (ec) return platform::error("read web folder " + dir + ": " + ec.message());
  return files;
}

// The writer of a gateway answer made wrong on purpose: a Content-Range header replaced, or the
// body cut after half its declared length (the server then ends the connection).
class faultyGatewayWriter : public platform::http::responseWriter {
 public:
  // Both references are kept, so the real writer and the fault must outlive this object.
  faultyGatewayWriter(platform::http::responseWriter& w, const faultInjector::gatewayFault& f)
      : w_(w), fault_(f) {}

  platform::http::headerMap& header() override { return w_.header(); }
  // The header is changed at this moment, so the injected Content-Range replaces whatever the
  // gateway has set by then. A second call does nothing.
  void writeHeader(int status) override {
    if (header_written_) return;
    header_written_ = true;
    if (fault_.what == faultInjector::gatewayFault::kind::kContentRange) {
      w_.header().set("Content-Range", fault_.content_range);
    }
    std::string length = w_.header().get("Content-Length");
    // A Content-Length of 1000 allows 500 bytes. Without a length nothing is allowed, and a short
    // body then ends before its first byte.
    if (!length.empty()) allowed_ = std::stoull(length) / 2;
    w_.writeHeader(status);
  }
  platform::status write(std::string_view data) override {
    // Makes sure the changes above also happen when data is written without a call to writeHeader;
    // otherwise it has no effect.
    writeHeader(200);
    if (fault_.what != faultInjector::gatewayFault::kind::kShortBody) return w_.write(data);
    // With 500 bytes allowed and 400 written, the room is 100: a write of 300 passes on its first
    // 100 bytes and fails. Later writes that carry data find no room and fail too.
    size_t room = allowed_ > written_ ? static_cast<size_t>(allowed_ - written_) : 0;
    if (data.size() <= room) {
      written_ += data.size();
      return w_.write(data);
    }
    if (room > 0) (void)w_.write(data.substr(0, room));
    written_ += room;
    return platform::error("injected short body");
  }
  bool clientGone() const override { return w_.clientGone(); }

 private:
  platform::http::responseWriter& w_;
  const faultInjector::gatewayFault& fault_;
  bool header_written_ = false;
  uint64_t allowed_ = 0;
  uint64_t written_ = 0;
};

void serveFaultyGateway(store& s, const faultInjector::gatewayFault& fault,
                        platform::http::request& r, platform::http::responseWriter& w) {
  // This fault is answered here and never reaches the store.
  if (fault.what == faultInjector::gatewayFault::kind::kStatus) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(fault.status);
    (void)w.write("injected gateway fault\n");
    return;
  }
  faultyGatewayWriter faulty(w, fault);
  serveGateway(s, r, faulty);
}

// The first byte a gateway request asks for: N of "bytes=N-...", else 0.
int64_t rangeStart(std::string_view range) {
  constexpr std::string_view kUnit = "bytes=";
  if (!range.starts_with(kUnit)) return 0;
  range.remove_prefix(kUnit.size());
  int64_t start = 0;
  // from_chars stops at the first character that is no digit: "bytes=500-999" gives 500. Text
  // without a number, or a number too large for 64 bits, gives 0.
  auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), start);
  return error == std::errc() ? start : 0;
}

}  // namespace

daemon::daemon(daemonOptions options) : options_(std::move(options)) {}

daemon::~daemon() {
  stop();
}

// Builds the daemon step by step in an object that the caller gets only when all has succeeded. An
// error return destroys it, which stops a server already running.
platform::result<std::unique_ptr<daemon>> daemon::start(daemonOptions options) {
  std::unique_ptr<daemon> d(new daemon(std::move(options)));
  nodePaths paths(d->options_.root);
  RETURN_IF_ERROR(platform::makeDirectories(paths.own(), 0700));
  // Taken before the files below are read or created, so that a second daemon on this root gives
  // up before touching them.
  auto lock = platform::lockFileExclusive(paths.lock());
  if (!lock) return platform::error("another tarnvel-devnode is serving " + paths.root);
  // Moved into the daemon so that the lock outlives this function.
  d->lock_ = std::move(*lock);

  ASSIGN_OR_RETURN(d->host_id_, loadOrCreateHostId(paths));
  ASSIGN_OR_RETURN(d->admin_token_, loadOrCreateAdminToken(paths));
  ASSIGN_OR_RETURN(std::string node_public_key, loadOrCreateNodeKey(paths.nodeKey()));
  ASSIGN_OR_RETURN(uint64_t storage_max, loadStorageMax(paths));
  int port = 0;
  // An explicit port wins; otherwise the port recorded in the node root is used again.
  if (d->options_.port) {
    port = *d->options_.port;
  } else {
    ASSIGN_OR_RETURN(port, readServicePort(paths));
  }

  storeOptions store_options;
  store_options.dir = paths.store();
  store_options.host_id = d->host_id_;
  store_options.routes_path = paths.routes();
  ASSIGN_OR_RETURN(d->store_, store::open(store_options));
  // This pointer decides everywhere below whether faults are possible. It has to be set before the
  // RPC service is built, which is handed its present value.
  if (d->options_.test_control) d->faults_ = std::make_unique<faultInjector>();

  rpcSettings settings;
  settings.host_id = d->host_id_;
  settings.node_public_key = node_public_key;
  settings.storage_max = storage_max;
  settings.repo_path = paths.store();
  settings.transport_mode = d->options_.transport_mode;
  // The service works on the daemon's own store, so the store must be open by now; the injector
  // may be null.
  d->rpc_ = std::make_unique<rpcService>(*d->store_, d->faults_.get(), settings);

  platform::http::serverOptions server_options;
  server_options.listen = "127.0.0.1:" + std::to_string(port);
  // Large uploads arrive as single VFSetData calls: RPC bodies are read by the handler as they
  // arrive; the other routes take small JSON bodies.
  server_options.read_timeout = std::chrono::minutes(5);
  server_options.body_rule = [](const platform::http::request& r) {
    std::string path = platform::http::requestPath(r);
    platform::http::bodyRule rule;
    // Both spellings that handle() sends to handleRpc must be listed here, or large RPC bodies
    // would fall under the 1 MiB limit.
    rule.stream = path == "/webapi/" || path == "/webapi";
    rule.max_bytes = rule.stream ? kMaxRpcBody : kMaxJsonBody;
    return rule;
  };
  // Every caller is a local process (the service, the node's commands, tests): no limits per
  // client address.
  server_options.max_connections_per_address = 0;
  server_options.max_unfinished_bodies_per_address = 0;
  // The daemon stays in place when its unique_ptr is moved to the caller, so this raw pointer
  // remains valid. Requests may arrive as soon as the server runs, so what handle() uses must be
  // set up before.
  daemon* self = d.get();
  ASSIGN_OR_RETURN(d->server_,
                   platform::http::serve(server_options, [self](platform::http::request& r,
                                                                platform::http::responseWriter& w) {
                     self->handle(r, w);
                   }));
  // The node's own commands find the daemon through this file.
  RETURN_IF_ERROR(writeServicePort(paths, d->server_->port()));
  return d;
}

// Valid on a daemon returned by start(), which has set server_; the same holds for wait().
uint16_t daemon::port() const {
  return server_->port();
}

platform::status daemon::wait() {
  return server_->wait();
}

// Either pointer may be null here: the injector without test control, the server after a start
// that failed early.
void daemon::stop() {
  if (faults_) faults_->reset();  // let held requests finish
  if (server_) server_->stop();
}

void daemon::handle(platform::http::request& r, platform::http::responseWriter& w) {
  std::string path = platform::http::requestPath(r);
  if (path == "/webapi/" || path == "/webapi") return handleRpc(r, w);
  if (path == "/devnode/admin") return handleAdmin(r, w);
  // Without test control this branch is skipped and the path is tested like any other.
  if (path == "/devnode/control" && faults_) return handleControl(r, w);
  if (isGatewayPath(path)) {
    if (faults_) {
      // The hold comes first, so a fault set up while a request waits can still apply to it.
      faults_->waitWhileHeld();
      if (auto fault = faults_->gatewayFaultFor(rangeStart(r.header.get("Range")))) {
        return serveFaultyGateway(*store_, *fault, r, w);
      }
    }
    return serveGateway(*store_, r, w);
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(404);
  (void)w.write("404 page not found\n");
}

void daemon::handleRpc(platform::http::request& r, platform::http::responseWriter& w) {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    w.writeHeader(405);
    return;
  }
  // An unreadable body is still answered with status 200 and an Hprose error reply, so an RPC
  // client finds the reason where it reads its results.
  auto body = platform::http::readBody(r, kMaxRpcBody);
  bool lose_reply = false;
  std::string answer =
      body ? rpc_->handle(*body, &lose_reply)
           : platform::hprose::encodeErrorReply("request body unreadable: " + body.error().text());
  w.header().set("Content-Type", "text/plain");
  w.header().set("Content-Length", std::to_string(answer.size()));
  w.writeHeader(200);
  // A lost reply: the headers promise a body that never comes, and the connection ends.
  if (lose_reply) return;
  (void)w.write(answer);
}

void daemon::handleAdmin(platform::http::request& r, platform::http::responseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "POST only");
  // Checked before the body is read. The time the comparison takes does not tell where the two
  // texts differ.
  if (!platform::crypto::constantTimeEqual(r.header.get("X-Devnode-Admin-Token"), admin_token_)) {
    return replyError(w, 403, "the admin token of this node root is required");
  }
  auto body = platform::http::readBody(r, kMaxJsonBody);
  // A body that couldn't be read is turned into a failed parse, so one test covers both, along
  // with JSON that isn't an object.
  auto doc = body ? platform::json::parse(*body) : platform::result<value>(body.error());
  if (!doc || !doc->isObject()) return replyError(w, 400, "invalid request");
  // The token stands in for a login: these operations run as an admin caller.
  caller operator_caller;
  operator_caller.admin = true;
  std::string op = textMember(*doc, "op");
  // The node's own commands meet injected faults under their operation names ("files.mkdir",
  // "velloc.sync", ...).
  if (faults_) {
    // Comes before the store is called, so an injected failure leaves the store unchanged.
    if (auto injected = faults_->beforeCall(op)) return replyError(w, 400, *injected);
  }
  // Stays empty for mkdir, cp and rm, which therefore answer with an empty object.
  object out;
  // Each known operation leaves its outcome in `done`, so one place below turns failures into the
  // 400 reply whose text the command line prints.
  platform::status done;
  if (op == "files.mkdir") {
    done =
        store_->makeFolder(operator_caller, textMember(*doc, "path"), flagMember(*doc, "parents"));
  } else if (op == "files.cp") {
    done = store_->copy(operator_caller, textMember(*doc, "from"), textMember(*doc, "to"));
  } else if (op == "files.rm") {
    done = store_->remove(operator_caller, textMember(*doc, "path"), flagMember(*doc, "recursive"));
  } else if (op == "files.flush") {
    auto cid = store_->flush(operator_caller, textMember(*doc, "path"));
    if (cid) out["cid"] = *cid;
    done = cid ? platform::ok() : platform::status(cid.error());
  } else if (op == "velloc.sync") {
    std::string version = textMember(*doc, "version");
    // The reply names the version really used, which is the daemon's own when the request has
    // none.
    if (version.empty()) version = options_.app_version;
    auto mid = installApp(textMember(*doc, "mid"), version);
    if (mid) {
      out["mid"] = *mid;
      out["version"] = version;
    }
    done = mid ? platform::ok() : platform::status(mid.error());
  } else {
    return replyError(w, 400, "unknown operation: " + op);
  }
  if (!done) return replyError(w, 400, done.error().text());
  reply(w, 200, out);
}

// Gets all files before the store is called, so a web folder that is unreadable or over the limit
// leaves the installed application as it is. Without a web folder two built-in files are
// installed.
platform::result<std::string> daemon::installApp(const std::string& aid,
                                                 const std::string& version) {
  std::vector<std::pair<std::string, std::string>> files;
  if (options_.web_dir.empty()) {
    files = {{"/index.html", kBuiltinPage}, {"/marrowick.js", kBuiltinScript}};
  } else {
    ASSIGN_OR_RETURN(files, readWebFiles(options_.web_dir));
  }
  caller operator_caller;
  operator_caller.admin = true;
  ASSIGN_OR_RETURN(std::string mid, store_->installApp(operator_caller, aid, version, files));
  // Written only after the store took the files, so the manifest doesn't name a version the store
  // refused.
  RETURN_IF_ERROR(writeReleaseManifest(nodePaths(options_.root), version));
  platform::logf("tarnvel-devnode: installed application {} version {}", aid, version);
  return mid;
}

// Sets up the injector from one JSON action. It uses faults_ without a test, relying on handle()
// to route here only when it exists. Each action checks the members it needs before calling the
// injector, so a 400 leaves the faults as they were.
void daemon::handleControl(platform::http::request& r, platform::http::responseWriter& w) {
  if (r.method != "POST") return replyError(w, 405, "POST only");
  auto body = platform::http::readBody(r, kMaxJsonBody);
  auto doc = body ? platform::json::parse(*body) : platform::result<value>(body.error());
  if (!doc || !doc->isObject()) return replyError(w, 400, "invalid request");
  std::string action = textMember(*doc, "action");
  const value* count = doc->find("count");
  const value* ms = doc->find("milliseconds");
  const value* skip = doc->find("skip");
  // A skip that is absent or no integer counts as 0, while a needed count or time that is no
  // integer is refused.
  int64_t skipped = skip != nullptr && skip->toInt64() ? *skip->toInt64() : 0;
  if (action == "fail") {
    std::string method = textMember(*doc, "method");
    if (method.empty() || count == nullptr || !count->toInt64()) {
      return replyError(w, 400, "fail needs method and count");
    }
    faults_->failNext(method, *count->toInt64(), textMember(*doc, "error"), skipped);
  } else if (action == "answer") {
    std::string method = textMember(*doc, "method");
    const value* result = doc->find("result");
    if (method.empty() || count == nullptr || !count->toInt64() || result == nullptr) {
      return replyError(w, 400, "answer needs method, count and result");
    }
    faults_->alterAnswers(method, *count->toInt64(), skipped, *result);
  } else if (action == "gateway") {
    faultInjector::gatewayFault fault;
    std::string mode = textMember(*doc, "mode");
    const value* status = doc->find("status");
    if (mode == "status") {
      fault.what = faultInjector::gatewayFault::kind::kStatus;
      // The range is tested on the 64-bit value, before the cast to int could change it.
      if (status == nullptr || !status->toInt64() || *status->toInt64() < 100 ||
          *status->toInt64() > 599) {
        return replyError(w, 400, "gateway status needs a status from 100 to 599");
      }
      fault.status = static_cast<int>(*status->toInt64());
    } else if (mode == "content_range") {
      fault.what = faultInjector::gatewayFault::kind::kContentRange;
      fault.content_range = textMember(*doc, "content_range");
    } else if (mode == "short_body") {
      fault.what = faultInjector::gatewayFault::kind::kShortBody;
    } else {
      return replyError(w, 400, "unknown gateway mode: " + mode);
    }
    if (count == nullptr || !count->toInt64()) return replyError(w, 400, "gateway needs count");
    if (const value* from = doc->find("from_byte"); from != nullptr) {
      if (!from->toInt64() || *from->toInt64() < 0) {
        return replyError(w, 400, "gateway from_byte must be a byte offset");
      }
      fault.from_byte = *from->toInt64();
    }
    // For example, mode "status" with status 503, count 2 and skip 1 ends as failGateway(fault, 2,
    // 1), where the fault carries 503.
    faults_->failGateway(std::move(fault), *count->toInt64(), skipped);
  } else if (action == "delay") {
    std::string method = textMember(*doc, "method");
    if (method.empty() || ms == nullptr || !ms->toInt64()) {
      return replyError(w, 400, "delay needs method and milliseconds");
    }
    faults_->setDelay(method, std::chrono::milliseconds(*ms->toInt64()));
  } else if (action == "anonymous_reads") {
    faults_->setAnonymousReads(flagMember(*doc, "enabled"));
  } else if (action == "unsafe_sessions") {
    std::vector<std::string> sids;
    // "all" and "sids" add up, and an id named by both is in the list twice. "all" covers the
    // sessions the store lists now, not later ones.
    if (flagMember(*doc, "all")) sids = store_->sessionIds();
    const value* listed = doc->find("sids");
    if (listed != nullptr && listed->isArray()) {
      for (const auto& sid : listed->asArray()) {
        // Entries that aren't text are passed over without an error.
        if (sid.isString()) sids.push_back(sid.asString());
      }
    }
    faults_->markUnsafe(sids);
  } else if (action == "lose_reply") {
    std::string method = textMember(*doc, "method");
    if (method.empty() || count == nullptr || !count->toInt64()) {
      return replyError(w, 400, "lose_reply needs method and count");
    }
    faults_->loseReplyNext(method, *count->toInt64());
  } else if (action == "scan_cap") {
    // Here the count is the cap itself, not a number of calls.
    if (count == nullptr || !count->toInt64()) return replyError(w, 400, "scan_cap needs count");
    faults_->setScanCap(*count->toInt64());
  } else if (action == "hold") {
    faults_->hold();
  } else if (action == "release") {
    faults_->release();
  } else if (action == "reset") {
    faults_->reset();
  } else {
    return replyError(w, 400, "unknown action: " + action);
  }
  object ok;
  ok["ok"] = true;
  reply(w, 200, ok);
}

}  // namespace devnode
