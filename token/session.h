// session.h - the connections of this process to its tokens.
//
// A token device id names one connection: the token, the plug generation
// seen when it was connected, and the state a real token keeps per channel
// (selected application, current file, last challenge, device
// authentication). Everything shared between processes (the security state,
// files, PINs) lives in the token's store.
#ifndef LUMO_TOKEN_SESSION_H
#define LUMO_TOKEN_SESSION_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rsa.h"
#include "secret.h"
#include "sm2.h"
#include "store.h"
#include "token_api.h"

namespace lumo::token {

inline constexpr size_t kMaxChallengeLen = 16;

// A plain session key the token keeps for one connection (ImportPlainSymKey).
struct SymKey {
  uint32_t alg = 0;
  SecretBytes key;
};

// A temporary SM2 key pair the token made for a key agreement (the
// temporary-key-pair command), named by a random value until an agreement
// takes it up; and an agreement set up with one (SM2KeyAgreementInit).
struct TempKeyPair {
  SecretBytes d;
  Sm2PublicKey pub;
  std::array<uint8_t, 32> value{};
};
struct Agreement {
  SecretBytes d;
  Sm2PublicKey pub;
};

// A private RSA key built for use on the token, with the file content it was
// built from. Building a key with its blinding costs about half a
// signature, so a key is built again only when its file changed.
struct BuiltRsaKey {
  SecretBytes content;
  RsaKey key;
};
// The same for an SM2 private key: building it (its public point checked
// against d, the key object made for OpenSSL) costs more than a signature.
struct BuiltSm2Key {
  SecretBytes content;
  std::unique_ptr<Sm2PrivateKey> key;
};

struct Connection {
  std::string token;
  uint64_t instance = 0;
  uint64_t generation = 0;
  uint32_t app_id = 0;  // application selection; 0 none
  uint32_t pin_refs = 0;
  std::optional<uint32_t> current_file;
  std::vector<uint8_t> challenge;  // the last GenRandom answer, if at most 16 bytes
  bool authenticated = false;      // device authentication succeeded
  std::map<uint32_t, SymKey> sym_keys;  // by key index; gone when the token is unplugged
  std::vector<TempKeyPair> temp_pairs;    // oldest first, not yet taken up by an agreement
  std::map<uint32_t, Agreement> agreements;  // by agreement number; gone when the token is unplugged
  std::map<uint32_t, BuiltRsaKey> rsa_keys;  // by private-key file id; dropped with the file
  std::map<uint32_t, BuiltSm2Key> sm2_keys;  // by private-key file id; dropped with the file

  // Hands out the last challenge once: a challenge is good for one check.
  std::vector<uint8_t> TakeChallenge() {
    std::vector<uint8_t> taken;
    taken.swap(challenge);
    return taken;
  }
};

// What an entry point works on: the token's store inside a transaction, the
// token's row as it was at the start of it, and this process's connection.
struct Device {
  Store& store;
  TokenInfo& info;
  Connection& conn;
};

enum class Access { kRead, kWrite };

// Connects to a plugged-in token; the same id again for a token already
// connected in this process. Unknown or unplugged: TK_DEVICE_REMOVED.
TKSTATUS ConnectToken(const std::string& name, uint32_t* id);
TKSTATUS DisconnectToken(uint32_t id);

// Runs fn on the connection's token inside one transaction. An unknown id, a
// token that is gone or unplugged, or one plugged again since the connection
// was made: TK_DEVICE_REMOVED, and fn is not run.
TKSTATUS WithDevice(uint32_t id, Access access, const std::function<TKSTATUS(Device&)>& fn);

// The names of the plugged-in tokens, ascending byte order.
std::vector<std::string> PluggedTokens();

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SESSION_H
