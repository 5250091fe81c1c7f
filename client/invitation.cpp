/*
 * Converts invitations and bindings between JSON and their structs, checking them on the way in.
 * Invitation text passes through parseInvitation to invitationFromJson, which settles type and
 * version before reading the rest. Invitations and bindings describe the service with the same
 * fields, so both readers share readService and both writers share writeService. Readers and
 * writers must agree on the field names, or a written object can't be read back.
 */
#include "client/invitation.h"

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/url.h"

namespace client {

using platform::fail;
namespace json = platform::json;

namespace {

// Capital digits are refused, and empty text passes, so the length has to be checked separately.
bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Reads the members every invitation and binding carry about the service.
platform::result<serviceInfo> readService(const json::value& doc) {
  serviceInfo s;
  std::string key_text;
  RETURN_IF_ERROR(json::decodeField(doc, "node_id", s.node_id));
  RETURN_IF_ERROR(json::decodeField(doc, "app_id", s.app_id));
  RETURN_IF_ERROR(json::decodeField(doc, "endpoint", s.endpoint));
  RETURN_IF_ERROR(json::decodeField(doc, "certificate_sha256", s.certificate_sha256));
  RETURN_IF_ERROR(json::decodeField(doc, "transport", s.transport));
  RETURN_IF_ERROR(json::decodeField(doc, "transport_key", key_text));
  RETURN_IF_ERROR(json::decodeField(doc, "browser_url", s.browser_url));
  if (s.node_id.empty()) return fail("no node_id");
  auto url = platform::parseUrl(s.endpoint);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return fail("endpoint \"" + s.endpoint + "\" is not an http or https URL");
  }
  // The fingerprint may be empty; otherwise it has 64 digits, two for each of the 32 bytes of a
  // SHA-256.
  if (!s.certificate_sha256.empty() &&
      (s.certificate_sha256.size() != 64 || !isLowerHex(s.certificate_sha256))) {
    return fail("certificate_sha256 is not a SHA-256 in hexadecimal");
  }
  // An empty transport is accepted; any other value must be one that isNodeTransport recognizes.
  if (!s.transport.empty() && !s.isNodeTransport()) {
    return fail("unknown transport \"" + s.transport + "\"");
  }
  // Unlike the two fields above, the key is required: empty text can't yield 32 bytes. A valid key
  // is 43 characters long, as 43 times 6 bits is 258, enough for 256.
  auto key = platform::base64UrlDecode(key_text);
  if (!key || key->size() != platform::crypto::kKeyBytes) {
    return fail("transport_key is not a 32-byte key in unpadded Base64url");
  }
  s.transport_key = std::move(*key);
  return s;
}

// Leaves out node_id and app_id, which each caller writes itself. Without node_id, readService
// would refuse the result.
void writeService(json::writer& w, const serviceInfo& s) {
  w.stringField("endpoint", s.endpoint);
  w.stringField("certificate_sha256", s.certificate_sha256);
  w.stringField("transport", s.transport);
  w.stringField("transport_key", platform::base64UrlEncode(s.transport_key));
  w.stringField("browser_url", s.browser_url);
}

}  // namespace

// These texts are part of the format: invitationFromJson compares against them and writeInvitation
// emits them, so changing one makes invitations already issued unreadable.
std::string_view invitationType(invitationKind kind) {
  switch (kind) {
    case invitationKind::kSetup:
      return "marrowick-node-setup";
    case invitationKind::kMember:
      return "marrowick-household-invite";
    case invitationKind::kDevice:
      return "marrowick-user-identity";
  }
  return "";
}

platform::result<invitation> parseInvitation(std::string_view text) {
  auto doc = json::parse(text);
  // The parser's own error is dropped in favour of one fixed message.
  if (!doc) return fail("not a Marrowick invitation: the text is not JSON");
  return invitationFromJson(*doc);
}

