// Session keys through the exported functions against the software token:
// SM4 and AES-256 sessions and a MAC agree with OpenSSL, SKF_CloseHandle
// ends every kind of handle, and SM1 is reported as not supported. Two
// properties over every host cipher, mode and padding: asking for the size
// first (null outputs, buffers too small, retries) gives the bytes of one
// call with a large buffer, and any split of the input over update calls
// gives the one-call result, for ciphers and MACs; both equal OpenSSL's.
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "integration/skf_fixture.h"
#include "support/openssl_cipher.h"

namespace skf::itest {
namespace {

// Takes one fixed key through SKF_SetSymmKey for SM4 and then AES-256 in CBC mode, and holds each
// result against OpensslCipher under the same key and IV. A single handle per cipher serves
// encryption, then decryption in update and final steps, then as the parent of a MAC handle. Both
// handles are closed at the end of each round, before the device is disconnected.
class SessionKeys : public SoftTokenTest {};

std::vector<uint8_t> OpensslCipher(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                                   const std::vector<uint8_t> &in, bool pad) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, pad);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  // The final call writes behind the first n bytes. With padding it completes the last block, 1000
  // bytes becoming 1008; without padding it adds nothing, and the input must be whole blocks.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

TEST_F(SessionKeys, EncryptDecryptAndMacOnTheSoftwareToken) {
  InitToken("USBKEY  QRVL05");
  DEVHANDLE dev = Connect("773");
  ASSERT_NE(dev, nullptr);
  uint8_t key[32];
  // Both ciphers share these bytes: AES-256 uses all 32, SM4 the first 16.
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x30 + i);
  BLOCKCIPHERPARAM param{};
  for (int i = 0; i < 16; ++i) param.IV[i] = uint8_t(i);
  param.IVLen = 16;
  param.PaddingType = 1;
  std::vector<uint8_t> plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13);
  struct Case {
    ULONG alg;
    const EVP_CIPHER *cipher;
  } cases[] = {{SGD_SM4_CBC, EVP_sm4_cbc()}, {SGD_AES256_CBC, EVP_aes_256_cbc()}};
  for (const Case &c : cases) {
    HANDLE h = nullptr;
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev, key, c.alg, &h), SAR_OK) << c.alg;
    ASSERT_EQ(SKF(SKF_EncryptInit)(h, param), SAR_OK);
    std::vector<uint8_t> cipher(plain.size() + 16);
    ULONG len = ULONG(cipher.size());
    ASSERT_EQ(SKF(SKF_Encrypt)(h, plain.data(), ULONG(plain.size()), cipher.data(), &len), SAR_OK);
    cipher.resize(len);
    EXPECT_EQ(cipher, OpensslCipher(c.cipher, key, param.IV, plain, true)) << c.alg;
    ASSERT_EQ(SKF(SKF_DecryptInit)(h, param), SAR_OK);
    std::vector<uint8_t> back(cipher.size());
    len = ULONG(back.size());
    ASSERT_EQ(SKF(SKF_DecryptUpdate)(h, cipher.data(), ULONG(cipher.size()), back.data(), &len), SAR_OK);
    // The final call gets only the room the update left, and tail returns what it added. Once the
    // 8 padding bytes are gone, len + tail is 1000 again.
    ULONG tail = ULONG(back.size() - len);
    ASSERT_EQ(SKF(SKF_DecryptFinal)(h, back.data() + len, &tail), SAR_OK);
    back.resize(len + tail);
    EXPECT_EQ(back, plain);
    // The MAC is the last block of the unpadded CBC encryption.
    BLOCKCIPHERPARAM mac_param = param;
    mac_param.PaddingType = 0;
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF(SKF_MacInit)(h, &mac_param, &mac), SAR_OK);
    uint8_t tag[16];
    len = sizeof tag;
    // Without padding the MAC needs whole blocks, and 992 = 62 * 16 is the longest such prefix of
    // the 1000 bytes.
    ASSERT_EQ(SKF(SKF_Mac)(mac, plain.data(), 992, tag, &len), SAR_OK);
    std::vector<uint8_t> aligned(plain.begin(), plain.begin() + 992);
    std::vector<uint8_t> cbc = OpensslCipher(c.cipher, key, param.IV, aligned, false);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(cbc.end() - 16, cbc.end()));
    // The MAC handle goes before the key handle it came from. The second close must fail, which
    // shows that the first one really ended the handle.
    for (HANDLE handle : {mac, h}) {
      EXPECT_EQ(SKF(SKF_CloseHandle)(handle), SAR_OK);
      EXPECT_EQ(SKF(SKF_CloseHandle)(handle), SAR_INVALIDPARAMERR);
    }
  }
  // This token computes neither SM1 nor SSF33, and says so.
  HANDLE sm1 = nullptr;
  EXPECT_EQ(SKF(SKF_SetSymmKey)(dev, key, SGD_SM1_CBC, &sm1), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(SKF_SetSymmKey)(dev, key, SGD_SSF33_ECB, &sm1), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(sm1, nullptr);
  EXPECT_EQ(SKF(SKF_DisConnectDev)(dev), SAR_OK);
}

