// transmit.cpp - the raw command channel: a table of the commands this token
// understands, keyed by class, instruction, P1 and P2.
#include <openssl/crypto.h>

#include <cstring>

#include "agreement.h"
#include "answer.h"
#include "entry_points.h"
#include "rsa.h"
#include "session.h"
#include "sym_keys.h"

namespace lumo::token::impl {
namespace {

constexpr uint32_t kSwOk = 0x9000;
constexpr uint32_t kSwWrongLength = 0x6700;
constexpr uint32_t kSwUnknownInstruction = 0x6D00;
constexpr uint32_t kSwNotFound = 0x6A88;
constexpr uint32_t kSwWrongData = 0x6A80;
constexpr uint32_t kSwFailed = 0x6F00;

// An answer may carry key material: it is wiped when it goes away.
struct Reply {
  std::vector<uint8_t> data;
  uint32_t sw = kSwOk;
  ~Reply() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

// The two capability values, big-endian at bytes 8 to 11 and 12 to 15.
void CapabilityQuery(Device& d, const uint8_t*, uint32_t, Reply& reply) {
  reply.data.assign(8, 0);
  PutBe32(reply.data, d.info.capability_first);
  PutBe32(reply.data, d.info.capability_second);
}

// Sent by the caller after a refused device authentication. The refusal has
// been counted by KeyExternAuth already; the command is acknowledged.
void AuthenticationFailed(Device&, const uint8_t*, uint32_t, Reply&) {}

// Ends the session key whose index is P2 (80 64 01 k 00).
void DestroyKey(Device& d, const uint8_t* cmd, uint32_t cmd_len, Reply& reply) {
  if (cmd_len != 5) {
    reply.sw = kSwWrongLength;
  } else if (!DestroySymKey(d.conn, cmd[3])) {
    reply.sw = kSwNotFound;
  }
}

// Makes a temporary SM2 key pair for a key agreement (80 B0 00 01 00); its
// answer is laid out in agreement.h.
void TempKeyPairCommand(Device& d, const uint8_t*, uint32_t cmd_len, Reply& reply) {
  if (cmd_len != 5) {
    reply.sw = kSwWrongLength;
  } else if (!NewTempKeyPair(d.conn, &reply.data)) {
    reply.data.clear();
    reply.sw = kSwFailed;
  }
}

// Ends the key agreement whose number is P2 (80 64 04 n 00).
void ReleaseAgreementCommand(Device& d, const uint8_t* cmd, uint32_t cmd_len, Reply& reply) {
  if (cmd_len != 5) {
    reply.sw = kSwWrongLength;
  } else if (!ReleaseAgreement(d.conn, cmd[3])) {
    reply.sw = kSwNotFound;
  }
}

// Generates an RSA key pair and hands it out whole (80 CA 01 01 02, the bit
// length big-endian): the bit length, then n, e, d, p, q, d mod (p - 1),
// d mod (q - 1) and q^-1 mod p as items of a tag (0x20, 0x22 to 0x28), a
// 16-bit length and the value.
void GenerateRsaKey(Device&, const uint8_t* cmd, uint32_t cmd_len, Reply& reply) {
  if (cmd_len != 7 || cmd[4] != 2) {
    reply.sw = kSwWrongLength;
    return;
  }
  uint32_t bits = (uint32_t{cmd[5]} << 8) | cmd[6];
  if (!RsaBitsSupported(bits)) {
    reply.sw = kSwWrongData;
    return;
  }
  RsaKey rsa = RsaGenerate(bits);
  std::vector<SecretBytes> parts = rsa ? RsaComponents(rsa.get()) : std::vector<SecretBytes>{};
  if (parts.empty()) {
    reply.sw = kSwFailed;
    return;
  }
  static constexpr uint8_t kTags[] = {0x20, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  reply.data.reserve(2 + 3 * sizeof kTags + 5 * bits / 16 + 2 * bits / 8 + 4);
  PutBe16(reply.data, bits);
  for (size_t i = 0; i < parts.size(); ++i) {
    reply.data.push_back(kTags[i]);
    PutBe16(reply.data, static_cast<uint32_t>(parts[i].size()));
    reply.data.insert(reply.data.end(), parts[i].data(), parts[i].data() + parts[i].size());
  }
}

struct Command {
  uint8_t header[4];  // CLA INS P1 P2
  uint8_t header_len; // 3 when P2 is an argument
  Access access;
  void (*run)(Device&, const uint8_t* cmd, uint32_t cmd_len, Reply&);
};

const Command kCommands[] = {
    {{0x80, 0xE2, 0x0D, 0x00}, 4, Access::kRead, CapabilityQuery},
    {{0x80, 0xE2, 0x09, 0x01}, 4, Access::kRead, AuthenticationFailed},
    {{0x80, 0x64, 0x01, 0x00}, 3, Access::kRead, DestroyKey},
    {{0x80, 0xB0, 0x00, 0x01}, 4, Access::kRead, TempKeyPairCommand},
    {{0x80, 0x64, 0x04, 0x00}, 3, Access::kRead, ReleaseAgreementCommand},
    {{0x80, 0xCA, 0x01, 0x01}, 4, Access::kRead, GenerateRsaKey},
};

const Command* FindCommand(const uint8_t* cmd, uint32_t cmd_len) {
  if (cmd_len < 4) return nullptr;
  for (const Command& c : kCommands)
    if (std::memcmp(c.header, cmd, c.header_len) == 0) return &c;
  return nullptr;
}

}  // namespace

TKSTATUS Transmit(uint32_t dev, const uint8_t* cmd, uint32_t cmd_len, uint8_t* answer, uint32_t* answer_len,
                  uint32_t* sw) {
  if (!cmd || cmd_len == 0 || !answer_len || !sw) return TK_INVALID_PARAM;
  const Command* command = FindCommand(cmd, cmd_len);
  return WithDevice(dev, command ? command->access : Access::kRead, [&](Device& d) {
    Reply reply;
    if (command) {
      command->run(d, cmd, cmd_len, reply);
    } else {
      reply.sw = cmd_len < 4 ? kSwWrongLength : kSwUnknownInstruction;
    }
    if (reply.data.size() > *answer_len || (!answer && !reply.data.empty())) {
      *answer_len = static_cast<uint32_t>(reply.data.size());
      return TK_BUFFER_TOO_SMALL;
    }
    if (!reply.data.empty()) std::memcpy(answer, reply.data.data(), reply.data.size());
    *answer_len = static_cast<uint32_t>(reply.data.size());
    *sw = reply.sw;
    return TK_OK;
  });
}

}  // namespace lumo::token::impl
