/*
 * Takes the key from its file or generates and stores a new one, then puts both through the same
 * size check; the public half is derived from the private bytes each time, not stored.
 */
#include "protocol/transport_key.h"

#include "platform/crypto.h"
#include "platform/fs.h"

namespace protocol {

platform::status loadTransportKey(core::service& s) {
  std::string path = s.cfg.state_dir + "/" + std::string(kTransportKeyFile);
  auto key = platform::readFile(path);
  if (!key) {
    // A missing file is the one read error that leads to a new key, so an unreadable key is not
    // replaced.
    if (!key.error().isNotFound()) return key.error();
    bool has_members;
    {
      platform::mutexGuard lock(s.mu);
      has_members = !s.st.users.empty();
    }
    if (has_members && s.cfg.isNodeTransport()) {
      return platform::fail("node transport key missing; restore it from the node backup");
    }
    ASSIGN_OR_RETURN(std::string fresh, platform::crypto::x25519GeneratePrivate());
    RETURN_IF_ERROR(platform::createExclusive(path, fresh, 0600));
    key = std::move(fresh);
  }
  if (key->size() != platform::crypto::kKeyBytes) {
    s.transport_key.clear();
    return platform::fail("crypto/ecdh: invalid private key size");
  }
  ASSIGN_OR_RETURN(std::string public_key, platform::crypto::x25519PublicKey(*key));
  s.transport_key = std::move(*key);
  s.transport_public_key = std::move(public_key);
  return platform::ok();
}

}  // namespace protocol