using Bytes = std::vector<uint8_t>;
using support::ReferenceEncrypt;
using support::ReferenceMac;

// The ciphers the library computes on the host.
struct CipherCase {
  const char *name;
  ULONG alg;
  size_t key_len;
  size_t block;
  bool ecb;
  bool stream;  // OFB: any length without padding
};
const CipherCase kHostCiphers[] = {
    {"SM4-ECB", SGD_SM4_ECB, 16, 16, true, false},          {"SM4-CBC", SGD_SM4_CBC, 16, 16, false, false},
    {"SM4-OFB", SGD_SM4_OFB, 16, 16, false, true},          {"AES-256-ECB", SGD_AES256_ECB, 32, 16, true, false},
    {"AES-256-CBC", SGD_AES256_CBC, 32, 16, false, false},  {"DES-ECB", SGD_DES_ECB, 8, 8, true, false},
    {"DES-CBC", SGD_DES_CBC, 8, 8, false, false},           {"3DES-ECB", SGD_3DES_ECB, 24, 8, true, false},
    {"3DES-CBC", SGD_3DES_CBC, 24, 8, false, false},
};

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

// A call with an output: (buffer or null, in/out length) → SAR code.
using OutputCall = std::function<ULONG(BYTE *, ULONG *)>;

// How a caller asks before it collects: 'n' a null output, 's' a buffer one
// byte below the size answered so far (an empty one before any answer).
// Then it collects with a buffer of the size answered, or a large one.
Bytes Collect(const OutputCall &call, const std::string &asks, size_t large) {
  std::optional<ULONG> answered;
  Bytes buf(large + 1);
  for (char a : asks) {
    ULONG len = 0x5A5A;
    if (a == 'n') {
      EXPECT_EQ(call(nullptr, &len), SAR_OK);
    } else {
      if (answered == 0u) continue;  // no buffer is too small for nothing
      len = answered ? *answered - 1 : 0;
      ULONG rc = call(buf.data(), &len);
      if (!answered && rc == SAR_OK && len == 0) return {};  // an empty buffer took an empty result
      EXPECT_EQ(rc, SAR_BUFFER_TOO_SMALL);
    }
    if (answered) {
      EXPECT_EQ(len, *answered) << "every answer gives the same size";
    }
    answered = len;
  }
  ULONG len = answered ? *answered : ULONG(large);
  EXPECT_EQ(call(buf.data(), &len), SAR_OK);
  if (answered) {
    EXPECT_EQ(len, *answered);
  }
  return Bytes(buf.begin(), buf.begin() + len);
}

class CipherProperties : public SessionKeys {
 protected:
  void SetUp() override {
    SessionKeys::SetUp();
    InitToken(kToken);
    dev_ = Connect("799");
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_ != nullptr) {
      EXPECT_EQ(SKF(SKF_DisConnectDev)(dev_), SAR_OK);
    }
    SessionKeys::TearDown();
  }
  HANDLE Key(const CipherCase &c) {
    Bytes key = Pattern(c.key_len, c.alg);
    HANDLE h = nullptr;
    EXPECT_EQ(SKF(SKF_SetSymmKey)(dev_, key.data(), c.alg, &h), SAR_OK) << c.name;
    return h;
  }
  static Bytes KeyBytes(const CipherCase &c) { return Pattern(c.key_len, c.alg); }
  static Bytes Iv(const CipherCase &c) { return c.ecb ? Bytes{} : Pattern(c.block, 7); }
  static BLOCKCIPHERPARAM Param(ULONG padding, size_t iv_len) {
    BLOCKCIPHERPARAM p{};
    Bytes iv = Pattern(iv_len, 7);
    std::copy(iv.begin(), iv.end(), p.IV);
    p.IVLen = ULONG(iv.size());
    p.PaddingType = padding;
    return p;
  }
  static void Init(HANDLE h, const CipherCase &c, bool encrypt, ULONG padding) {
    BLOCKCIPHERPARAM p = Param(padding, c.ecb ? 0 : c.block);
    ASSERT_EQ(encrypt ? SKF(SKF_EncryptInit)(h, p) : SKF(SKF_DecryptInit)(h, p), SAR_OK);
  }
  // Update calls over in cut into pieces of the given lengths (the last
  // piece takes the rest), then the final; each call asked for as `asks` says.
  static Bytes Streamed(HANDLE h, bool encrypt, const Bytes &in, const std::vector<size_t> &pieces,
                        const std::string &asks) {
    auto update = encrypt ? SKF(SKF_EncryptUpdate) : SKF(SKF_DecryptUpdate);
    Bytes out;
    for (size_t at = 0, i = 0; at < in.size(); ++i) {
      size_t n = i < pieces.size() ? std::min(pieces[i], in.size() - at) : in.size() - at;
      Bytes part = Collect([&](BYTE *o, ULONG *len) { return update(h, const_cast<BYTE *>(&in[at]), ULONG(n), o, len); },
                           asks, n + 16);
      out.insert(out.end(), part.begin(), part.end());
      at += n;
    }
    auto final = encrypt ? SKF(SKF_EncryptFinal) : SKF(SKF_DecryptFinal);
    Bytes tail = Collect([&](BYTE *o, ULONG *len) { return final(h, o, len); }, asks, 64);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  static Bytes OneCall(HANDLE h, bool encrypt, const Bytes &in, const std::string &asks) {
    auto call = encrypt ? SKF(SKF_Encrypt) : SKF(SKF_Decrypt);
    return Collect([&](BYTE *o, ULONG *len) { return call(h, const_cast<BYTE *>(in.data()), ULONG(in.size()), o, len); },
                   asks, in.size() + 16);
  }
  // Message lengths: whole blocks for the unpadded block modes.
  static std::vector<size_t> Lengths(const CipherCase &c, ULONG padding) {
    if (padding || c.stream) return {16, 48, 61};
    return {16, 48};
  }

  static constexpr const char *kToken = "USBKEY  QRVL31";
  DEVHANDLE dev_ = nullptr;
};

