/*
 * Takes browser pairing through the whole service: a browser signs a code with its own key, a
 * phone that has claimed the node sends the values with devices.pair_browser, and the browser
 * polls devices.browser_status until it is bound to a device. The service tests share the
 * fixture's clock, whose current time is now_, and the state in svc_, which is read only under its
 * mutex. Error texts are compared exactly, because they show which check refused a request. The
 * plain tests at the end need no service: they cover the numbering of labels, the signed text and
 * the printable form of a code.
 */
#include <gtest/gtest.h>

#include "client/browser_pairing.h"
#include "protocol/labels.h"

#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

// A browser as the web app is one: its own key, a random request id, and a code it signs.
struct testBrowser {
  testDevice device;
  // 32 random bytes for each object, so a temporary testBrowser() also serves as a source of an
  // unused request id.
  std::string request_id = platform::base64UrlEncode(*platform::crypto::randomBytes(32));

  // The values a phone sends for this browser's code, signed for node-1 and app-1.
  std::map<std::string, std::string> code(int64_t expires,
                                          const std::string& label = "Chrome Mac 1",
                                          const std::string& node_id = "node-1") const {
    // The signature covers the values given here, so changing one in the returned map afterwards
    // leaves a signature that no longer fits. A refusal by makeBrowserCode is not handled: the
    // result is dereferenced at once.
    client::browserCode c =
        *client::makeBrowserCode(device.deviceKey(), request_id, node_id, "app-1", expires, label);
    return client::browserCodeValues(c);
  }
};

class BrowserPairingTest : public serviceFixture {
 protected:
  void SetUp() override {
    serviceFixture::SetUp();
    // Makes phone_ the first device of the first user; member() relies on that user being there.
    ASSERT_TRUE(claim(phone_).ok());
  }
  // Expires 300 s ahead, within the 600 s that the service accepts. Repeated calls for one browser
  // keep its key and request id, but the expiry follows the clock.
  outcome pair(testBrowser& b, const std::string& label = "Chrome Mac 1") {
    return call(phone_, "devices.pair_browser", b.code(now_ + 300, label));
  }
  outcome poll(testBrowser& b) {
    return call(b.device, "devices.browser_status", {{"request_id", b.request_id}});
  }
  // Returns a reference into the service's state, so the caller must hold svc_->mu for as long as
  // it uses the result, not just during the call.
  const core::user& member() {
    svc_->mu.assertHeld();
    return svc_->st.users.begin()->second;
  }
  // Takes the mutex itself and counts the phone too: 1 means that no browser was added.
  size_t deviceCount() {
    platform::mutexGuard lock(svc_->mu);
    return member().devices.size();
  }

  testDevice phone_;
};

TEST_F(BrowserPairingTest, MalformedCodesAreRefused) {
  testBrowser b;
  auto base = b.code(now_ + 300);
  // The decoded 32 bytes, from which the cases below build ids and a key that are one byte off.
  std::string raw_id = *platform::base64UrlDecode(b.request_id);
  // Each case replaces one value and leaves the old signature, yet the answer is never "invalid
  // browser proof": the form and expiry are judged before the signature. The standard Base64 id is
  // always refused, whatever the random bytes, since 32 bytes encode with a trailing "=".
  struct malformed {
    const char* name;
    std::string key;
    std::string value;
  } cases[] = {
      {"padded request id", "request_id", b.request_id + "="},
      {"31-byte request id", "request_id", platform::base64UrlEncode(raw_id.substr(0, 31))},
      {"33-byte request id", "request_id", platform::base64UrlEncode(raw_id + "x")},
      {"standard Base64 request id", "request_id", platform::base64Encode(raw_id)},
      {"31-byte key", "public_key", platform::base64UrlEncode(raw_id.substr(0, 31))},
      {"signature that does not decode", "signature", "not base64!"},
      {"expiry not decimal", "expires", "12e3"},
      {"blank label", "label", "   "},
      {"label with a line feed", "label", "Chrome\nMac 1"},
      {"expiry now", "expires", std::to_string(now_)},
      {"expiry 601 s ahead", "expires", std::to_string(now_ + 601)},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's damage does not carry over into the next.
    auto values = base;
    values[c.key] = c.value;
    EXPECT_EQ(call(phone_, "devices.pair_browser", values).code(),
              "invalid or expired browser code")
        << c.name;
  }
  EXPECT_EQ(deviceCount(), 1u);
}

