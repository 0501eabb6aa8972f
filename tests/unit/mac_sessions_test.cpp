// MAC sessions: the CBC-MAC against OpenSSL's CBC encryption, one call
// against updates at every split, the size rule, refusals, and handles that
// outlive their key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <skf.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device/device_registry.h"
#include "sessions/keys.h"
#include "sessions/mac.h"
#include "unit/engines_vectors.h"

namespace skf {
namespace {

// Checks the SKF MAC calls by computing the same value a second way: the last block of an unpadded
// CBC encryption done by OpenSSL. The fixture empties the MAC, key and device registries around
// each test and adds one device, after which handles are built in the order device, key, MAC. The
// fixture helpers expect SAR_OK at every step, so a test that wants a refusal calls the SKF
// function directly.
Bytes Filled(size_t n, uint8_t start) {
  Bytes b(n);
  // The cast wraps modulo 256, and because 7 is odd the pattern repeats only after 256 bytes:
  // start 1 gives 1, 8, 15 and so on. Neighbouring blocks therefore differ, and a swapped or
  // skipped block changes the MAC.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + 7 * i);
  return b;
}

// The last block of an unpadded CBC encryption.
Bytes CbcLastBlock(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &data) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  // n is the number of bytes written. For 96 bytes of data it is 96, and the result is bytes 80 to
  // 95. The data must hold at least one whole block, or the range would start before the buffer.
  return Bytes(out.begin() + n - 16, out.begin() + n);
}

class MacSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    ASSERT_EQ(DeviceAdd(11, "mac-test-" + std::to_string(getpid()), &dev_), SAR_OK);
  }
  void TearDown() override { Clear(); }
  static void Clear() {
    // The registries outlive a single test, so they are emptied before it as well as after it,
    // from the dependent end: MAC handles, then keys, then the device.
    MacRegistry().Clear();
    KeyRegistry().Clear();
    DeviceRegistry().Clear();
  }
  // The key is taken by value because the call wants a non-const pointer. No length is passed with
  // it, so the caller must supply as many bytes as the algorithm needs.
  HANDLE Key(ULONG alg, Bytes key) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, key.data(), alg, &h), SAR_OK);
    return h;
  }
  static HANDLE Mac(HANDLE key, const Bytes &iv, ULONG padding = 0) {
    BLOCKCIPHERPARAM p{};
    // An empty vector may have a null data pointer, which memcpy must not be given. The IV may not
    // be longer than p.IV.
    if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = ULONG(iv.size());
    p.PaddingType = padding;
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_MacInit(key, &p, &h), SAR_OK);
    return h;
  }
  static Bytes OneCall(HANDLE mac, const Bytes &data) {
    Bytes out(16);
    ULONG len = 16;
    EXPECT_EQ(SKF_Mac(mac, const_cast<BYTE *>(data.data()), ULONG(data.size()), out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    return out;
  }
  static Bytes Final(HANDLE mac) {
    Bytes out(16);
    ULONG len = 16;
    EXPECT_EQ(SKF_MacFinal(mac, out.data(), &len), SAR_OK);
    return out;
  }
  DEVHANDLE dev_ = nullptr;
};

TEST_F(MacSessionTest, CbcMacAgreesWithOpenSslInOneCallAndInPieces) {
  struct Case {
    ULONG alg;
    const EVP_CIPHER *cipher;
    size_t key_len;
  };
  // A key set for plain CBC takes a MAC session too, and gives the same value as one set for the
  // MAC algorithm.
  for (Case c : {Case{SGD_SM4_MAC, EVP_sm4_cbc(), 16}, Case{SGD_SM4_CBC, EVP_sm4_cbc(), 16},
                 Case{SGD_AES256_CBC, EVP_aes_256_cbc(), 32}}) {
    SCOPED_TRACE(c.alg);
    Bytes key = Filled(c.key_len, 1), iv = Filled(16, 9), data = Filled(96, 3);
    Bytes expected = CbcLastBlock(c.cipher, key, iv, data);
    HANDLE k = Key(c.alg, key);
    EXPECT_EQ(OneCall(Mac(k, iv), data), expected);
    // Splits run from 1 to 95, so most leave part of a block waiting between the updates: at split
    // 17 one byte is held until the second call completes its block.
    for (size_t split = 1; split < data.size(); ++split) {
      HANDLE mac = Mac(k, iv);
      ASSERT_EQ(SKF_MacUpdate(mac, data.data(), ULONG(split)), SAR_OK);
      ASSERT_EQ(SKF_MacUpdate(mac, data.data() + split, ULONG(data.size() - split)), SAR_OK);
      ASSERT_EQ(Final(mac), expected) << "split " << split;
      EXPECT_EQ(SKF_CloseHandle(mac), SAR_OK);
    }
    // A long message goes through in pieces of its own and gives the same MAC.
    Bytes big = Filled(200 * 1024 + 32, 5);
    EXPECT_EQ(OneCall(Mac(k, iv), big), CbcLastBlock(c.cipher, key, iv, big));
  }
}

TEST_F(MacSessionTest, SizeRuleRefusalsAndEmptyMessage) {
  Bytes key = Filled(16, 1), iv(16, 0), data = Filled(32, 2), out(16);
  HANDLE k = Key(SGD_SM4_MAC, key);
  HANDLE mac = Mac(k, iv);
  EXPECT_EQ(Final(mac), Bytes(16, 0)) << "no block produced yet";
  ULONG len = 0;
  // A null output buffer asks only for the size. It succeeds even with len at 0, and leaves the
  // handle usable for the calls below.
  EXPECT_EQ(SKF_Mac(mac, data.data(), 32, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  len = 15;
  EXPECT_EQ(SKF_Mac(mac, data.data(), 32, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  len = 0;
  EXPECT_EQ(SKF_MacFinal(mac, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  len = 16;
  EXPECT_EQ(SKF_Mac(mac, data.data(), 15, out.data(), &len), SAR_INDATAERR);
  // Partial input is counted in the key's own record, so input left behind by the refused 15 bytes
  // would show up here.
  EXPECT_EQ(KeyRegistry().Find(k)->pending_len, 0u) << "a failed MAC leaves the key as it was";
  EXPECT_EQ(SKF_Mac(mac, nullptr, 32, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacUpdate(nullptr, data.data(), 32), SAR_INVALIDPARAMERR);
  // The address of a local was never registered as a handle. It gets a different code from the
  // null handle above.
  int other = 0;
  EXPECT_EQ(SKF_MacUpdate(&other, data.data(), 32), SAR_INDATALENERR);
  // Padding or a short IV is refused and the key stays open; a DES CBC key
  // cannot take a 16-byte IV and is closed.
  BLOCKCIPHERPARAM p{};
  p.IVLen = 16;
  p.PaddingType = 1;
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_MacInit(k, &p, &h), SAR_INVALIDPARAMERR);
  p.IVLen = 8;
  p.PaddingType = 0;
  EXPECT_EQ(SKF_MacInit(k, &p, &h), SAR_INVALIDPARAMERR);
  EXPECT_NE(KeyRegistry().Find(k), nullptr);
  HANDLE des = Key(SGD_DES_CBC, Filled(8, 1));
  p.IVLen = 16;
  EXPECT_EQ(SKF_MacInit(des, &p, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KeyRegistry().Find(des), nullptr);
  // h is set to null once, so this covers all three refused calls: none of them wrote a handle.
  EXPECT_EQ(h, nullptr);
}

// With 8-byte blocks one block makes no MAC: SKF_MacFinal refuses it as
// SKF_Mac does and leaves the key as it was, so the next block completes the
// MAC of both.
TEST_F(MacSessionTest, FewerThanSixteenBytesMakeNoMac) {
  Bytes key = Filled(8, 1), iv(16, 0), data = Filled(16, 2), out(16);
  HANDLE k = Key(SGD_DES_ECB, key);
  HANDLE mac = Mac(k, iv);
  ULONG len = 16;
  EXPECT_EQ(SKF_Mac(mac, data.data(), 8, out.data(), &len), SAR_FAIL);
  ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 8), SAR_OK);
  len = 16;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &len), SAR_FAIL);
  ASSERT_EQ(SKF_MacUpdate(mac, data.data() + 8, 8), SAR_OK);
  const Bytes pieces = Final(mac);
  EXPECT_EQ(pieces, OneCall(Mac(k, iv), data));
}

// Closing the key leaves its MAC handles registered, but refused; closing a
// MAC handle leaves the key open.
TEST_F(MacSessionTest, HandlesAndTheirKey) {
  Bytes key = Filled(16, 1), iv(16, 0), data = Filled(32, 2);
  HANDLE k = Key(SGD_SM4_MAC, key);
  HANDLE first = Mac(k, iv);
  ASSERT_EQ(SKF_CloseHandle(first), SAR_OK);
  HANDLE second = Mac(k, iv);
  EXPECT_EQ(OneCall(second, data), CbcLastBlock(EVP_sm4_cbc(), key, iv, data));
  ASSERT_EQ(SKF_CloseHandle(k), SAR_OK);
  // The MAC handle is still found, but its key is gone. Both update and final refuse it, while
  // closing it still succeeds.
  EXPECT_EQ(SKF_MacUpdate(second, data.data(), 32), SAR_INDATALENERR);
  ULONG len = 16;
  Bytes out(16);
  EXPECT_EQ(SKF_MacFinal(second, out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
}

}  // namespace
}  // namespace skf
