/*
 * Checks how an invitation and a device's binding are read from JSON and written back. Most cases
 * start from one valid document and change a single field, so a refusal can be traced to that
 * field. Round trips compare parsed documents, which makes a lost or altered field fail while
 * spacing does not matter. Empty strings matter throughout: some fields may be empty, others make
 * the document unusable.
 */
#include "client/invitation.h"

#include <gtest/gtest.h>

namespace client {
namespace {

namespace json = platform::json;

// A device invitation as the service writes it.
json::value validInvitation() {
  // The transport key is 32 bytes in base64url without padding, which takes 43 characters. The
  // refusal cases rely on that length: one adds the padding sign, another drops the last
  // character.
  return *json::parse(R"({
    "type": "marrowick-user-identity", "version": 1, "node_id": "node-1", "app_id": "app-1",
    "endpoint": "https://home.example:8443",
    "certificate_sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "transport": "", "transport_key": "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08",
    "browser_url": "https://home.example:8443/?n=node-1", "request_id": "req", "secret": "sec",
    "expires": 1800000600, "user_id": "user-1", "identity_mid": "identity-1"})");
}

TEST(InvitationTest, ReadsAValidInvitation) {
  auto inv = invitationFromJson(validInvitation());
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->kind, invitationKind::kDevice);
  EXPECT_EQ(inv->service.node_id, "node-1");
  EXPECT_EQ(inv->service.transport_key.size(), 32u);
  EXPECT_FALSE(inv->service.isNodeTransport());
  EXPECT_EQ(inv->request_id, "req");
  EXPECT_EQ(inv->expires, 1800000600);
  EXPECT_EQ(inv->identity_mid, "identity-1");

  // Writing the parsed invitation must give every field back, the empty transport included.
  json::writer w;
  writeInvitation(w, *inv);
  EXPECT_EQ(*json::parse(w.text()), validInvitation());
}

TEST(InvitationTest, KindsAndRefusals) {
  struct {
    const char* name;
    const char* key;
    // A json::value and not a string, so that rows can also put a number or a text of the wrong
    // type in place.
    json::value v;
    std::string want;  // "" = accepted; else a part of the error
  } cases[] = {
      {"setup", "type", "marrowick-node-setup", ""},
      {"member", "type", "marrowick-household-invite", ""},
      {"node transport over http", "transport", "tarnvel", ""},
      {"no fingerprint", "certificate_sha256", "", ""},
      {"unknown type", "type", "marrowick-other", "unknown type"},
      {"version 2", "version", 2, "version 2"},
      {"version as text", "version", "1", "malformed type or version"},
      {"no node", "node_id", "", "no node_id"},
      {"ftp endpoint", "endpoint", "ftp://home.example", "not an http or https URL"},
      {"relative endpoint", "endpoint", "/v1", "not an http or https URL"},
      {"short fingerprint", "certificate_sha256", "00ff", "certificate_sha256"},
      {"upper-case fingerprint", "certificate_sha256",
       "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", "certificate_sha256"},
      {"unknown transport", "transport", "pigeon", "unknown transport"},
      {"padded transport key", "transport_key",
       "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08=", "transport_key"},
      {"short transport key", "transport_key", "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK0",
       "transport_key"},
      {"no secret", "secret", "", "no request_id or secret"},
      {"expires as text", "expires", "soon", "malformed"},
  };
  for (const auto& tc : cases) {
    json::value doc = validInvitation();
    // Replaces one field of a fresh copy, so no row sees the change of another.
    doc[tc.key] = tc.v;
    auto inv = invitationFromJson(doc);
    if (tc.want.empty()) {
      // The streamed text is evaluated when the expectation fails, so error() is not asked of an
      // accepted invitation.
      EXPECT_TRUE(inv) << tc.name << ": " << inv.error().text();
    } else {
      ASSERT_FALSE(inv) << tc.name;
      EXPECT_NE(inv.error().text().find(tc.want), std::string::npos)
          << tc.name << ": " << inv.error().text();
      // rfind with position 0 can match at the start alone, so this demands the prefix at the very
      // beginning of the text.
      EXPECT_EQ(inv.error().text().rfind("not a usable Marrowick invitation: ", 0), 0u);
    }
  }
  // Text that is no JSON and JSON that is no object are both refused, before a field is looked at.
  EXPECT_FALSE(parseInvitation("not json"));
  EXPECT_FALSE(parseInvitation("[1]"));
}

TEST(InvitationTest, BindingRoundTrip) {
  json::value doc = *json::parse(R"({
    "user_id": "u", "device_id": "d", "display_name": "Ann", "label": "Ann's phone",
    "node_id": "node-1", "app_id": "app-1", "drive_mid": "drive", "backup_mid": "backups",
    "identity_mid": "identity", "endpoint": "https://home.example",
    "certificate_sha256": "", "transport": "",
    "transport_key": "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08",
    "browser_url": "https://home.example/?n=node-1", "administrator": true,
    "manage_devices": false})");
  auto b = bindingFromJson(doc);
  ASSERT_TRUE(b) << b.error().text();
  // The two flags differ in the document, so reading one in place of the other would show.
  EXPECT_TRUE(b->administrator);
  EXPECT_FALSE(b->manage_devices);
  EXPECT_EQ(bindingJson(*b), doc);

  // A binding without a device id is refused, although the empty fingerprint and transport above
  // are accepted.
  json::value no_device = doc;
  no_device["device_id"] = "";
  EXPECT_FALSE(bindingFromJson(no_device));
  json::value bad_flag = doc;
  // A flag has to be a JSON boolean; a text such as "yes" is an error and is not read as true or
  // false.
  bad_flag["administrator"] = "yes";
  EXPECT_FALSE(bindingFromJson(bad_flag));
}

}  // namespace
}  // namespace client
