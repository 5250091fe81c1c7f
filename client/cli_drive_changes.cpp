// Commands that change the drive: mkdir, mv, cp, rm (to the trash), restore, purge and pin.
//
// Each change is sent with an operation ID that is remembered in the profile folder until the
// service reports it done. When the answer is lost or the change failed half way, the same
// command run again reuses that ID, and the service answers with the reply of the change it
// already made instead of making it twice; another command starts with a fresh ID.

#include <fmt/format.h>

#include "client/cli.h"
#include "client/drive_changes.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace client {

using platform::error;
namespace json = platform::json;

namespace {

// The profile file holding the change still waiting for an answer.
constexpr std::string_view kPendingChange = "pending-change.json";

// What identifies one change: its operation and values.
std::string changeKey(const driveChange& change) {
  json::object values;
  for (const auto& [k, v] : change.values) values[k] = v;
  return platform::crypto::sha256Hex(change.op + '\0' + json::encodeCompact(json::value(values)));
}

// The operation ID remembered for `key`, or "" when none (or another change) is remembered.
std::string rememberedID(const profile& p, const std::string& key) {
  auto text = platform::readFile(p.path(kPendingChange));
  if (!text) return "";
  auto doc = json::parse(*text);
  if (!doc || !doc->isObject()) return "";
  if (textMember(*doc, "change") != key) return "";
  return textMember(*doc, "operation_id");
}

std::string member(const json::value& reply, std::string_view key) {
  std::string direct = textMember(reply, key);
  if (!direct.empty()) return direct;
  const json::value* object = reply.find("object");
  return object == nullptr ? "" : textMember(*object, key);
}

// One line saying what was done.
std::string describe(const driveChange& change, const json::value& reply) {
  auto value = [&change](const std::string& key) {
    auto it = change.values.find(key);
    return it == change.values.end() ? std::string() : it->second;
  };
  const std::string& op = change.op;
  if (op == "folder_create") return "folder " + member(reply, "path");
  if (op == "object_move") {
    return "moved " + value("source_path") + " to " + textMember(reply, "destination_path");
  }
  if (op == "object_copy" || op == "backup_copy_to_files") {
    return "copied " + value("source_path") + " to " + textMember(reply, "destination_path");
  }
  if (op == "object_trash") {
    return "moved " + textMember(reply, "original_path") + " to the trash as " +
           textMember(reply, "trash_path");
  }
  if (op == "trash_restore") {
    return "restored " + value("trash_path") + " to " + textMember(reply, "path");
  }
  if (op == "object_purge") return "purged " + value("trash_path");
  if (op == "ipfs_pin") return "pinned " + value("cid") + " as " + textMember(reply, "path");
  return op + " done";
}

}  // namespace

int changeCommand(cliContext& ctx, const driveChange& change) {
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;

  std::string key = changeKey(change);
  std::string operation_id = rememberedID(*p, key);
  if (operation_id.empty()) {
    auto fresh = newOperationID();
    if (!fresh) return ctx.fail(failureClass::kProfile, fresh.error());
    operation_id = std::move(*fresh);
    json::object pending;
    pending["change"] = key;
    pending["operation_id"] = operation_id;
    auto saved = platform::atomicBytes(p->path(kPendingChange),
                                       json::encodeIndented(json::value(std::move(pending))));
    if (!saved) return ctx.fail(failureClass::kProfile, saved.error());
  }

  auto answer = applyChange(*c, change, operation_id);
  if (!answer && !answer.error().isRefused()) {
    // The change may have been made: the same command run again finishes it exactly once.
    return ctx.fail(failureClass::kTransport,
                    error(answer.error().text() +
                          "; the change may have been made: run the same command again to "
                          "finish it (it will not be made twice)"));
  }
  // A refusal keeps the ID too: the service may have failed after the node made the change
  // (a failed change records nothing, so running it again under the same ID is safe).
  if (!answer) return ctx.failCall(answer.error());
  (void)platform::removeFile(p->path(kPendingChange));
  if (ctx.json()) {
    ctx.printJson(*answer);
  } else {
    ctx.say(describe(change, *answer));
  }
  return kExitOk;
}

}  // namespace client
