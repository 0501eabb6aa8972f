// Session keys and cipher sessions: every algorithm and mode against
// OpenSSL's EVP (one call, streamed at every split, in place), padding, the
// two-call output protocol, SKF_CloseHandle over every handle kind, a close
// racing a running update, and the token-executed path against the fake
// token.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <skf.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/device_registry.h"
#include "platform/module_path.h"
#include "sessions/hash.h"
#include "sessions/keys.h"
#include "sessions/mac.h"
#include "support/fake_token.h"
#include "unit/engines_vectors.h"

namespace skf {
namespace {

using test::FakeToken;

// OpenSSL's own implementation of an identifier, from a library context
// that also holds single DES.
EVP_CIPHER *ReferenceCipher(ULONG alg) {
  static OSSL_LIB_CTX *lib = [] {
    OSSL_LIB_CTX *l = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(l, "default");
#ifdef _WIN32
    // legacy.dll lies beside the test program, as it lies beside the module.
    const auto dir = platform::DirectoryOfObjectContaining(reinterpret_cast<const void *>(&ReferenceCipher));
    if (dir) OSSL_PROVIDER_set_default_search_path(l, dir->c_str());
#endif
    OSSL_PROVIDER_load(l, "legacy");
    return l;
  }();
  const char *name = nullptr;
  switch (alg) {
    case SGD_SM4_ECB: name = "SM4-ECB"; break;
    case SGD_SM4_CBC: case SGD_SM4_MAC: name = "SM4-CBC"; break;
    case SGD_SM4_OFB: name = "SM4-OFB"; break;
    case SGD_AES256_ECB: name = "AES-256-ECB"; break;
    case SGD_AES256_CBC: name = "AES-256-CBC"; break;
    case SGD_DES_ECB: name = "DES-ECB"; break;
    case SGD_DES_CBC: name = "DES-CBC"; break;
    case SGD_3DES_ECB: name = "DES-EDE3-ECB"; break;
    case SGD_3DES_CBC: name = "DES-EDE3-CBC"; break;
  }
  return EVP_CIPHER_fetch(lib, name, nullptr);
}

Bytes Reference(ULONG alg, const Bytes &key, const Bytes &iv, const Bytes &in, bool pad, bool encrypt) {
  EVP_CIPHER *cipher = ReferenceCipher(alg);
  EXPECT_NE(cipher, nullptr) << alg;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt), 1);
  EVP_CIPHER_CTX_set_padding(ctx, pad);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize(size_t(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

struct AlgCase {
  ULONG alg;
  size_t key_len;
  size_t block;
  bool stream;  // OFB: any length without padding
};
const AlgCase kHostAlgs[] = {
    {SGD_SM4_ECB, 16, 16, false},    {SGD_SM4_CBC, 16, 16, false}, {SGD_SM4_OFB, 16, 16, true},
    {SGD_AES256_ECB, 32, 16, false}, {SGD_AES256_CBC, 32, 16, false}, {SGD_DES_ECB, 8, 8, false},
    {SGD_DES_CBC, 8, 8, false},      {SGD_3DES_ECB, 24, 8, false}, {SGD_3DES_CBC, 24, 8, false},
};
bool IsEcb(ULONG alg) { return (alg & 0xF) == 1; }

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

BLOCKCIPHERPARAM Param(const Bytes &iv, ULONG padding) {
  BLOCKCIPHERPARAM p{};
  if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = ULONG(iv.size());
  p.PaddingType = padding;
  return p;
}

class CipherSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    ASSERT_EQ(DeviceAdd(9, "cipher-test-" + std::to_string(getpid()), &dev_), SAR_OK);
  }
  void TearDown() override { Clear(); }
  static void Clear() {
    MacRegistry().Clear();
    KeyRegistry().Clear();
    HashRegistry().Clear();
    DeviceRegistry().Clear();
  }

  HANDLE Key(ULONG alg, const Bytes &key) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE *>(key.data()), alg, &h), SAR_OK) << alg;
    return h;
  }
  static void Init(HANDLE h, bool encrypt, const Bytes &iv, ULONG padding) {
    BLOCKCIPHERPARAM p = Param(iv, padding);
    ASSERT_EQ(encrypt ? SKF_EncryptInit(h, p) : SKF_DecryptInit(h, p), SAR_OK);
  }
  // One call: size query, then the exact buffer.
  static Bytes OneShot(HANDLE h, bool encrypt, const Bytes &in, ULONG expect_rc = SAR_OK) {
    auto call = encrypt ? SKF_Encrypt : SKF_Decrypt;
    ULONG len = 0;
    ULONG rc = call(h, const_cast<BYTE *>(in.data()), ULONG(in.size()), nullptr, &len);
    if (rc != SAR_OK) {
      EXPECT_EQ(rc, expect_rc);
      return {};
    }
    Bytes out(len);
    EXPECT_EQ(call(h, const_cast<BYTE *>(in.data()), ULONG(in.size()), out.data(), &len), expect_rc);
    out.resize(len);
    return out;
  }
  // Updates over in split at `split`, then the final.
  static Bytes Streamed(HANDLE h, bool encrypt, const Bytes &in, size_t split) {
    auto update = encrypt ? SKF_EncryptUpdate : SKF_DecryptUpdate;
    Bytes out;
    for (auto [at, n] : {std::pair{size_t{0}, split}, std::pair{split, in.size() - split}}) {
      if (n == 0) continue;
      Bytes part(n + 16);
      ULONG len = ULONG(part.size());
      EXPECT_EQ(update(h, const_cast<BYTE *>(in.data() + at), ULONG(n), part.data(), &len), SAR_OK);
      out.insert(out.end(), part.begin(), part.begin() + len);
    }
    Bytes tail(16);
    ULONG len = 16;
    EXPECT_EQ((encrypt ? SKF_EncryptFinal : SKF_DecryptFinal)(h, tail.data(), &len), SAR_OK);
    out.insert(out.end(), tail.begin(), tail.begin() + len);
    return out;
  }

  DEVHANDLE dev_ = nullptr;
};