TEST_F(BrowserPairingTest, ExpiryUpToTenMinutesAheadIsAccepted) {
  // Both codes are properly signed for their own expiry, so only the distance in time decides: 601
  // s is refused and 600 s is still accepted.
  testBrowser late, ok;
  EXPECT_EQ(call(phone_, "devices.pair_browser", late.code(now_ + 601)).code(),
            "invalid or expired browser code");
  EXPECT_TRUE(call(phone_, "devices.pair_browser", ok.code(now_ + 600)).ok());
}

TEST_F(BrowserPairingTest, TamperedCodesFailTheProof) {
  testBrowser b, other;
  struct tampered {
    const char* name;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"other label", b.code(now_ + 300)},
      {"other expiry", b.code(now_ + 300)},
      {"other key", b.code(now_ + 300)},
      {"signed for another node", b.code(now_ + 300, "Chrome Mac 1", "node-2")},
  };
  // The replacements are well formed, and 200 s is within the allowed time, so they pass the
  // earlier checks and fail only at the signature. The fourth case is left as it is: its signature
  // already covers the wrong node.
  cases[0].values["label"] = "Chrome Mac 7";
  cases[1].values["expires"] = std::to_string(now_ + 200);
  cases[2].values["public_key"] = other.device.key();
  for (const auto& c : cases) {
    EXPECT_EQ(call(phone_, "devices.pair_browser", c.values).code(), "invalid browser proof")
        << c.name;
  }
  EXPECT_EQ(deviceCount(), 1u);
}

TEST_F(BrowserPairingTest, PollingFollowsTheCode) {
  testBrowser b;
  // Nothing has been approved yet, and a request id unknown to the service answers "pending" and
  // not an error, so a browser can start polling at once.
  outcome pending = poll(b);
  ASSERT_TRUE(pending.ok()) << pending.code();
  EXPECT_EQ(pending.text("status"), "pending");

  auto values = b.code(now_ + 120);
  ASSERT_TRUE(call(phone_, "devices.pair_browser", values).ok());
  // Approving the same code again answers the same and adds nothing.
  outcome again = call(phone_, "devices.pair_browser", values);
  ASSERT_TRUE(again.ok()) << again.code();
  // The phone and one browser.
  EXPECT_EQ(deviceCount(), 2u);

  outcome bound = poll(b);
  ASSERT_TRUE(bound.ok()) << bound.code();
  EXPECT_EQ(bound.text("label"), "Chrome Mac 1");
  EXPECT_EQ(bound.text("user_id"), call(phone_, "identity.get").text("user_id"));
  EXPECT_FALSE(bound.data().find("manage_devices")->asBool());
  EXPECT_EQ(bound.body.find("session_expires_at")->toInt64(), now_ + core::kBrowserSessionSeconds);

  // The browser is a device of its own now, with a session renewed by each request.
  advance(3600);
  outcome who = call(b.device, "identity.get");
  ASSERT_TRUE(who.ok()) << who.code();
  EXPECT_EQ(who.text("device_id"), bound.text("device_id"));
  // now_ has moved on by 3600 s since the poll, so the expected end has moved with it. The code
  // ran out after 120 s, which shows that the session does not depend on the code's expiry.
  EXPECT_EQ(who.body.find("session_expires_at")->toInt64(), now_ + core::kBrowserSessionSeconds);
  // 0 stands for no end: the phone's session does not run out.
  EXPECT_EQ(call(phone_, "identity.get").body.find("session_expires_at")->toInt64(), 0);

  // Past the code's expiry the record no longer answers, but the device stays.
  advance(120);
  EXPECT_EQ(poll(b).code(), "browser code expired or already used");
  EXPECT_TRUE(call(b.device, "devices.list").ok());
}

TEST_F(BrowserPairingTest, AnIdleSessionEnds) {
  testBrowser b;
  ASSERT_TRUE(pair(b).ok());
  ASSERT_TRUE(poll(b).ok());
  // One second before the end the session still counts, and the request that follows starts a full
  // new period.
  advance(core::kBrowserSessionSeconds - 1);
  ASSERT_TRUE(call(b.device, "identity.get").ok());  // renewed from here
  // Exactly one period after the renewal, so the end itself is already outside the session.
  advance(core::kBrowserSessionSeconds);
  EXPECT_EQ(call(b.device, "identity.get").code(), "device access revoked or not enrolled");
  // A request of the expired browser does not revive it.
  EXPECT_EQ(call(b.device, "identity.get").code(), "device access revoked or not enrolled");
}

