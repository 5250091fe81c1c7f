/*
 * Answers the node's Hprose calls. A request body is decoded by handle, looked up by name in the
 * table in call, and passed to a handler that reads its positional arguments through rpcArgs, asks
 * the store to do the work and shapes the result for the reply. Handlers name their caller in one
 * of two ways: by a session id in argument 0, resolved by who, or by a handle that an earlier open
 * call returned. An optional fault injector can refuse a call, alter its answer or mark its reply
 * as lost. The service's own changing state is the table of used login tokens, which has its own
 * mutex.
 */
#include "devnode/rpc.h"

#include <iterator>
#include <utility>

#include "devnode/errors.h"
#include "devnode/faults.h"
#include "devnode/media.h"
#include "devnode/store.h"
#include "devnode/tpki.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/hprose/codec.h"
#include "platform/json.h"

namespace devnode {

namespace hp = platform::hprose;

// The positional arguments of one call, read with the loose typing that callers of the node
// use (numbers may arrive as text, text as bytes), and the session named by an argument.
class rpcArgs {
 public:
  // Keeps a view of the method name and a reference to the arguments, so an instance must not
  // outlive the request it was made for. A null `faults` turns injection off.
  rpcArgs(std::string_view method, const hp::list& args, store& s, faultInjector* faults)
      : method_(method), args_(args), store_(s), faults_(faults) {}

  size_t size() const { return args_.size(); }

  platform::result<std::string> text(size_t i) const {
    ASSIGN_OR_RETURN(const hp::value* v, at(i));
    // A null argument counts as empty text, whereas an absent one has already failed in at().
    if (v->isNull()) return std::string();
    auto t = v->asText();
    if (!t) return bad(i, "text");
    return std::string(*t);
  }

  platform::result<int64_t> integer(size_t i) const {
    ASSIGN_OR_RETURN(const hp::value* v, at(i));
    if (v->isInteger() || v->isDouble()) return hp::number(*v);
    auto t = v->asText();
    if (t && !t->empty()) {
      int64_t n = hp::number(*v);
      // Converting back and comparing accepts only the canonical spelling: "12" passes, while
      // "012", "+12" and "12x" are refused, because none of them equals "12".
      if (std::to_string(n) == *t) return n;
    }
    return bad(i, "an integer");
  }

  platform::result<bool> flag(size_t i) const {
    ASSIGN_OR_RETURN(const hp::value* v, at(i));
    if (v->isBool()) return v->asBool();
    // Any non-zero integer is true. Text is stricter: just "true" and "false" in lower case are
    // taken, so the text "1" is an error.
    if (v->isInteger()) return hp::number(*v) != 0;
    auto t = v->asText();
    if (t && (*t == "true" || *t == "false")) return *t == "true";
    return bad(i, "a boolean");
  }

  // Every argument from `first` on, each a text or a list of texts.
  platform::result<std::vector<std::string>> texts(size_t first) const {
    // Callers may mix both forms: the arguments "a", ["b", "c"] give a, b, c in that order. When
    // there is no argument from `first` on, the result is an empty list and not an error.
    std::vector<std::string> out;
    for (size_t i = first; i < args_.size(); ++i) {
      if (args_[i].isList()) {
        for (const auto& item : args_[i].asList()) {
          auto t = item.asText();
          if (!t) return bad(i, "a list of texts");
          out.emplace_back(*t);
        }
        continue;
      }
      ASSIGN_OR_RETURN(std::string t, text(i));
      out.push_back(std::move(t));
    }
    return out;
  }

  // Gives null for an absent argument instead of an error. The pointer refers into the request's
  // own list and is valid only as long as that list.
  const hp::value* optional(size_t i) const { return i < args_.size() ? &args_[i] : nullptr; }

