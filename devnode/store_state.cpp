// The store's changes (apply) and its snapshot form (encodeState, loadState).
//
// Every change is a JSON object with an "op" member. The live operations build a change and
// hand it to commitChange, and opening the store replays the journal's changes through the same
// apply function, so the two paths cannot drift apart.

#include <optional>
#include <tuple>
#include <utility>

#include "devnode/store.h"
#include "devnode/store_codec.h"

namespace devnode {
namespace {

using platform::json::array;
using platform::json::object;
using platform::json::value;

// A missing member reads as empty text and is split like any other, so the caller must still run
// check before it uses the path.
platform::result<std::vector<std::string>> pathOf(fieldReader& f, std::string_view name) {
  return splitNodePath(f.text(name));
}

}  // namespace

// Each branch reads and checks its members before it alters state, so a malformed change leaves
// the store as it was. The op and member names are part of the journal's format: renaming one
// would stop older journals from replaying.
platform::status store::apply(const value& change) {
  mu_.assertHeld();
  fieldReader f(change);
  std::string op = f.text("op");
  // Checked at once, so that a change without an "op" is reported as malformed and not as unknown.
  RETURN_IF_ERROR(f.check("change"));

  if (op == "session") {
    std::string sid = f.text("sid");
    std::string uid = f.text("uid");
    int64_t expires = f.integer("expires");
    RETURN_IF_ERROR(f.check("session"));
    // A known sid is overwritten, so a repeated change replaces both the uid and the expiry. The
    // expiry is not compared with the clock here, which keeps replay independent of when it runs.
    sessions_[sid] = {uid, expires};
    return platform::ok();
  }
  if (op == "app") {
    std::string aid = f.text("aid");
    std::string version = f.text("version");
    RETURN_IF_ERROR(f.check("app"));
    apps_[aid] = version;
    return platform::ok();
  }
  if (op == "container") {
    auto c = std::make_unique<container>();
    c->mid = f.text("mid");
    c->app = f.text("app");
    c->type = f.text("type");
    c->mark = f.text("mark");
    c->owner = f.text("owner");
    c->kind = f.integer("kind");
    c->rights = f.integer("rights");
    c->is_public = f.flag("public");
    RETURN_IF_ERROR(f.check("container"));
    // The change carries no root, so a new container starts from empty_file_ until its first
    // publish.
    c->root = empty_file_;
    // Without this test emplace would silently keep the old container and the change would still
    // report success.
    if (containers_.count(c->mid) != 0) return platform::error("container exists: " + c->mid);
    containers_.emplace(c->mid, std::move(c));
    return platform::ok();
  }
  if (op == "tree_mkdir") {
    ASSIGN_OR_RETURN(auto path, pathOf(f, "path"));
    bool parents = f.flag("parents");
    RETURN_IF_ERROR(f.check("tree_mkdir"));
    // Whether the folder can be made is decided by tree_, whose status becomes the result of the
    // change. The other tree changes work the same way.
    return tree_->mkdir(path, parents);
  }
  if (op == "tree_put") {
    ASSIGN_OR_RETURN(auto path, pathOf(f, "path"));
    // The change holds the content reference itself and not the path it was copied from, so replay
    // gives the same content even if the source has changed since.
    nodeRef ref = f.ref("ref");
    RETURN_IF_ERROR(f.check("tree_put"));
    return tree_->put(path, ref);
  }
  if (op == "tree_remove") {
    ASSIGN_OR_RETURN(auto path, pathOf(f, "path"));
    bool recursive = f.flag("recursive");
    RETURN_IF_ERROR(f.check("tree_remove"));
    return tree_->remove(path, recursive);
  }
  if (op == "tree_move") {
    ASSIGN_OR_RETURN(auto from, pathOf(f, "from"));
    ASSIGN_OR_RETURN(auto to, pathOf(f, "to"));
    RETURN_IF_ERROR(f.check("tree_move"));
    return tree_->move(from, to);
  }

  // The remaining changes concern one container.
  std::string mid = f.text("mid");
  // Runs before the op is recognised, so an unknown op without a "mid" is reported as lacking that
  // member.
  RETURN_IF_ERROR(f.check(op));
  ASSIGN_OR_RETURN(container * c, findContainer(mid));
  if (op == "working") {
    // Working bytes belong to a single file, so a container whose root is a folder cannot enter
    // this state. The old root stays in place until a publish replaces it.
    if (c->root.isFolder()) return platform::error("container holds a folder: " + mid);
    c->working = true;
    return platform::ok();
  }
  if (op == "publish") {
    uint64_t number = f.count("number");
    container::version v;
    v.root = f.ref("root");
    v.rows_cid = f.text("rows");
    v.memo = f.text("memo");
    v.at = f.integer("at");
    RETURN_IF_ERROR(f.check("publish"));
    // Numbers may skip but not go back: with next_version at 4, both 4 and 7 are accepted, and
    // next_version then becomes 5 or 8.
    if (number < c->next_version) return platform::error("version number reused: " + mid);
    // Copied before v is moved into versions below. The published content becomes the current
    // root, which also ends the working state.
    c->root = v.root;
    c->working = false;
    c->versions[number] = std::move(v);
    c->next_version = number + 1;
    return platform::ok();
  }
  if (op == "drop_versions") {
    // next_version is left alone, so dropped numbers are not used again: after versions 1 to 3 are
    // dropped, the next publish still needs at least 4.
    c->versions.clear();
    return platform::ok();
  }
  if (op == "ref") {
    std::string ref = f.text("ref");
    int64_t delta = f.integer("delta");
    RETURN_IF_ERROR(f.check("ref"));
    auto it = c->refs.find(ref);
    // An absent reference counts as 0. With 2 held, a delta of -2 gives 0 and removes the entry,
    // while -3 gives -1 and is refused before anything is written.
    int64_t count = (it == c->refs.end() ? 0 : it->second) + delta;
    if (count < 0) return platform::error("no reference to remove: " + ref);
    if (count == 0) {
      c->refs.erase(ref);
    } else {
      c->refs[ref] = count;
    }
    return platform::ok();
  }
  if (op == "refs") {
    // A list of reference changes applied as one: all of them or, when one would take a count
    // below 0, none.
    const value* changes = f.member("changes");
    RETURN_IF_ERROR(f.check("refs"));
    if (!changes->isArray()) return platform::error("corrupt store refs: changes");
    // Running totals are kept apart from c->refs, so an error in the middle of the list leaves the
    // container untouched.
    std::map<std::string, int64_t> counts;
    for (const value& item : changes->asArray()) {
      if (!item.isArray() || item.asArray().size() != 2) {
        return platform::error("corrupt store refs: change");
      }
      auto ref = textOf(item.asArray()[0]);
      auto delta = item.asArray()[1].toInt64();
      if (!ref || !delta) return platform::error("corrupt store refs: change");
      auto held = c->refs.find(*ref);
      // The held count is taken only when a reference first appears; later items add to the
      // running total. With 1 held, +1 and then -2 go through 2 to 0, and the entry is erased.
      auto [at, fresh] = counts.try_emplace(*ref, held == c->refs.end() ? 0 : held->second);
      at->second += *delta;
      // Tested after each item, so order matters: with none held, -1 followed by +1 is refused
      // although the sum is 0.
      if (at->second < 0) return platform::error("no reference to remove: " + *ref);
    }
    for (const auto& [ref, count] : counts) {
      if (count == 0) {
        c->refs.erase(ref);
      } else {
        c->refs[ref] = count;
      }
    }
    return platform::ok();
  }
  if (op == "hashes") {
    const value* changes = f.member("changes");
    RETURN_IF_ERROR(f.check("hashes"));
    if (!changes->isArray()) return platform::error("corrupt store hashes: changes");
    // Decode everything first, so a malformed change alters nothing.
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> decoded;
    for (const auto& item : changes->asArray()) {
      if (!item.isArray() || item.asArray().size() != 3) {
        return platform::error("corrupt store hashes: change");
      }
      const auto& parts = item.asArray();
      auto key = textOf(parts[0]);
      auto field = textOf(parts[1]);
      std::optional<std::string> val;
      // Null means that the field is deleted. It is separated out first, so that an undecodable
      // value is an error and not taken for a deletion.
      if (!parts[2].isNull()) {
        val = textOf(parts[2]);
        if (!val) return platform::error("corrupt store hashes: value");
      }
      if (!key || !field) return platform::error("corrupt store hashes: field");
      decoded.emplace_back(std::move(*key), std::move(*field), std::move(val));
    }
    // Applied in list order, so the last change to a field wins.
    for (auto& [key, field, val] : decoded) {
      if (val) {
        c->hashes[key][field] = std::move(*val);
        continue;
      }
      auto it = c->hashes.find(key);
      // Deleting from a hash that does not exist is not an error.
      if (it == c->hashes.end()) continue;
      it->second.erase(field);
      // A hash that loses its last field goes too, so a deletion leaves no empty hash behind. The
      // iterator is not used after the erase.
      if (it->second.empty()) c->hashes.erase(it);
    }
    return platform::ok();
  }
  return platform::error("unknown store change: " + op);
}

platform::result<value> store::encodeState() {
  mu_.assertHeld();
  object state;
  // The tree is saved as one reference, so its changed folders must be stored before the snapshot
  // can name them. A failure here ends the snapshot.
  ASSIGN_OR_RETURN(nodeRef tree_root, tree_->flush());
  state["tree"] = refValue(tree_root);

  array sessions;
  for (const auto& [sid, s] : sessions_) {
    object o;
    o["sid"] = sid;
    o["uid"] = textValue(s.first);
    o["expires"] = s.second;
    sessions.push_back(std::move(o));
  }
  state["sessions"] = std::move(sessions);

  array apps;
  for (const auto& [aid, version] : apps_) {
    object o;
    o["aid"] = aid;
    o["version"] = textValue(version);
    apps.push_back(std::move(o));
  }
  state["apps"] = std::move(apps);

  array containers;
  for (const auto& [mid, c] : containers_) {
    object o;
    o["mid"] = mid;
    o["app"] = textValue(c->app);
    o["type"] = textValue(c->type);
    o["mark"] = textValue(c->mark);
    o["owner"] = textValue(c->owner);
    o["kind"] = c->kind;
    o["rights"] = c->rights;
    o["public"] = c->is_public;
    o["root"] = refValue(c->root);
    // Saved beside the root because, while it is true, the root does not describe the current
    // bytes.
    o["working"] = c->working;
    // The current rows are written in full, whereas a version below carries just the id of its
    // stored rows; loading therefore reads no row blocks.
    o["hashes"] = rowsValue(c->hashes);
    // Cannot be worked out from the versions, since drop_versions removes them and keeps the
    // number.
    o["next_version"] = c->next_version;
    array versions;
    for (const auto& [number, v] : c->versions) {
      object vo;
      vo["number"] = number;
      vo["root"] = refValue(v.root);
      vo["rows"] = v.rows_cid;
      vo["memo"] = textValue(v.memo);
      vo["at"] = v.at;
      versions.push_back(std::move(vo));
    }
    o["versions"] = std::move(versions);
    array refs;
    for (const auto& [ref, count] : c->refs) refs.push_back(array{textValue(ref), count});
    o["refs"] = std::move(refs);
    containers.push_back(std::move(o));
  }
  state["containers"] = std::move(containers);
  return value(std::move(state));
}

// Entries are added without clearing the maps, and an error part way keeps what was loaded before
// it, so this expects a store that holds no state yet.
platform::status store::loadState(const value& state) {
  mu_.assertHeld();
  fieldReader f(state);
  nodeRef tree_root = f.ref("tree");
  const value* sessions = f.member("sessions");
  const value* apps = f.member("apps");
  const value* containers = f.member("containers");
  // Also proves that the three pointers are not null before they are used below.
  RETURN_IF_ERROR(f.check("snapshot"));
  if (!sessions->isArray() || !apps->isArray() || !containers->isArray() || !tree_root.isFolder()) {
    return platform::error("corrupt store snapshot");
  }
  tree_ = std::make_unique<mutableTree>(folders_, tree_root);

  for (const auto& item : sessions->asArray()) {
    // A reader for each item keeps one item's errors apart from the next and lets the message name
    // the kind of record.
    fieldReader s(item);
    std::string sid = s.text("sid");
    std::string uid = s.text("uid");
    int64_t expires = s.integer("expires");
    RETURN_IF_ERROR(s.check("session"));
    sessions_[sid] = {uid, expires};
  }
  for (const auto& item : apps->asArray()) {
    fieldReader a(item);
    std::string aid = a.text("aid");
    std::string version = a.text("version");
    RETURN_IF_ERROR(a.check("app"));
    apps_[aid] = version;
  }
  for (const auto& item : containers->asArray()) {
    fieldReader r(item);
    auto c = std::make_unique<container>();
    c->mid = r.text("mid");
    c->app = r.text("app");
    c->type = r.text("type");
    c->mark = r.text("mark");
    c->owner = r.text("owner");
    c->kind = r.integer("kind");
    c->rights = r.integer("rights");
    c->is_public = r.flag("public");
    c->root = r.ref("root");
    c->working = r.flag("working");
    c->next_version = r.count("next_version");
    const value* hashes = r.member("hashes");
    const value* versions = r.member("versions");
    const value* refs = r.member("refs");
    RETURN_IF_ERROR(r.check("container"));
    auto rows = rowsFrom(*hashes);
    if (!rows || !versions->isArray() || !refs->isArray()) {
      return platform::error("corrupt store container " + c->mid);
    }
    c->hashes = std::move(*rows);
    for (const auto& vi : versions->asArray()) {
      fieldReader vr(vi);
      uint64_t number = vr.count("number");
      container::version v;
      v.root = vr.ref("root");
      v.rows_cid = vr.text("rows");
      v.memo = vr.text("memo");
      v.at = vr.integer("at");
      RETURN_IF_ERROR(vr.check("version"));
      c->versions[number] = std::move(v);
    }
    for (const auto& ri : refs->asArray()) {
      if (!ri.isArray() || ri.asArray().size() != 2) {
        return platform::error("corrupt store reference of " + c->mid);
      }
      auto ref = textOf(ri.asArray()[0]);
      auto count = ri.asArray()[1].toInt64();
      if (!ref || !count) return platform::error("corrupt store reference of " + c->mid);
      c->refs[*ref] = *count;
    }
    // The key gets its own copy, so it does not depend on the container whose ownership moves in
    // the same call.
    std::string mid = c->mid;
    containers_.emplace(std::move(mid), std::move(c));
  }
  return platform::ok();
}

}  // namespace devnode