// Every host algorithm and mode, with and without padding, agrees with
// OpenSSL in one call, streamed at every split and in place, and decrypts
// back.
TEST_F(CipherSessionTest, EveryHostAlgorithmAgreesWithOpenSsl) {
  for (const AlgCase &c : kHostAlgs) {
    for (ULONG padding : {0u, 1u}) {
      SCOPED_TRACE("alg " + std::to_string(c.alg) + " padding " + std::to_string(padding));
      Bytes key = Pattern(c.key_len, c.alg);
      Bytes iv = IsEcb(c.alg) ? Bytes{} : Pattern(c.block, 7);
      size_t len = padding || c.stream ? 61 : 64;
      Bytes plain = Pattern(len, 3);
      // OpenSSL pads no stream mode; this library pads OFB like the block modes.
      Bytes padded = plain;
      if (c.stream && padding) padded.insert(padded.end(), 64 - len, uint8_t(64 - len));
      Bytes expected = Reference(c.alg, key, iv, padded, padding && !c.stream, true);
      HANDLE h = Key(c.alg, key);
      Init(h, true, iv, padding);
      ASSERT_EQ(OneShot(h, true, plain), expected);
      for (size_t split = 0; split <= len; ++split) {
        Init(h, true, iv, padding);
        ASSERT_EQ(Streamed(h, true, plain, split), expected) << "split " << split;
        Init(h, false, iv, padding);
        ASSERT_EQ(Streamed(h, false, expected, split), plain) << "split " << split;
      }
      Init(h, false, iv, padding);
      EXPECT_EQ(OneShot(h, false, expected), plain);
      // In place: the output buffer is the input buffer.
      Bytes buf = plain;
      buf.resize(expected.size() + 16);
      Init(h, true, iv, padding);
      ULONG out_len = ULONG(buf.size());
      ASSERT_EQ(SKF_Encrypt(h, buf.data(), ULONG(len), buf.data(), &out_len), SAR_OK);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + out_len), expected);
      // Streamed in place after 5 bytes are pending: the output runs ahead of the input.
      Bytes work = plain;
      work.resize(len + 16);
      Init(h, true, iv, padding);
      ULONG n = ULONG(work.size());
      ASSERT_EQ(SKF_EncryptUpdate(h, work.data(), 5, work.data(), &n), SAR_OK);
      ULONG m = ULONG(work.size() - 5);
      ASSERT_EQ(SKF_EncryptUpdate(h, work.data() + 5, ULONG(len - 5), work.data() + 5, &m), SAR_OK);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(Bytes(work.begin() + 5, work.begin() + 5 + m), Bytes(expected.begin(), expected.begin() + m));
      EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    }
  }
}