  // The caller named by the session id in argument `i` ("" is anonymous).
  platform::result<caller> who(size_t i) const {
    ASSIGN_OR_RETURN(std::string sid, text(i));
    caller c;
    if (faults_ != nullptr) {
      // This comes before the store lookup, so a session marked unsafe is refused whether or not
      // the store knows it. The empty id of an anonymous caller is exempt.
      if (!sid.empty() && faults_->isUnsafe(sid)) return sessionNotSafe();
      // Applied to named and anonymous callers alike; without an injector the field keeps its
      // default.
      c.read_private = faults_->anonymousReads();
    }
    ASSIGN_OR_RETURN(c.uid, store_.sessionUser(sid));
    return c;
  }

 private:
  platform::result<const hp::value*> at(size_t i) const {
    if (i >= args_.size()) {
      // `i` counts from 0 and the message from 1: reading index 2 of a two-argument call reports
      // "expects at least 3 arguments".
      return platform::error(std::string(method_) + " expects at least " + std::to_string(i + 1) +
                             " arguments");
    }
    return &args_[i];
  }
  // Builds the type error shared by the readers above, naming the position as the caller counts
  // it, from 1.
  platform::error bad(size_t i, std::string_view what) const {
    return platform::error(std::string(method_) + ": argument " + std::to_string(i + 1) +
                           " must be " + std::string(what));
  }

