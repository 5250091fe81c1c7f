#pragma once

// The service's real request path in the test process, for the client's tests: a connection that
// hands each POST to the service's "/v1/request" or "/v1/sealed" handler, and a fixture with a
// service whose fingerprint has the form of a certificate's.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "../protocol/protocol_fixture.h"
#include "client/connection.h"
#include "client/invitation.h"
#include "protocol/sealed.h"

namespace client::testing {

namespace http = platform::http;
namespace json = platform::json;

inline constexpr char kFingerprint[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// What the in-process network does and has seen.
struct network {
  core::service* svc = nullptr;
  std::vector<std::string> paths;        // every path posted to, in order
  bool down = false;                     // every post fails as a broken connection would
  std::optional<http::response> canned;  // answered instead of the service
};

class inProcessConnection : public connection {
 public:
  explicit inProcessConnection(network& net) : net_(net) {}

  platform::result<http::response> post(std::string_view path, const http::headerMap& headers,
                                        std::string_view body) override {
    net_.paths.emplace_back(path);
    if (net_.down) return platform::fail("dial tcp 127.0.0.1:1: connection refused");
    if (net_.canned) return *net_.canned;
    http::request r;
    r.method = "POST";
    r.target = std::string(path);
    r.header = headers;
    r.body = std::make_unique<http::stringBody>(std::string(body));
    http::recordedResponse w;
    if (path == "/v1/request") {
      protocol::handle(*net_.svc, r, w);
    } else if (path == "/v1/sealed") {
      protocol::sealed(*net_.svc, r, w);
    } else {
      w.writeHeader(404);
    }
    http::response out;
    out.status = w.statusCode();
    out.body = w.body();
    return out;
  }

 private:
  network& net_;
};

// A service in process, and the connector that reaches it.
class inProcessFixture : public protocol::testing::serviceFixture {
 protected:
  void SetUp() override {
    serviceFixture::SetUp();
    core::config cfg;
    cfg.state_dir = dir_.string();
    cfg.node_id = "node-1";
    cfg.app_id = "app-1";
    cfg.public_url = "https://home.example/";
    core::state st;
    st.node_id = "node-1";
    svc_ = std::make_unique<core::service>(cfg, kFingerprint, st, "");
    svc_->node = &node_;
    svc_->transport_key = *platform::crypto::x25519GeneratePrivate();
    svc_->transport_public_key = *platform::crypto::x25519PublicKey(svc_->transport_key);
    net_.svc = svc_.get();
  }

  connector connect() {
    return [this](const serviceInfo&) -> platform::result<connectionPtr> {
      return connectionPtr(std::make_unique<inProcessConnection>(net_));
    };
  }

  // Issues an invitation as the service does and gives the JSON a device would receive.
  json::value issueJson(const std::string& kind, const std::string& user_id = "",
                        const std::string& issuer = "local") {
    platform::mutexGuard lock(svc_->mu);
    return protocol::invite(*svc_, kind, user_id, issuer);
  }

  invitation issue(const std::string& kind, const std::string& user_id = "",
                   const std::string& issuer = "local") {
    auto inv = invitationFromJson(issueJson(kind, user_id, issuer));
    EXPECT_TRUE(inv) << inv.error().text();
    return *inv;
  }

  platform::tempDir tmp_;
  network net_;
};

}  // namespace client::testing