// Asking first changes nothing: for every cipher function, mode, padding
// and algorithm, and any order of size queries and buffers too small before
// each call, the bytes are those of one call with a large buffer, which are
// OpenSSL's. Updates go in 10-byte pieces, so that many of them produce
// nothing (an empty result is still a result to collect).
TEST_F(CipherProperties, AskingFirstChangesNothing) {
  struct Function {
    const char *label;
    bool init_encrypt;  // the direction of the last Init, which every call follows
    bool one_call;
    bool one_call_encrypt;
  };
  const Function functions[] = {
      {"SKF_Encrypt", true, true, true},
      {"SKF_Decrypt", false, true, false},
      {"SKF_Decrypt on a key set up for encryption", true, true, false},
      {"SKF_EncryptUpdate, SKF_EncryptFinal", true, false, true},
      {"SKF_DecryptUpdate, SKF_DecryptFinal", false, false, false},
  };
  const std::string asks[] = {"", "n", "nn", "s", "ns", "nsns"};
  for (const CipherCase &c : kHostCiphers) {
    HANDLE h = Key(c);
    for (ULONG padding : {0u, 1u}) {
      for (size_t n : Lengths(c, padding)) {
        const Bytes plain = Pattern(n, 3);
        const Bytes cipher = ReferenceEncrypt(c.alg, KeyBytes(c), Iv(c), plain, padding);
        for (const Function &f : functions) {
          for (const std::string &a : asks) {
            SCOPED_TRACE(std::string(c.name) + " padding " + std::to_string(padding) + ", " + std::to_string(n) +
                         " bytes, " + f.label + ", asked '" + a + "'");
            Init(h, c, f.init_encrypt, padding);
            const Bytes &in = f.init_encrypt ? plain : cipher;
            const Bytes &expected = f.init_encrypt ? cipher : plain;
            Bytes got = f.one_call ? OneCall(h, f.one_call_encrypt, in, a) : Streamed(h, f.init_encrypt, in, {10, 10, 10, 10, 10, 10}, a);
            ASSERT_EQ(got, expected);
          }
        }
      }
    }
    EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
  }
}

// The ways of cutting a message into update calls: 1-byte pieces,
// block-sized pieces, and random pieces from a fixed seed.
std::vector<std::pair<std::string, std::vector<size_t>>> Splits(size_t len, size_t block) {
  std::mt19937 rng(31);
  std::vector<size_t> random;
  for (size_t at = 0; at < len;) at += random.emplace_back(1 + rng() % (3 * block));
  return {{"1-byte pieces", std::vector<size_t>(len, 1)},
          {"block-sized pieces", std::vector<size_t>(len / block + 1, block)},
          {"random pieces", random}};
}