  std::string_view method_;
  const hp::list& args_;
  store& store_;
  faultInjector* faults_;
};

namespace {

using hp::value;

// Makes an Hprose object with a class name. The fields stay a list, so they keep the order in
// which the caller wrote them.
value object(std::string class_name, std::vector<hp::field> fields) {
  return hp::object{std::move(class_name), std::move(fields)};
}

// A directory entry as FilesLs and VFReaddir give it.
value lsLink(const folderEntry& e) {
  // The type is a number here, 1 for a folder and 0 for anything else, while entryStat spells it
  // out as text. Clients see both forms, so the two must not be unified.
  return object("LsLink", {{"Name", e.name},
                           {"Hash", e.ref.cid},
                           {"Size", static_cast<unsigned long long>(e.ref.size)},
                           {"Type", e.ref.isFolder() ? 1 : 0},
                           {"Target", ""}});
}

value lsLinks(const folderEntries& entries) {
  hp::list out;
  for (const auto& e : entries) out.push_back(lsLink(e));
  return out;
}

value entryStat(const folderEntry& e) {
  auto size = static_cast<unsigned long long>(e.ref.size);
  // A folder reports Size 0 and carries its total in CumulativeSize: one of 300 bytes gives 0 and
  // 300, while a file of 300 bytes gives 300 twice.
  return object("FilesStat", {{"Hash", e.ref.cid},
                              {"Size", e.ref.isFolder() ? 0ULL : size},
                              {"CumulativeSize", size},
                              {"Blocks", 1},
                              {"Type", e.ref.isFolder() ? "directory" : "file"}});
}

// The result of calls that have nothing to report: success is a null value, which stays distinct
// from an error reply.
value nothing() {
  return value(nullptr);
}

// A JSON value in Hprose form: objects become maps with text keys.
value hproseOf(const platform::json::value& v) {
  using kind = platform::json::value::kind;
  // Arrays and objects recurse, so the depth of the call stack follows the nesting of the JSON
  // value. Signed and unsigned integers are kept apart so that values above the signed range
  // survive.
  switch (v.type()) {
    case kind::kNull:
      return nothing();
    case kind::kBool:
      return value(v.asBool());
    case kind::kInt:
      return value(static_cast<long long>(*v.toInt64()));
    case kind::kUint:
      return value(static_cast<unsigned long long>(*v.toUint64()));
    case kind::kDouble:
      return value(v.asDouble());
    case kind::kString:
      return value(v.asString());
    case kind::kArray: {
      hp::list out;
      for (const auto& item : v.asArray()) out.push_back(hproseOf(item));
      return out;
    }
    case kind::kObject: {
      hp::map out;
      for (const auto& [name, member] : v.asObject()) out.push_back({name, hproseOf(member)});
      return out;
    }
  }
  // Reached only by a kind outside the cases above; it also gives the function a return on every
  // path.
  return nothing();
}

// `answer` with the injected `replacement`: its members replace the same members of an object or
// map answer (the rest stays as the call answered); any other replacement stands for the whole.
value alteredAnswer(value answer, const platform::json::value& replacement) {
  // Merging needs named members on both sides. An object given for a list or text answer, or a
  // plain value given for an object answer, therefore replaces the answer whole.
  if (!replacement.isObject() || !(answer.isObject() || answer.isMap())) {
    return hproseOf(replacement);
  }
  // The merge is one level deep. With the answer {Sid: "s", Uid: "u"} and the replacement {"Uid":
  // "x"}, Sid stays and Uid becomes "x"; a nested object would be exchanged as a unit.
  for (const auto& [name, member] : replacement.asObject()) {
    bool found = false;
    if (answer.isObject()) {
      for (auto& f : answer.asObject().fields) {
        if (f.name == name) {
          f.val = hproseOf(member);
          found = true;
        }
      }
      // A name the answer does not have yet is appended, so an injected answer can add members as
      // well as change them.
      if (!found) answer.asObject().fields.push_back({name, hproseOf(member)});
    } else {
      for (auto& entry : answer.asMap()) {
        // Map keys need not be text, so the kind is tested before the key is read as a string.
        // Keys of other kinds are left alone.
        if (entry.key.isString() && entry.key.asString() == name) {
          entry.val = hproseOf(member);
          found = true;
        }
      }
      if (!found) answer.asMap().push_back({name, hproseOf(member)});
    }
  }
  return answer;
}

}  // namespace

rpcService::rpcService(store& s, faultInjector* faults, rpcSettings settings)
    : store_(s), faults_(faults), settings_(std::move(settings)) {}

std::string rpcService::handle(std::string_view body, bool* lose_reply) {
  auto request = hp::decodeRequest(body);
  // Returns before `*lose_reply` is written, so the caller must set the flag to false beforehand.
  if (!request) return hp::encodeErrorReply(request.error().text());
  // The call runs before the lost-reply question is asked. A reply reported as lost therefore
  // belongs to a call whose effects in the store have already happened, which is the case a
  // retrying client has to cope with.
  auto reply = call(request->method, request->args);
  if (lose_reply != nullptr && faults_ != nullptr) {
    *lose_reply = faults_->takeLostReply(request->method);
  }
  // Errors from the handlers also travel as an encoded reply, so the function returns a body in
  // either case.
  if (!reply) return hp::encodeErrorReply(reply.error().text());
  return hp::encodeReply(*reply);
}

platform::result<value> rpcService::call(std::string_view name, const hp::list& args) {
  // The keys are compared with the lowered name and must be written in lower case here. A new
  // method needs a row in this table to be callable and an entry in functionList to be announced.
  static constexpr std::pair<std::string_view, method> kMethods[] = {
      {"~", &rpcService::functionList},
      {"loginwithppt", &rpcService::loginWithPPT},
      {"getvar", &rpcService::getVar},
      {"runmapp", &rpcService::runMApp},
      {"repostat", &rpcService::repoStat},
      {"vccreate", &rpcService::vcCreate},
      {"vcopen", &rpcService::vcOpen},
      {"vcopenurl", &rpcService::vcOpenUrl},
      {"vcclose", &rpcService::vcClose},
      {"vcgetright", &rpcService::vcGetRight},
      {"vcbackup", &rpcService::vcBackup},
      {"vcdelvers", &rpcService::vcDelVers},
      {"vcaddref", &rpcService::vcAddRef},
      {"vcdelref", &rpcService::vcDelRef},
      {"vcgetref", &rpcService::vcGetRef},
      {"vfsetdata", &rpcService::vfSetData},
      {"vftruncate", &rpcService::vfTruncate},
      {"vfgetdata", &rpcService::vfGetData},
      {"vfgetsize", &rpcService::vfGetSize},
      {"vfstat", &rpcService::vfStat},
      {"vfgetmimetype", &rpcService::vfGetMimeType},
      {"vfreaddir", &rpcService::vfReaddir},
      {"vfsetcid", &rpcService::vfSetCid},
      {"hscan", &rpcService::hScan},
      {"hset", &rpcService::hSet},
      {"hdel", &rpcService::hDel},
      {"begin", &rpcService::txBegin},
      {"commit", &rpcService::txCommit},
      {"rollback", &rpcService::txRollback},
      {"filesls", &rpcService::filesLs},
      {"filesstat", &rpcService::filesStat},
      {"filesmkdir", &rpcService::filesMkdir},
      {"filesmv", &rpcService::filesMv},
      {"filescopy", &rpcService::filesCopy},
      {"filesrm", &rpcService::filesRm},
      {"filesflush", &rpcService::filesFlush},
      {"ipfsadd", &rpcService::ipfsAdd},
      {"ipfspinadd", &rpcService::ipfsPinAdd},
  };
  std::string lower = lowerMethod(name);
  for (const auto& [key, fn] : kMethods) {
    if (key != lower) continue;
    if (faults_ != nullptr) {
      // An injected error ends the call before the handler runs, so nothing in the store has
      // changed.
      auto injected = faults_->beforeCall(lower);
      if (injected) return platform::error(*injected);
    }
    // Takes the name as the caller spelled it, so argument errors quote that spelling and not the
    // table key.
    rpcArgs a(name, args, store_, faults_);
    auto result = (this->*fn)(a);
    // Only a successful answer is altered. The handler has finished by now, so whatever it changed
    // in the store stays changed even though the caller sees another result.
    if (faults_ != nullptr && result) {
      if (auto altered = faults_->answerFor(lower)) return alteredAnswer(*result, *altered);
    }
    return result;
  }
  return platform::error("Can't find this method " + std::string(name) + "().");
}

// Answers the "~" call with the callable names in their display spelling. Lookup goes through
// lowerMethod, so the capitals here are for the reader; "~" itself is not listed.
platform::result<value> rpcService::functionList(rpcArgs&) {
  return value(hp::list{"LoginWithPPT", "GetVar",    "RunMApp",   "RepoStat",   "VCCreate",
                        "VCOpen",       "VCOpenUrl", "VCClose",   "VCGetRight", "VCBackup",
                        "VCDelVers",    "VCAddRef",  "VCDelRef",  "VCGetRef",   "VFSetData",
                        "VFTruncate",   "VFGetData", "VFGetSize", "VFStat",     "VFGetMimeType",
                        "VFReaddir",    "VFSetCid",  "Hscan",     "Hset",       "Hdel",
                        "Begin",        "Commit",    "Rollback",  "FilesLs",    "FilesStat",
                        "FilesMkdir",   "FilesMv",   "FilesCopy", "FilesRm",    "FilesFlush",
                        "IpfsAdd",      "IpfsPinAdd"});
}

// --- Sessions and node information

platform::result<value> rpcService::loginWithPPT(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string token, a.text(0));
  // The order matters. Verifying first keeps invalid tokens out of the used-token table, and
  // marking the token used before the session is created means that it is spent even if
  // createSession then fails.
  ASSIGN_OR_RETURN(std::string uid, verifyLoginToken(token, settings_.node_public_key));
  RETURN_IF_ERROR(useToken(token));
  ASSIGN_OR_RETURN(std::string sid, store_.createSession(uid));
  return object("LoginResult", {{"Sid", sid}, {"Uid", uid}});
}