// The worked examples: padded lengths, unpadded partial blocks, OFB of any
// length, and the held-back block of padded decryption.
TEST_F(CipherSessionTest, PaddingAndPartialBlocks) {
  Bytes key = Pattern(16, 1), iv = Pattern(16, 2);
  HANDLE h = Key(SGD_SM4_CBC, key);
  for (size_t n : {16u, 15u}) {
    Init(h, true, iv, 1);
    Bytes c = OneShot(h, true, Pattern(n, 4));
    EXPECT_EQ(c.size(), n == 16 ? 32u : 16u);
    Init(h, false, iv, 1);
    EXPECT_EQ(OneShot(h, false, c), Pattern(n, 4));
  }
  HANDLE ecb = Key(SGD_SM4_ECB, key);
  Init(ecb, true, {}, 0);
  ULONG len = 64;
  Bytes out(64);
  EXPECT_EQ(SKF_Encrypt(ecb, Pattern(17, 1).data(), 17, out.data(), &len), SAR_INDATALENERR);
  HANDLE ofb = Key(SGD_SM4_OFB, key);
  Init(ofb, true, iv, 0);
  Bytes five = OneShot(ofb, true, Pattern(5, 5));
  EXPECT_EQ(five.size(), 5u);
  Init(ofb, false, iv, 0);
  EXPECT_EQ(OneShot(ofb, false, five), Pattern(5, 5));

  // Padded decryption keeps the last block for the final; unpadded keeps the partial block.
  Init(h, true, iv, 1);
  Bytes c = OneShot(h, true, Pattern(20, 6));  // 32 bytes
  Init(h, false, iv, 1);
  len = 64;
  ASSERT_EQ(SKF_DecryptUpdate(h, c.data(), 32, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  ULONG tail = 16;
  ASSERT_EQ(SKF_DecryptFinal(h, out.data() + 16, &tail), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16 + tail), Pattern(20, 6));
  Init(h, false, iv, 0);
  len = 64;
  ASSERT_EQ(SKF_DecryptUpdate(h, c.data(), 20, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  tail = 16;
  EXPECT_EQ(SKF_DecryptFinal(h, out.data(), &tail), SAR_INDATAERR);
}

// The last byte of a padded message decides: above the block size it is
// refused, 0 removes nothing. A refused final leaves the session as it was.
TEST_F(CipherSessionTest, PadByteOfTheLastBlock) {
  Bytes key = Pattern(16, 1);
  HANDLE h = Key(SGD_SM4_ECB, key);
  for (uint8_t last : {uint8_t{0x11}, uint8_t{0x00}, uint8_t{0x10}}) {
    Bytes block(16, 0xAB);
    block[15] = last;
    Init(h, true, {}, 0);
    Bytes c = OneShot(h, true, block);
    Init(h, false, {}, 1);
    ULONG len = 16;
    Bytes out(16);
    ULONG rc = SKF_Decrypt(h, c.data(), 16, out.data(), &len);
    if (last == 0x11) {
      EXPECT_EQ(rc, SAR_INDATAERR);
    } else {
      ASSERT_EQ(rc, SAR_OK);
      EXPECT_EQ(len, last == 0 ? 16u : 0u);
    }
  }
}

// The two-call protocol of SKF_Encrypt, the update functions and the final:
// size query, short buffer, exact buffer.
TEST_F(CipherSessionTest, TwoCallOutputProtocol) {
  Bytes key = Pattern(16, 1), iv = Pattern(16, 2), plain = Pattern(40, 3);
  Bytes expected = Reference(SGD_SM4_CBC, key, iv, plain, true, true);  // 48 bytes
  HANDLE h = Key(SGD_SM4_CBC, key);
  struct Row {
    const char *label;
    bool null_out;
    ULONG given;
    ULONG rc;
    ULONG len;
  };
  // SKF_Encrypt: nothing is processed before the buffer is big enough.
  for (Row r : {Row{"query", true, 0, SAR_OK, 48}, Row{"short", false, 47, SAR_BUFFER_TOO_SMALL, 48},
                Row{"exact", false, 48, SAR_OK, 48}}) {
    SCOPED_TRACE(r.label);
    Init(h, true, iv, 1);
    Bytes out(64);
    ULONG len = r.given;
    EXPECT_EQ(SKF_Encrypt(h, plain.data(), 40, r.null_out ? nullptr : out.data(), &len), r.rc);
    EXPECT_EQ(len, r.len);
    if (r.rc == SAR_OK && !r.null_out) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), expected);
    }
  }
  // SKF_EncryptUpdate: a result that could not be delivered is handed out
  // on the next call, whatever that call's input; the call after processes again.
  for (Row r : {Row{"query", true, 0, SAR_OK, 32}, Row{"short", false, 31, SAR_BUFFER_TOO_SMALL, 32}}) {
    SCOPED_TRACE(r.label);
    Init(h, true, iv, 1);
    Bytes out(64);
    ULONG len = r.given;
    EXPECT_EQ(SKF_EncryptUpdate(h, plain.data(), 40, r.null_out ? nullptr : out.data(), &len), r.rc);
    EXPECT_EQ(len, r.len);
    len = 31;
    EXPECT_EQ(SKF_EncryptUpdate(h, plain.data(), 1, out.data(), &len), SAR_BUFFER_TOO_SMALL) << "still stored";
    EXPECT_EQ(len, 32u);
    len = 64;
    Bytes other(7, 0);
    ASSERT_EQ(SKF_EncryptUpdate(h, other.data(), 7, out.data(), &len), SAR_OK);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(expected.begin(), expected.begin() + 32));
    len = 16;
    ASSERT_EQ(SKF_EncryptFinal(h, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin() + 32, expected.end()));
    len = 64;
    ASSERT_EQ(SKF_EncryptUpdate(h, other.data(), 7, out.data(), &len), SAR_OK) << "input processed again";
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(KeyRegistry().Find(h)->pending_len, 7u);
  }
  // The final: a query answers 16 and changes nothing; a buffer below what
  // it writes is refused with the length, and the session stays for a retry.
  Init(h, true, iv, 1);
  Bytes out(64);
  ULONG len = 64;
  ASSERT_EQ(SKF_EncryptUpdate(h, plain.data(), 40, out.data(), &len), SAR_OK);
  len = 0;
  EXPECT_EQ(SKF_EncryptFinal(h, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  len = 15;
  EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  len = 16;
  ASSERT_EQ(SKF_EncryptFinal(h, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin() + 32, expected.end()));
  // SKF_Decrypt keeps a result computed on a size query for the next call.
  Init(h, false, iv, 1);
  len = 0;
  ASSERT_EQ(SKF_Decrypt(h, expected.data(), 48, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 40u);
  len = 40;
  ASSERT_EQ(SKF_Decrypt(h, expected.data(), 48, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), plain);
}

// An update that leaves bytes pending, then SKF_Encrypt: the length it
// needs counts them, and the buffer is never overrun.
TEST_F(CipherSessionTest, OneCallAfterPendingInputCountsIt) {
  Bytes key = Pattern(16, 1), iv = Pattern(16, 2), plain = Pattern(20, 3);
  HANDLE h = Key(SGD_SM4_CBC, key);
  Init(h, true, iv, 1);
  Bytes out(64);
  ULONG len = 64;
  ASSERT_EQ(SKF_EncryptUpdate(h, plain.data(), 12, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 0u);
  len = 0;
  ASSERT_EQ(SKF_Encrypt(h, plain.data() + 12, 8, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 32u);
  len = 32;
  ASSERT_EQ(SKF_Encrypt(h, plain.data() + 12, 8, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Reference(SGD_SM4_CBC, key, iv, plain, true, true));
}

TEST_F(CipherSessionTest, KeyTableAndRefusals) {
  HANDLE h = nullptr;
  Bytes key(32, 1);
  for (ULONG bad : std::initializer_list<ULONG>{0x00000404u, 0x00000104u, 0u, SGD_SM3}) {
    EXPECT_EQ(SKF_SetSymmKey(dev_, key.data(), bad, &h), SAR_INVALIDPARAMERR) << bad;
  }
  EXPECT_TRUE(KeyRegistry().Empty());
  EXPECT_EQ(SKF_SetSymmKey(nullptr, key.data(), SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, nullptr, SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, key.data(), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  int unknown_dev = 0;
  EXPECT_EQ(SKF_SetSymmKey(&unknown_dev, key.data(), SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  // The key length follows the algorithm.
  for (auto [alg, len] : {std::pair{SGD_3DES_CBC, 24u}, {SGD_DES_ECB, 8u}, {SGD_AES256_ECB, 32u}, {SGD_SM4_MAC, 16u}}) {
    HANDLE k = Key(alg, key);
    EXPECT_EQ(KeyRegistry().Find(k)->key_len, len) << alg;
  }
  // A key above 32 bytes (possible only from key transport) makes no record.
  Bytes long_key(33, 1);
  HANDLE k = nullptr;
  EXPECT_EQ(ImportPlainSessionKey(long_key.data(), 33, kSymSm4, dev_, 9, kModeEcb, &k), SAR_INVALIDPARAMERR);
  EXPECT_EQ(k, nullptr);
  // A handle that is not a key.
  BLOCKCIPHERPARAM p = Param({}, 0);
  int other = 0;
  EXPECT_EQ(SKF_EncryptInit(&other, p), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DecryptInit(nullptr, p), SAR_INVALIDPARAMERR);
  ULONG len = 16;
  Bytes out(16);
  EXPECT_EQ(SKF_Encrypt(&other, out.data(), 16, out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(SKF_EncryptFinal(&other, out.data(), &len), SAR_INDATALENERR);
  // A key never initialised.
  HANDLE fresh = Key(SGD_SM4_ECB, key);
  EXPECT_EQ(SKF_EncryptUpdate(fresh, out.data(), 16, out.data(), &len), SAR_NOTINITIALIZEERR);
  // Padding type 2 is refused and leaves the key; a wrong IV length closes it.
  p.PaddingType = 2;
  EXPECT_EQ(SKF_EncryptInit(fresh, p), SAR_INVALIDPARAMERR);
  HANDLE des = Key(SGD_DES_CBC, key);
  EXPECT_EQ(SKF_EncryptInit(des, Param(Bytes(16, 0), 0)), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EncryptInit(des, Param(Bytes(8, 0), 0)), SAR_INDATALENERR) << "the key was closed";
  EXPECT_EQ(SKF_EncryptInit(fresh, Param({}, 0)), SAR_OK);
}

TEST_F(CipherSessionTest, CloseHandleClosesEveryKindOnce) {
  Bytes key(16, 1);
  HANDLE k = Key(SGD_SM4_MAC, key);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  BLOCKCIPHERPARAM p = Param(Bytes(16, 0), 0);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(k, &p, &mac), SAR_OK);
  for (HANDLE h : {hash, mac, k}) {
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDPARAMERR);
  }
  EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KeyEntryRemove(k), SAR_FAIL) << "no key at all";
  EXPECT_EQ(MacEntryRemove(mac), SAR_FAIL) << "no MAC at all";
}

// A close on one thread while another loops on SKF_EncryptUpdate: the
// running call finishes on a live record, later calls are refused.
TEST_F(CipherSessionTest, CloseDuringUpdateFreesNothingInUse) {
  Bytes key(16, 1), chunk(64 * 1024 + 5, 0x5A), out(chunk.size() + 16);
  HANDLE h = Key(SGD_SM4_CBC, key);
  Init(h, true, Bytes(16, 0), 1);
  std::atomic<int> updates{0};
  std::atomic<bool> refused{false};
  std::thread worker([&] {
    while (!refused) {
      ULONG len = ULONG(out.size());
      ULONG rc = SKF_EncryptUpdate(h, chunk.data(), ULONG(chunk.size()), out.data(), &len);
      if (rc != SAR_OK) {
        EXPECT_EQ(rc, SAR_INDATALENERR);
        refused = true;
      }
      ++updates;
    }
  });
  while (updates < 3) std::this_thread::yield();
  EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  worker.join();
  EXPECT_TRUE(refused);
}

// SM1 and SSF33 keys: imported into the token, computed there with the IV
// carried on the host, destroyed there when closed.
TEST_F(CipherSessionTest, TokenKeysRunOnTheToken) {
  FakeToken fake;
  fake.ImportPlainSymKey = [](uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t *index) {
    *index = 0x2A;
    return TK_OK;
  };
  std::vector<Bytes> update_ivs;
  // The fake "cipher": output = input XOR 0x5C, so ciphertext and IVs are predictable.
  fake.SymCryptUpdate = [&](uint32_t, uint32_t, uint32_t, uint8_t *iv, uint32_t iv_len, const uint8_t *in,
                            uint32_t len, uint8_t *out, uint32_t *out_len) {
    update_ivs.emplace_back(iv, iv + iv_len);
    for (uint32_t i = 0; i < len; ++i) out[i] = in[i] ^ 0x5C;
    *out_len = len;
    return TK_OK;
  };
  fake.SymCryptFinal = [&](uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *, uint32_t, const uint8_t *in,
                           uint32_t len, uint8_t *out, uint32_t *out_len) {
    for (uint32_t i = 0; i < len; ++i) out[i] = in[i] ^ 0x5C;
    *out_len = len;
    return TK_OK;
  };
  Bytes key(16, 3), iv = Pattern(16, 4), plain = Pattern(40, 5);
  HANDLE h = Key(SGD_SM1_CBC, key);
  ASSERT_EQ(fake.CountOf("ImportPlainSymKey"), 1u);
  const auto &import = fake.calls.back().args;
  EXPECT_EQ(import[0], 9u);
  EXPECT_EQ(import[1], kSymSm1);
  EXPECT_EQ(import[3], 16u);
  EXPECT_EQ(import[4], 0xFFu);
  EXPECT_EQ(import[5], 0xFFFFFFFFu);
  EXPECT_EQ(KeyRegistry().Find(h)->key_index, 0x2Au);

  Init(h, true, iv, 1);
  ASSERT_EQ(fake.CountOf("SymCryptInit"), 1u);
  EXPECT_EQ(fake.calls.back().args[1], 0x2Au);
  EXPECT_EQ(fake.calls.back().args[2], kModeCbc);
  EXPECT_EQ(fake.calls.back().args[3], kDirectionEncrypt);
  Bytes out(64);
  ULONG len = 64;
  ASSERT_EQ(SKF_EncryptUpdate(h, plain.data(), 20, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 16u);
  Bytes first(out.begin(), out.begin() + 16);
  len = 64;
  ASSERT_EQ(SKF_EncryptUpdate(h, plain.data() + 20, 20, out.data(), &len), SAR_OK);
  ASSERT_EQ(update_ivs.size(), 2u);
  EXPECT_EQ(update_ivs[0], iv);
  EXPECT_EQ(update_ivs[1], first) << "the IV is the last ciphertext block, advanced on the host";
  len = 16;
  ASSERT_EQ(SKF_EncryptFinal(h, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(out[15] ^ 0x5C, 8) << "padded on the host before the token's final";

  // A refused update leaves the chain as it was.
  fake.SymCryptUpdate = [](auto...) { return TK_FAIL; };
  len = 64;
  EXPECT_EQ(SKF_EncryptUpdate(h, plain.data(), 32, out.data(), &len), SAR_FAIL);

  fake.ClearCalls();
  ASSERT_EQ(SKF_CloseHandle(h), SAR_OK);
  ASSERT_EQ(fake.CallNames(), std::vector<std::string>{"Transmit"});
  const auto &args = fake.calls[0].args;
  EXPECT_EQ(args[0], 9u);
  EXPECT_EQ(args[2], 5u);
  // Host keys send nothing when closed; a refused init closes a token key.
  fake.ClearCalls();
  EXPECT_EQ(SKF_CloseHandle(Key(SGD_SM4_CBC, key)), SAR_OK);
  EXPECT_TRUE(fake.calls.empty());
  HANDLE ssf = Key(SGD_SSF33_ECB, key);
  fake.SymCryptInit = [](auto...) { return TK_NOT_SUPPORTED; };
  EXPECT_EQ(SKF_EncryptInit(ssf, Param({}, 0)), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(KeyRegistry().Find(ssf), nullptr);
  EXPECT_EQ(fake.CountOf("Transmit"), 1u);
  // A refused import makes no record.
  fake.ImportPlainSymKey = [](auto...) { return TK_NOT_SUPPORTED; };
  HANDLE none = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(dev_, key.data(), SGD_SM1_ECB, &none), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace skf