// Pieces change nothing: any split of the input over update calls gives
// the one-call result, in both directions, which is OpenSSL's.
TEST_F(CipherProperties, PiecesChangeNothingForCiphers) {
  for (const CipherCase &c : kHostCiphers) {
    HANDLE h = Key(c);
    for (ULONG padding : {0u, 1u}) {
      const size_t n = padding || c.stream ? 61 : 64;
      const Bytes plain = Pattern(n, 5);
      const Bytes cipher = ReferenceEncrypt(c.alg, KeyBytes(c), Iv(c), plain, padding);
      Init(h, c, true, padding);
      ASSERT_EQ(OneCall(h, true, plain, ""), cipher) << c.name;
      for (const auto &[label, pieces] : Splits(n, c.block)) {
        for (bool encrypt : {true, false}) {
          SCOPED_TRACE(std::string(c.name) + " padding " + std::to_string(padding) + ", " + label +
                       (encrypt ? ", encrypting" : ", decrypting"));
          Init(h, c, encrypt, padding);
          ASSERT_EQ(Streamed(h, encrypt, encrypt ? plain : cipher, pieces, ""), encrypt ? cipher : plain);
        }
      }
    }
    EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
  }
}

// The same for MACs, with every key a MAC takes (a 16-byte IV: DES and
// triple DES in ECB only): SKF_MacUpdate in pieces and SKF_MacFinal give
// SKF_Mac's MAC, the last 16 bytes of OpenSSL's unpadded encryption. With
// 8-byte blocks the MAC spans the last two blocks, which no single
// block-sized update produces.
TEST_F(CipherProperties, PiecesChangeNothingForMacs) {
  for (const CipherCase &c : kHostCiphers) {
    if (!c.ecb && c.block != 16) continue;
    HANDLE h = Key(c);
    const BLOCKCIPHERPARAM p = Param(0, 16);
    const Bytes iv16 = Pattern(16, 7);
    for (size_t n : c.stream ? std::vector<size_t>{48, 61} : std::vector<size_t>{16, 48}) {
      const Bytes data = Pattern(n, 6);
      const Bytes expected = ReferenceMac(c.alg, KeyBytes(c), c.ecb ? Bytes{} : iv16, data);
      HANDLE mac = nullptr;
      ASSERT_EQ(SKF(SKF_MacInit)(h, const_cast<BLOCKCIPHERPARAM *>(&p), &mac), SAR_OK) << c.name;
      Bytes one = Collect([&](BYTE *o, ULONG *len) { return SKF(SKF_Mac)(mac, const_cast<BYTE *>(data.data()), ULONG(n), o, len); }, "", 16);
      EXPECT_EQ(one, expected) << c.name << " " << n << " bytes in one call";
      EXPECT_EQ(SKF(SKF_CloseHandle)(mac), SAR_OK);
      for (const auto &[label, pieces] : Splits(n, c.block)) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes in " + label);
        ASSERT_EQ(SKF(SKF_MacInit)(h, const_cast<BLOCKCIPHERPARAM *>(&p), &mac), SAR_OK);
        for (size_t at = 0, i = 0; at < n; at += pieces[i++]) {
          ULONG piece = ULONG(std::min(pieces[i], n - at));
          ASSERT_EQ(SKF(SKF_MacUpdate)(mac, const_cast<BYTE *>(&data[at]), piece), SAR_OK);
        }
        EXPECT_EQ(Collect([&](BYTE *o, ULONG *len) { return SKF(SKF_MacFinal)(mac, o, len); }, "", 16), expected);
        EXPECT_EQ(SKF(SKF_CloseHandle)(mac), SAR_OK);
      }
    }
    EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
  }
}

// A refused SKF_Mac leaves the key as it was, whichever step refuses: the
// next MAC on the same handle is that of a fresh start.
TEST_F(CipherProperties, ARefusedMacLeavesTheKeyAsItWas) {
  struct Row {
    const char *label;
    size_t cipher;  // index into kHostCiphers
    size_t len;
    ULONG rc;
  };
  const Row rows[] = {
      {"SM4-OFB, 15 bytes make no MAC", 2, 15, SAR_FAIL},
      {"SM4-CBC, a partial block", 1, 15, SAR_INDATAERR},
      {"DES-ECB, 8 bytes make no MAC", 5, 8, SAR_FAIL},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    const CipherCase &c = kHostCiphers[r.cipher];
    HANDLE h = Key(c);
    BLOCKCIPHERPARAM p = Param(0, 16);
    HANDLE mac = nullptr;
    ASSERT_EQ(SKF(SKF_MacInit)(h, &p, &mac), SAR_OK);
    Bytes data = Pattern(32, 8), out(16);
    ULONG len = 16;
    EXPECT_EQ(SKF(SKF_Mac)(mac, data.data(), ULONG(r.len), out.data(), &len), r.rc);
    len = 16;
    ASSERT_EQ(SKF(SKF_Mac)(mac, data.data(), 32, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, ReferenceMac(c.alg, KeyBytes(c), c.ecb ? Bytes{} : Pattern(16, 7), data));
    EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
    EXPECT_EQ(SKF(SKF_CloseHandle)(mac), SAR_OK);
  }
}

}  // namespace
}  // namespace skf::itest