platform::status rpcService::useToken(std::string_view token) {
  // The signed part names the token: what follows it (the signature, a line break) does not
  // make another token.
  std::string key = platform::crypto::sha256(token.substr(0, token.find('.')));
  int64_t now = platform::now();
  // The lock covers both the sweep and the insertion, so of two simultaneous logins with the same
  // token only one can insert it.
  platform::mutexGuard lock(tokens_mu_);
  // Each login clears out expired entries, which keeps the table limited to recent tokens without
  // a timer. An entry that expires exactly at `now` is kept until a later sweep.
  for (auto it = used_tokens_.begin(); it != used_tokens_.end();) {
    it = it->second < now ? used_tokens_.erase(it) : std::next(it);
  }
  // A token is valid for at most kLoginTokenSeconds after signing, so its entry can go then.
  if (!used_tokens_.emplace(std::move(key), now + kLoginTokenSeconds).second) {
    // The insertion failed because the key is already present, meaning that the same signed part
    // has been used before.
    return platform::error("invalid login token: already used");
  }
  return platform::ok();
}

platform::result<value> rpcService::getVar(rpcArgs& a) {
  // The session is resolved before the name is looked at, so a bad session fails even for
  // "hostid", whose value does not depend on the caller.
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string name, a.text(1));
  if (name == "hostid") return value(settings_.host_id);
  if (name == "vcversions") {
    // Only this variable needs a third argument, so it is read here and not at the top.
    ASSIGN_OR_RETURN(std::string mid, a.text(2));
    ASSIGN_OR_RETURN(auto names, store_.versionNames(who, mid));
    hp::list out(names.begin(), names.end());
    return value(std::move(out));
  }
  return platform::error("unknown variable: " + name);
}

