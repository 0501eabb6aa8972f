// token_fixture.h - a fresh token home per test, and the caller's side of
// device authentication and the PIN proof, computed here independently of
// the token with OpenSSL's EVP interface.
#ifndef LUMO_TESTS_TOKEN_FIXTURE_H
#define LUMO_TESTS_TOKEN_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "entry_points.h"
#include "store.h"

namespace lt = lumo::token;

using Bytes = std::vector<uint8_t>;

// With padding off, the input must be a whole number of 16-byte blocks, or EVP_EncryptFinal_ex
// fails; callers pad first. ECB callers pass a null iv.
inline Bytes Encrypt(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const Bytes& in) {
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv), 1);
  // Otherwise OpenSSL would add a full padding block, and a 16-byte input would give 32 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The device authentication answer: SM4-ECB of the challenge, zero-padded to 16.
inline Bytes DevAuthAnswer(const std::string& key, Bytes challenge) {
  // Also cuts a longer challenge to 16 bytes; an 8-byte one gets 8 zero bytes. The parameter is a
  // copy, so the caller's challenge is unchanged.
  challenge.resize(16, 0);
  return Encrypt(EVP_sm4_ecb(), reinterpret_cast<const uint8_t*>(key.data()), nullptr, challenge);
}

// The PIN proof of the caller and, when new_pin is given, the enciphered new PIN.
struct PinProof {
  Bytes proof;
  // Stays empty when no new PIN is given.
  Bytes new_pin;
};

inline PinProof ComputeProof(const std::string& pin, const Bytes& challenge, const std::string* new_pin = nullptr) {
  Bytes block(pin.begin(), pin.end());
  block.insert(block.end(), challenge.begin(), challenge.end());
  uint8_t d[20];
  SHA1(block.data(), block.size(), d);
  // With the hash above this makes eight rounds, each over the digest before it. The first 16
  // bytes of d are the AES key.
  for (int i = 0; i < 7; ++i) SHA1(d, 20, d);
  uint8_t e[20];
  // A ninth hash supplies both IVs: bytes 0 to 15 for the proof and bytes 4 to 19 for the new PIN.
  SHA1(d, 20, e);
  const uint8_t marker[16] = TK_PIN_PROOF_MARKER;
  PinProof out;
  out.proof = Encrypt(EVP_aes_128_cbc(), d, e, Bytes(marker, marker + 16));
  if (new_pin) {
    Bytes padded(new_pin->begin(), new_pin->end());
    // From 1 to 16 bytes are added, each holding the count: a 6-character PIN gets ten bytes of
    // 0x0A, and a 16-character PIN gets a whole extra block.
    size_t pad = 16 - padded.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    out.new_pin = Encrypt(EVP_aes_128_cbc(), d, e + 4, padded);
  }
  return out;
}

inline Bytes Challenge(uint32_t dev, uint32_t len = 16) {
  Bytes challenge(len);
  EXPECT_EQ(VexaCryptGenRandom(dev, challenge.data(), len), TK_OK);
  return challenge;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/lumotoken-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    home_ = dir_ + "/home";
    // The variable holds for the whole process, so a derived SetUp has to run this one before it
    // makes or connects a token.
    setenv("LUMO_TOKEN_HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static lt::TokenSettings Settings(const std::string& name) {
    lt::TokenSettings s;
    s.name = name;
    std::memcpy(s.auth_key.data(), lt::kFactoryAuthKey, 16);
    return s;
  }

  static void MakeToken(const std::string& name, const std::function<void(lt::TokenSettings&)>& adjust = {}) {
    lt::TokenSettings s = Settings(name);
    // The changes must come before Create, which is what stores the settings. An empty function is
    // skipped.
    if (adjust) adjust(s);
    lt::Store::Create(s);
  }

  static uint32_t Connect(const std::string& name) {
    uint32_t dev = 0;
    EXPECT_EQ(VexaCryptConnectDev(name.c_str(), &dev), TK_OK);
    return dev;
  }

  // Changes the store directly, as lumotoken and a token's own PIN logic do.
  static void Change(const std::string& name, const std::function<void(lt::Store&)>& change) {
    std::unique_ptr<lt::Store> store = lt::Store::Open(name);
    // Leaves the helper when the store does not open, so change never runs on a null store.
    ASSERT_TRUE(store);
    store->Write([&] {
      change(*store);
      return 0;
    });
  }
  static void SetRights(const std::string& name, uint32_t rights) {
    Change(name, [&](lt::Store& s) { s.SetRights(rights); });
  }
  static void Plug(const std::string& name, bool plugged) {
    Change(name, [&](lt::Store& s) { s.SetPlugged(plugged); });
  }

  static TKSTATUS Authenticate(uint32_t dev, const std::string& key = lt::kFactoryAuthKey) {
    // Only the answer goes back to the token, so the challenge must be drawn from the same device
    // handle just before.
    Bytes answer = DevAuthAnswer(key, Challenge(dev));
    return VexaCryptKeyExternAuth(dev, 1, answer.data(), static_cast<uint32_t>(answer.size()));
  }

  // A new token, connected and device-authenticated.
  static uint32_t AuthenticatedToken(const std::string& name) {
    MakeToken(name);
    uint32_t dev = Connect(name);
    EXPECT_EQ(Authenticate(dev), TK_OK);
    return dev;
  }

  std::string dir_;
  std::string home_;
};

#endif  // LUMO_TESTS_TOKEN_FIXTURE_H