platform::result<invitation> invitationFromJson(const json::value& doc) {
  // Gives every refusal below the same beginning, including those from readService.
  auto invalid = [](const std::string& why) {
    return fail("not a usable Marrowick invitation: " + why);
  };
  if (!doc.isObject()) return invalid("not a JSON object");
  invitation inv;
  std::string type;
  // Starts at 0 so that a version never filled in can't pass for 1.
  int64_t version = 0;
  if (!json::decodeField(doc, "type", type) || !json::decodeField(doc, "version", version)) {
    return invalid("malformed type or version");
  }
  if (type == invitationType(invitationKind::kSetup)) {
    inv.kind = invitationKind::kSetup;
  } else if (type == invitationType(invitationKind::kMember)) {
    inv.kind = invitationKind::kMember;
  } else if (type == invitationType(invitationKind::kDevice)) {
    inv.kind = invitationKind::kDevice;
  } else {
    // Refusing here matters because inv.kind would otherwise keep its initial value, and the kind
    // decides which operation enrollment calls.
    return invalid("unknown type \"" + type + "\"");
  }
  // Checked before the remaining fields, so an invitation of version 2 is refused for its version
  // and not for some field that differs.
  if (version != 1) return invalid("version " + std::to_string(version) + " is not supported");
  auto service = readService(doc);
  if (!service) return invalid(service.error().text());
  inv.service = std::move(*service);
  // The expiry time is only carried along: it isn't compared with the clock here, so an expired
  // invitation still parses.
  if (!json::decodeField(doc, "request_id", inv.request_id) ||
      !json::decodeField(doc, "secret", inv.secret) ||
      !json::decodeField(doc, "expires", inv.expires) ||
      !json::decodeField(doc, "user_id", inv.user_id) ||
      !json::decodeField(doc, "identity_mid", inv.identity_mid)) {
    return invalid("malformed request_id, secret, expires, user_id or identity_mid");
  }
  if (inv.request_id.empty() || inv.secret.empty()) return invalid("no request_id or secret");
  return inv;
}

void writeInvitation(json::writer& w, const invitation& inv) {
  w.beginObject();
  w.stringField("type", invitationType(inv.kind));
  // The one version that invitationFromJson accepts; the two have to change together.
  w.intField("version", 1);
  w.stringField("node_id", inv.service.node_id);
  w.stringField("app_id", inv.service.app_id);
  writeService(w, inv.service);
  w.stringField("request_id", inv.request_id);
  w.stringField("secret", inv.secret);
  w.intField("expires", inv.expires);
  w.stringField("user_id", inv.user_id);
  w.stringField("identity_mid", inv.identity_mid);
  w.endObject();
}

platform::result<binding> bindingFromJson(const json::value& doc) {
  if (!doc.isObject()) return fail("binding is not a JSON object");
  binding b;
  RETURN_IF_ERROR(json::decodeField(doc, "user_id", b.user_id));
  RETURN_IF_ERROR(json::decodeField(doc, "device_id", b.device_id));
  RETURN_IF_ERROR(json::decodeField(doc, "display_name", b.display_name));
  RETURN_IF_ERROR(json::decodeField(doc, "label", b.label));
  RETURN_IF_ERROR(json::decodeField(doc, "drive_mid", b.drive_mid));
  RETURN_IF_ERROR(json::decodeField(doc, "backup_mid", b.backup_mid));
  RETURN_IF_ERROR(json::decodeField(doc, "identity_mid", b.identity_mid));
  RETURN_IF_ERROR(json::decodeField(doc, "administrator", b.administrator));
  RETURN_IF_ERROR(json::decodeField(doc, "manage_devices", b.manage_devices));
  // Of the binding's own fields only these two must be non-empty; the label, names and mids may be
  // empty. readService adds its own demands, such as node_id and the transport key.
  if (b.user_id.empty() || b.device_id.empty()) return fail("binding lacks user_id or device_id");
  auto service = readService(doc);
  if (!service) return fail("binding: " + service.error().text());
  b.service = std::move(*service);
  return b;
}

void writeBinding(json::writer& w, const binding& b) {
  w.beginObject();
  w.stringField("user_id", b.user_id);
  w.stringField("device_id", b.device_id);
  w.stringField("display_name", b.display_name);
  w.stringField("label", b.label);
  w.stringField("node_id", b.service.node_id);
  w.stringField("app_id", b.service.app_id);
  w.stringField("drive_mid", b.drive_mid);
  w.stringField("backup_mid", b.backup_mid);
  w.stringField("identity_mid", b.identity_mid);
  writeService(w, b.service);
  w.boolField("administrator", b.administrator);
  w.boolField("manage_devices", b.manage_devices);
  w.endObject();
}

// Goes through text so that the list of fields stays in writeBinding alone. The dereference relies
// on the writer producing valid JSON.
json::value bindingJson(const binding& b) {
  json::writer w;
  writeBinding(w, b);
  return *json::parse(w.text());
}

}  // namespace client