platform::result<value> rpcService::runMApp(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string entry, a.text(0));
  if (entry != "health") return platform::error("unknown application entry: " + entry);
  // The options may be left out. Both texts are then empty, and the lookup below is made with an
  // empty application id.
  const value* options = a.optional(1);
  const value* aid_value = options != nullptr ? options->find("aid") : nullptr;
  const value* ver_value = options != nullptr ? options->find("ver") : nullptr;
  std::string aid(aid_value != nullptr ? aid_value->asText().value_or("") : "");
  std::string ver(ver_value != nullptr ? ver_value->asText().value_or("") : "");
  auto installed = store_.appVersion(aid);
  if (!installed) return platform::error("application " + aid + " is not installed");
  // An empty version and "last" both accept whatever is installed. Anything else must match
  // exactly: with "1.2.0" installed, asking for "1.2" is refused.
  if (!ver.empty() && ver != "last" && ver != *installed) {
    return platform::error("application " + aid + " version " + ver + " is not installed");
  }
  hp::map data{{"household_protocol", 1}, {"node_id", settings_.host_id}, {"version", *installed}};
  // These two members appear only in transport mode; otherwise they are absent and not zero, so a
  // client can test for their presence.
  if (settings_.transport_mode) {
    data.push_back({"household_transport", 1});
    data.push_back({"household_rpc", 1});
  }
  return value(hp::map{{"success", true}, {"data", std::move(data)}});
}

platform::result<value> rpcService::repoStat(rpcArgs& a) {
  // The result is unused, but resolving it still makes the call fail for a session that who()
  // refuses.
  ASSIGN_OR_RETURN(caller who, a.who(0));
  (void)who;  // any caller may see the repository's size
  ASSIGN_OR_RETURN(repoUsage usage, store_.usage());
  return object("RepoStat", {{"RepoSize", static_cast<unsigned long long>(usage.bytes)},
                             {"StorageMax", static_cast<unsigned long long>(settings_.storage_max)},
                             {"NumObjects", static_cast<unsigned long long>(usage.objects)},
                             {"RepoPath", settings_.repo_path},
                             {"Version", "tarnvel-devnode"}});
}

// --- Containers

platform::result<value> rpcService::vcCreate(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string app, a.text(1));
  ASSIGN_OR_RETURN(std::string type, a.text(2));
  ASSIGN_OR_RETURN(std::string mark, a.text(3));
  // Kind and rights are only checked for being integers here and go to the store as they are.
  ASSIGN_OR_RETURN(int64_t kind, a.integer(4));
  ASSIGN_OR_RETURN(int64_t rights, a.integer(5));
  ASSIGN_OR_RETURN(std::string mid, store_.createContainer(who, app, type, mark, kind, rights));
  return value(mid);
}

platform::result<value> rpcService::vcOpen(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  ASSIGN_OR_RETURN(std::string version, a.text(2));
  // The returned text is the handle that the VF, hash and transaction calls take as argument 0 in
  // place of a session id.
  ASSIGN_OR_RETURN(std::string h, store_.openContainer(who, mid, version));
  return value(h);
}