TEST_F(BrowserPairingTest, RevokedBrowserIsToldSo) {
  testBrowser b;
  ASSERT_TRUE(pair(b).ok());
  std::string id = poll(b).text("device_id");
  testDevice tablet;
  enrollDevice(phone_, tablet, "android");
  ASSERT_TRUE(call(phone_, "devices.revoke", {{"device_id", id}}).ok());
  // Polling names the revocation, while an ordinary request gets the same text as a device that
  // was never enrolled.
  EXPECT_EQ(poll(b).code(), "browser access revoked");
  EXPECT_EQ(call(b.device, "identity.get").code(), "device access revoked or not enrolled");
  // The same code approved again does not bring it back.
  EXPECT_EQ(pair(b).code(), "browser code already used");
}

TEST_F(BrowserPairingTest, CodesAndKeysAreUsedOnce) {
  testBrowser b;
  ASSERT_TRUE(pair(b).ok());
  // The same request id with another key.
  testBrowser thief;
  // The thief signs with its own key, so the proof is valid and the refusal can come only from the
  // request id being taken.
  thief.request_id = b.request_id;
  EXPECT_EQ(pair(thief).code(), "browser code already used");
  // The same key under a new request id.
  client::browserCode reused =
      *client::makeBrowserCode(b.device.deviceKey(), testBrowser().request_id, "node-1", "app-1",
                               now_ + 300, "Chrome Mac 1");
  EXPECT_EQ(call(phone_, "devices.pair_browser", client::browserCodeValues(reused)).code(),
            "generate a new browser code");
  // Polling with another key than the code's.
  EXPECT_EQ(call(thief.device, "devices.browser_status", {{"request_id", b.request_id}}).code(),
            "browser code expired or already used");

  // A key that already belongs to a device (the phone's own) cannot pair.
  client::browserCode c = *client::makeBrowserCode(phone_.deviceKey(), testBrowser().request_id,
                                                   "node-1", "app-1", now_ + 300, "Chrome Mac 1");
  EXPECT_EQ(call(phone_, "devices.pair_browser", client::browserCodeValues(c)).code(),
            "generate a new browser code");
}

TEST_F(BrowserPairingTest, OnlyAPhoneThatManagesApproves) {
  testBrowser first;
  ASSERT_TRUE(pair(first).ok());
  ASSERT_TRUE(poll(first).ok());
  testDevice desktop;
  enrollDevice(phone_, desktop, "desktop");
  std::string browser_id = call(first.device, "identity.get").text("device_id");
  // Even a browser given the manager right may not approve browsers.
  ASSERT_TRUE(call(phone_, "devices.promote", {{"device_id", browser_id}}).ok());
  testBrowser b;
  // The code is valid for both approvers, so the refusal depends on who sends it and not on what
  // is sent.
  for (testDevice* approver : {&first.device, &desktop}) {
    EXPECT_EQ(call(*approver, "devices.pair_browser", b.code(now_ + 300)).code(),
              "approve browser pairing from a mobile device manager");
  }
  // The phone, the first browser and the desktop; `b` was not added.
  EXPECT_EQ(deviceCount(), 3u);
}

TEST_F(BrowserPairingTest, GeneratedLabelsAreNumberedPastTheMembersDevices) {
  // The second "Chrome Mac 1" meets 1 and 4 in use and becomes 5: numbering goes on past the
  // highest and does not fill the gap at 2.
  for (const char* label : {"Chrome Mac 1", "Chrome Mac 4", "Chrome Mac 1", "My laptop"}) {
    testBrowser b;
    ASSERT_TRUE(pair(b, label).ok());
  }
  // A multiset, so that two devices left with the same label would show up in the comparison.
  std::multiset<std::string> labels;
  {
    // member() asserts that this mutex is held. The block ends the guard as soon as the labels are
    // copied.
    platform::mutexGuard lock(svc_->mu);
    for (const auto& [id, d] : member().devices) labels.insert(d.label);
    // The pairing record keeps the final label.
    for (const auto& [id, inv] : svc_->st.invitations) {
      if (inv.kind == "browser") {
        EXPECT_TRUE(labels.contains(inv.label));
      }
    }
  }
  EXPECT_EQ(labels, (std::multiset<std::string>{"Ann's phone", "Chrome Mac 1", "Chrome Mac 4",
                                                "Chrome Mac 5", "My laptop"}));
}