platform::result<value> rpcService::vcOpenUrl(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string url, a.text(1));
  // Yields the same sort of handle as vcOpen, but found from one address text instead of a
  // container id and a version.
  ASSIGN_OR_RETURN(std::string h, store_.openAddress(who, url));
  return value(h);
}

platform::result<value> rpcService::vcClose(rpcArgs& a) {
  // The handle alone identifies what to close; no session id is read.
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  RETURN_IF_ERROR(store_.closeHandle(h));
  return nothing();
}

platform::result<value> rpcService::vcGetRight(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  ASSIGN_OR_RETURN(int64_t rights, store_.rights(who, mid));
  return value(rights);
}

platform::result<value> rpcService::vcBackup(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  // Declared outside the block so that the value read there lasts until publish. Without a third
  // argument the memo stays empty.
  std::string memo;
  if (a.size() > 2) {
    ASSIGN_OR_RETURN(memo, a.text(2));
  }
  // Further texts are options ("delref=false"): the store never deletes content, so none of
  // them changes the outcome.
  ASSIGN_OR_RETURN(std::string version, store_.publish(who, mid, memo));
  return value(version);
}

platform::result<value> rpcService::vcDelVers(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  RETURN_IF_ERROR(store_.dropVersions(who, mid));
  return nothing();
}

// The common body of vcAddRef and vcDelRef, which differ only in the sign of `delta`. References
// start at argument 2 and may come singly or as lists.
platform::result<value> rpcService::adjustRefs(rpcArgs& a, int64_t delta) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  ASSIGN_OR_RETURN(auto refs, a.texts(2));
  // The whole list is one durable change: a list that cannot be applied changes nothing.
  ASSIGN_OR_RETURN(int64_t count, store_.adjustRefs(who, mid, refs, delta));
  return value(count);
}

platform::result<value> rpcService::vcAddRef(rpcArgs& a) {
  return adjustRefs(a, 1);
}
platform::result<value> rpcService::vcDelRef(rpcArgs& a) {
  return adjustRefs(a, -1);
}

platform::result<value> rpcService::vcGetRef(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  ASSIGN_OR_RETURN(auto refs, store_.refCounts(who, mid));
  // Becomes a map from reference to count; a container without references gives an empty map and
  // not null.
  hp::map out;
  for (const auto& [ref, count] : refs) out.push_back({ref, count});
  return value(std::move(out));
}

platform::result<value> rpcService::vfSetCid(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string mid, a.text(1));
  ASSIGN_OR_RETURN(std::string cid, a.text(2));
  // Returns the version that the store reports for the new content, not the content id that was
  // passed in.
  ASSIGN_OR_RETURN(std::string version, store_.setContent(who, mid, cid));
  return value(version);
}

// --- Handles

platform::result<value> rpcService::vfSetData(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(std::string data, a.text(1));
  ASSIGN_OR_RETURN(int64_t offset, a.integer(2));
  // Must come before the cast below: -1 would turn into 2^64 - 1 and be taken for an enormous
  // offset.
  if (offset < 0) return platform::error("VFSetData: negative offset");
  ASSIGN_OR_RETURN(uint64_t written, store_.writeData(h, data, static_cast<uint64_t>(offset)));
  return value(static_cast<unsigned long long>(written));
}

platform::result<value> rpcService::vfTruncate(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(int64_t size, a.integer(1));
  // Same reason as in vfSetData: a negative size would become a huge one once cast to unsigned.
  if (size < 0) return platform::error("VFTruncate: negative size");
  RETURN_IF_ERROR(store_.truncateData(h, static_cast<uint64_t>(size)));
  return nothing();
}

platform::result<value> rpcService::vfGetData(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(int64_t offset, a.integer(1));
  ASSIGN_OR_RETURN(int64_t count, a.integer(2));
  // Both values are cast to unsigned below, so either being negative is refused here.
  if (offset < 0 || count < 0) return platform::error("VFGetData: negative range");
  ASSIGN_OR_RETURN(std::string data,
                   store_.readData(h, static_cast<uint64_t>(offset), static_cast<uint64_t>(count)));
  // File content goes out as hp::bytes and not as a string, since it may hold bytes that are not
  // valid text.
  return value(hp::bytes{std::move(data)});
}

namespace {

// A handle's media type: by its file name's extension, else by sniffing the file's first
// bytes (a container's root file is named by the container id); "" for a folder.
std::string handleMediaType(const handleStat& e) {
  if (e.ref.isFolder()) return "";
  std::string by_name = mediaTypeOf(e.name);
  // The name wins over the content: a file "a.css" is reported as CSS whatever it contains.
  // Sniffing needs `head` to be filled, so callers must ask statHandle for kSniffBytes.
  return by_name.empty() ? sniffMediaType(e.head) : by_name;
}

}  // namespace

platform::result<value> rpcService::vfGetSize(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  // Only the size is needed, so no first bytes are requested, unlike in vfStat and vfGetMimeType.
  ASSIGN_OR_RETURN(handleStat e, store_.statHandle(h));
  return value(static_cast<unsigned long long>(e.ref.size));
}

platform::result<value> rpcService::vfStat(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  // Asks for the first bytes as well, which handleMediaType needs when the extension tells
  // nothing.
  ASSIGN_OR_RETURN(handleStat e, store_.statHandle(h, kSniffBytes));
  return object("VFStat", {{"Name", e.name},
                           {"Size", static_cast<unsigned long long>(e.ref.size)},
                           {"Hash", e.ref.cid},
                           {"Type", e.ref.isFolder() ? 1 : 0},
                           {"MimeType", handleMediaType(e)}});
}

platform::result<value> rpcService::vfGetMimeType(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(handleStat e, store_.statHandle(h, kSniffBytes));
  return value(handleMediaType(e));
}

platform::result<value> rpcService::vfReaddir(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(auto entries, store_.listHandle(h));
  // The same shape as filesLs gives, so clients can read both listings with one routine.
  return lsLinks(entries);
}

// --- Hashes

platform::result<value> rpcService::hScan(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(std::string key, a.text(1));
  ASSIGN_OR_RETURN(std::string after, a.text(2));
  std::string pattern;
  // Zero stands for no limit given by the caller; the cap below relies on this by treating zero as
  // larger than any cap.
  int64_t count = 0;
  if (a.size() > 3) {
    ASSIGN_OR_RETURN(pattern, a.text(3));
  }
  if (a.size() > 4) {
    ASSIGN_OR_RETURN(count, a.integer(4));
  }
  // Refused before the cast to size_t, which would turn a negative count into a huge one.
  if (count < 0) return platform::error("Hscan: negative count");
  if (faults_ != nullptr) {
    // A node may answer fewer rows than asked for; tests make this one do so.
    int64_t cap = faults_->scanCap();
    // With a cap of 10, a count of 0 or 50 becomes 10 and a count of 5 stays. A cap of 0 or less
    // changes nothing.
    if (cap > 0 && (count == 0 || count > cap)) count = cap;
  }
  ASSIGN_OR_RETURN(auto rows, store_.scan(h, key, after, pattern, static_cast<size_t>(count)));
  hp::list out;
  out.reserve(rows.size());
  // The rows belong to this call alone, so their texts are moved out and not copied.
  for (auto& row : rows) {
    out.push_back(
        object("HashPair", {{"Field", std::move(row.field)}, {"Value", std::move(row.value)}}));
  }
  return value(std::move(out));
}

platform::result<value> rpcService::hSet(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(std::string key, a.text(1));
  ASSIGN_OR_RETURN(std::string field, a.text(2));
  ASSIGN_OR_RETURN(std::string val, a.text(3));
  // The value must be present as argument 3, but it may be null, which is stored as empty text.
  ASSIGN_OR_RETURN(int64_t added, store_.hashSet(h, key, field, val));
  return value(added);
}

platform::result<value> rpcService::hDel(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  ASSIGN_OR_RETURN(std::string key, a.text(1));
  // Fields may be given as separate arguments, as lists or as a mixture; giving none passes an
  // empty list to the store.
  ASSIGN_OR_RETURN(auto fields, a.texts(2));
  ASSIGN_OR_RETURN(int64_t removed, store_.hashDelete(h, key, fields));
  return value(removed);
}