TEST(BrowserDeviceLabel, Table) {
  core::user member;
  int n = 0;
  // The highest usable numbers are 4 for Chrome Mac, 2 for Firefox and 9 for Samsung. "x" is no
  // number, and 18446744073709551615 is the largest unsigned 64-bit value, which has no successor;
  // the expected results show that neither counts.
  for (const char* label :
       {"Chrome Mac 1", "Chrome Mac 4", "Chrome Mac x", "Firefox Linux PC 2",
        "Samsung Internet Android phone 9", "Chrome Mac 18446744073709551615"}) {
    core::device d;
    d.label = label;
    member.devices["d" + std::to_string(n++)] = d;
  }
  // A number not above the highest in use becomes that highest plus one: Firefox 1 turns into 3
  // although only 2 is taken. A higher one stays, as Chrome Mac 9 does. Labels outside the
  // generated form come back unchanged: 0, a negative or too large number, an unknown name or
  // other letter case.
  struct row {
    std::string requested, expected;
  } rows[] = {
      {"Chrome Mac 1", "Chrome Mac 5"},
      {"Chrome Mac 9", "Chrome Mac 9"},
      {"Chrome Mac 4", "Chrome Mac 5"},
      {"Firefox Linux PC 1", "Firefox Linux PC 3"},
      {"Samsung Internet Android phone 1", "Samsung Internet Android phone 10"},
      {"Safari iPhone 1", "Safari iPhone 1"},
      {"My laptop", "My laptop"},
      {"Laptop", "Laptop"},
      {"Chrome Mac 0", "Chrome Mac 0"},
      {"Chrome Mac -1", "Chrome Mac -1"},
      {"Chrome Toaster 1", "Chrome Toaster 1"},
      {"chrome Mac 1", "chrome Mac 1"},
      {"Chrome Mac 99999999999999999999", "Chrome Mac 99999999999999999999"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(browserDeviceLabel(member, r.requested), r.expected) << r.requested;
  }
}

TEST(BrowserPairingText, IsSevenLinesUnderTheDomainLabel) {
  // Six line feeds join the seven values and none follows the last. A line feed inside a value
  // would shift the lines after it, so the order and the separators are part of what gets signed.
  EXPECT_EQ(browserPairingText("R", "node-1", "app-1", "K", "1800000300", "Chrome Mac 1"),
            "marrowick-browser-pair-v1\nR\nnode-1\napp-1\nK\n1800000300\nChrome Mac 1");
  // 25 is the length of the visible text, so a terminating zero counted into the label would fail
  // here.
  EXPECT_EQ(kBrowserPairingDomainLabel.size(), 25u);
}

TEST(BrowserCode, TextFormRoundTripsAndRefusesDamage) {
  auto key = *client::deviceKey::generate();
  // Fixed bytes, but 32 of them, the length a request id must have.
  std::string id = platform::base64UrlEncode(std::string(32, 'r'));
  client::browserCode c =
      *client::makeBrowserCode(key, id, "node-1", "app-1", 1800000300, "Chrome Mac 1");
  std::string text = client::formatBrowserCode(c);
  // Blanks before the code and a line feed after it are accepted, as copying and pasting may add
  // them.
  auto back = client::parseBrowserCode("  " + text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  // Compares all the values that would be sent, so a field lost or altered in the text form shows
  // up.
  EXPECT_EQ(client::browserCodeValues(*back), client::browserCodeValues(c));
  // Damage at either end counts: a text cut in half, a letter in front and an extra part behind
  // must all be refused, not trimmed to something that parses.
  for (std::string bad : {std::string(""), text.substr(0, text.size() / 2), "x" + text,
                          text + ".extra", std::string("marrowick-browser-1.a.b.c.d.e")}) {
    EXPECT_FALSE(client::parseBrowserCode(bad)) << bad;
  }
}

}  // namespace
}  // namespace protocol::testing