platform::result<value> rpcService::txBegin(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  // When the caller names no duration, 0 is passed on and the store decides what it means.
  int64_t seconds = 0;
  if (a.size() > 1) {
    ASSIGN_OR_RETURN(seconds, a.integer(1));
  }
  RETURN_IF_ERROR(store_.begin(h, seconds));
  return nothing();
}

platform::result<value> rpcService::txCommit(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  // Needs just the handle: the store finds the transaction through it, so the client must use the
  // handle it passed to Begin.
  RETURN_IF_ERROR(store_.commit(h));
  return nothing();
}

platform::result<value> rpcService::txRollback(rpcArgs& a) {
  ASSIGN_OR_RETURN(std::string h, a.text(0));
  RETURN_IF_ERROR(store_.rollback(h));
  return nothing();
}

// --- The node's file tree

platform::result<value> rpcService::filesLs(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string path, a.text(1));
  ASSIGN_OR_RETURN(auto entries, store_.list(who, path));
  return lsLinks(entries);
}

platform::result<value> rpcService::filesStat(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string path, a.text(1));
  ASSIGN_OR_RETURN(folderEntry e, store_.stat(who, path));
  return entryStat(e);
}

platform::result<value> rpcService::filesMkdir(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string path, a.text(1));
  // Missing parent folders are asked for only when the caller sets the third argument.
  bool parents = false;
  if (a.size() > 2) {
    ASSIGN_OR_RETURN(parents, a.flag(2));
  }
  RETURN_IF_ERROR(store_.makeFolder(who, path, parents));
  return nothing();
}

platform::result<value> rpcService::filesMv(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string from, a.text(1));
  ASSIGN_OR_RETURN(std::string to, a.text(2));
  // Source comes before destination, in the same order as in filesCopy.
  RETURN_IF_ERROR(store_.move(who, from, to));
  return nothing();
}

platform::result<value> rpcService::filesCopy(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string from, a.text(1));
  ASSIGN_OR_RETURN(std::string to, a.text(2));
  RETURN_IF_ERROR(store_.copy(who, from, to));
  return nothing();
}

platform::result<value> rpcService::filesRm(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string path, a.text(1));
  // The two flags are positional: to give `force`, a caller must also send a value for
  // `recursive`. Sending false and true therefore still removes a folder, since either flag is
  // enough.
  bool recursive = false;
  bool force = false;
  if (a.size() > 2) {
    ASSIGN_OR_RETURN(recursive, a.flag(2));
  }
  if (a.size() > 3) {
    ASSIGN_OR_RETURN(force, a.flag(3));
  }
  // Forcing a removal also removes folders, as the node's own command does.
  RETURN_IF_ERROR(store_.remove(who, path, recursive || force));
  return nothing();
}

platform::result<value> rpcService::filesFlush(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  // The root is flushed when the argument is absent. An explicit null is different: it reads as ""
  // and reaches the store as an empty path.
  std::string path = "/";
  if (a.size() > 1) {
    ASSIGN_OR_RETURN(path, a.text(1));
  }
  ASSIGN_OR_RETURN(std::string cid, store_.flush(who, path));
  return value(cid);
}

platform::result<value> rpcService::ipfsAdd(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  ASSIGN_OR_RETURN(std::string path, a.text(1));
  // The path is handed to the store's addLocalFile, unlike the paths of the Files calls above,
  // which go to its file tree methods.
  ASSIGN_OR_RETURN(std::string cid, store_.addLocalFile(who, path));
  return value(cid);
}

platform::result<value> rpcService::ipfsPinAdd(rpcArgs& a) {
  ASSIGN_OR_RETURN(caller who, a.who(0));
  // The path is argument 2. Argument 1 is not read, yet it must be sent, or the call fails with
  // "expects at least 3 arguments".
  ASSIGN_OR_RETURN(std::string path, a.text(2));
  RETURN_IF_ERROR(store_.pin(who, path));
  return nothing();
}

}  // namespace devnode
