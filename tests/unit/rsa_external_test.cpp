// RSA with keys held by the caller, against OpenSSL as the other party:
// PKCS #1 v1.5 verification, the public-key operation (raw and padded),
// the CRT private-key operation, and the published signature vectors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <skf.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asym/rsa_external.h"
#include "unit/engines_vectors.h"
#include "unit/rsa_test_keys.h"

namespace skf {
namespace {

using namespace rsa_test;

// An hDev that names no connected device: the calls run unlocked.
DEVHANDLE AnyDevice() {
  // The address of a static gives a handle that stays valid and is not null, which matters because
  // a null device is refused as an argument error.
  static int device;
  return &device;
}

// The blob is copied and the buffers are taken by value because the call wants pointers it could
// write through, while the key is const.
ULONG Verify(const RsaKey &key, Bytes data, Bytes sig) {
  RSAPUBLICKEYBLOB pub = key.pub;
  return SKF_RSAVerify(AnyDevice(), &pub, data.data(), ULONG(data.size()), sig.data(), ULONG(sig.size()));
}

// Offers 512 bytes, twice the longest modulus used here, so buffer size cannot be what fails. On
// success the output shrinks to the reported length; on failure it is emptied, so a stale result
// cannot pass a later comparison.
ULONG PublicOp(const RsaKey &key, Bytes in, Bytes *out) {
  RSAPUBLICKEYBLOB pub = key.pub;
  out->assign(512, 0);
  ULONG len = ULONG(out->size());
  ULONG rc = SKF_ExtRSAPubKeyOperation(AnyDevice(), &pub, in.data(), ULONG(in.size()), out->data(), &len);
  out->resize(rc == SAR_OK ? len : 0);
  return rc;
}

// Works like PublicOp, but takes the blob instead of the whole key so that tests can hand in
// altered private keys.
ULONG PrivateOp(const RSAPRIVATEKEYBLOB &blob, Bytes in, Bytes *out) {
  RSAPRIVATEKEYBLOB pri = blob;
  out->assign(512, 0);
  ULONG len = ULONG(out->size());
  ULONG rc = SKF_ExtRSAPriKeyOperation(AnyDevice(), &pri, in.data(), ULONG(in.size()), out->data(), &len);
  out->resize(rc == SAR_OK ? len : 0);
  return rc;
}

// A k-byte signature block: 00, type, padding bytes, separator, data.
Bytes Block(size_t k, uint8_t type, uint8_t pad, uint8_t separator, const Bytes &data) {
  // The padding value fills the whole block first and the other parts are written over it. With k
  // = 128 and 51 bytes of data the separator lands at index 76 and the data at 77, which leaves
  // indexes 2 to 75 as padding. The data may be at most k - 3 bytes, or the separator would
  // overwrite the two header bytes.
  Bytes block(k, pad);
  block[0] = 0x00;
  block[1] = type;
  block[k - data.size() - 1] = separator;
  std::memcpy(block.data() + k - data.size(), data.data(), data.size());
  return block;
}

// The parameter is the modulus length in bits; each TEST_P below runs once for 1024 and once for
// 2048.
class RsaExternalTest : public ::testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(KeySizes, RsaExternalTest, ::testing::Values(1024u, 2048u));

TEST_P(RsaExternalTest, VerifyAcceptsOpenSslSignaturesOnly) {
  const RsaKey &key = Key(GetParam());
  const size_t k = key.k;
  Bytes info = Sha256DigestInfo({'a', 'b', 'c'});
  Bytes sig = key.Sign(info, RSA_PKCS1_PADDING);
  Bytes changed = info;
  // A SHA-256 DigestInfo has a 19-byte prefix, so index 20 lies in the digest itself and the
  // structure around it stays intact.
  changed[20] ^= 1;
  Bytes shorter(info.begin(), info.end() - 1);
  Bytes padded_bad = Block(k, 1, 0xFF, 0, info);
  // Index 5 is inside the padding, which starts at index 2, so the type, separator and data of
  // this block are still right.
  padded_bad[5] = 0xFE;
  // The malformed blocks are signed with RSA_NO_PADDING, so the public operation brings back
  // exactly the block built here. The codes tell two failures apart: SAR_RSADECERR when the
  // recovered block does not match the data, SAR_FAIL when the signature has the wrong length or
  // is not below the modulus.
  struct Case {
    const char *label;
    Bytes data, sig;
    ULONG rc;
  } cases[] = {
      {"as signed", info, sig, SAR_OK},
      {"one data byte changed", changed, sig, SAR_RSADECERR},
      {"data one byte shorter", shorter, sig, SAR_RSADECERR},
      {"block type 2", info, key.Sign(Block(k, 2, 0xFF, 0, info), RSA_NO_PADDING), SAR_RSADECERR},
      {"a padding byte not FF", info, key.Sign(padded_bad, RSA_NO_PADDING), SAR_RSADECERR},
      {"no zero separator", info, key.Sign(Block(k, 1, 0xFF, 0xFF, info), RSA_NO_PADDING), SAR_RSADECERR},
      {"signature one byte short", info, Bytes(sig.begin() + 1, sig.end()), SAR_FAIL},
      {"signature equal to the modulus", info, key.Modulus(), SAR_FAIL},
  };
  for (const Case &c : cases) EXPECT_EQ(Verify(key, c.data, c.sig), c.rc) << c.label;
}

// The input length selects the form. At 1024 bits, up to 117 bytes are padded, exactly 128 bytes
// are taken raw, and 118 to 127 bytes are refused.
TEST_P(RsaExternalTest, PublicOperationRawAndPadded) {
  const RsaKey &key = Key(GetParam());
  const size_t k = key.k;
  Bytes out;
  Bytes message(100, 0x3C);
  ASSERT_EQ(PublicOp(key, message, &out), SAR_OK);
  EXPECT_EQ(out.size(), k);
  // PKCS #1 v1.5 encryption pads with random bytes, so the ciphertext differs from call to call
  // and can be checked only by decrypting it.
  EXPECT_EQ(key.Decrypt(out), message) << "PKCS #1 v1.5 encryption";
  // The padding costs at least 11 bytes: 00, 02, eight random bytes and a 00 separator.
  Bytes longest(k - 11, 0x41);
  ASSERT_EQ(PublicOp(key, longest, &out), SAR_OK);
  EXPECT_EQ(key.Decrypt(out), longest);

  Bytes raw_in(k, 0x11);
  // A modulus of full bit length starts with a byte of 80 or more, so a first byte of 01 keeps the
  // raw number below it.
  raw_in[0] = 0x01;
  ASSERT_EQ(PublicOp(key, raw_in, &out), SAR_OK);
  // Without padding the result is deterministic and can be compared byte for byte with the one
  // from OpenSSL.
  EXPECT_EQ(out, key.RawPublic(raw_in)) << "raw";
  Bytes back;
  EXPECT_EQ(PrivateOp(key.pri, out, &back), SAR_OK);
  EXPECT_EQ(back, raw_in) << "the private operation undoes the raw public one";

  for (size_t len = k - 10; len < k; ++len) {
    EXPECT_EQ(PublicOp(key, Bytes(len, 1), &out), SAR_INVALIDPARAMERR) << len << " bytes fit neither form";
  }
  // The length k is right for the raw form, so the refusal comes from the value, and with SAR_FAIL
  // rather than the parameter error of the loop above.
  EXPECT_EQ(PublicOp(key, key.Modulus(), &out), SAR_FAIL) << "raw input not below the modulus";
}

// Both operations report the size they need in two ways: a null buffer gives SAR_OK, a buffer that
// is too small gives SAR_BUFFER_TOO_SMALL, and either way the length becomes k.
TEST_P(RsaExternalTest, OperationsAnswerSizeQueries) {
  const RsaKey &key = Key(GetParam());
  RSAPUBLICKEYBLOB pub = key.pub;
  RSAPRIVATEKEYBLOB pri = key.pri;
  Bytes in(key.k, 0x22);
  Bytes out(key.k);
  using Op = ULONG (*)(DEVHANDLE, void *, BYTE *, ULONG, BYTE *, ULONG *);
  struct Case {
    const char *label;
    // A lambda without captures converts to this plain function pointer. Each one casts the void
    // pointer back to its own blob type, so one loop can drive both calls.
    Op op;
    void *blob;
  } cases[] = {
      {"public", [](DEVHANDLE d, void *b, BYTE *i, ULONG il, BYTE *o, ULONG *ol) {
         return SKF_ExtRSAPubKeyOperation(d, static_cast<RSAPUBLICKEYBLOB *>(b), i, il, o, ol);
       }, &pub},
      {"private", [](DEVHANDLE d, void *b, BYTE *i, ULONG il, BYTE *o, ULONG *ol) {
         return SKF_ExtRSAPriKeyOperation(d, static_cast<RSAPRIVATEKEYBLOB *>(b), i, il, o, ol);
       }, &pri},
  };
  for (const Case &c : cases) {
    // Starting from 0 means that the k checked below must have come from the call.
    ULONG len = 0;
    EXPECT_EQ(c.op(AnyDevice(), c.blob, in.data(), ULONG(in.size()), nullptr, &len), SAR_OK) << c.label;
    EXPECT_EQ(len, key.k) << c.label;
    // One byte less than needed is the largest size that must still be refused.
    len = ULONG(key.k - 1);
    EXPECT_EQ(c.op(AnyDevice(), c.blob, in.data(), ULONG(in.size()), out.data(), &len), SAR_BUFFER_TOO_SMALL)
        << c.label;
    EXPECT_EQ(len, key.k) << c.label;
  }
}

TEST_P(RsaExternalTest, PrivateOperationRefusesWhatItCannotCompute) {
  const RsaKey &key = Key(GetParam());
  RSAPRIVATEKEYBLOB even_prime = key.pri;
  // The fields are big-endian, so clearing the low bit of the last byte makes the prime even.
  even_prime.Prime1[sizeof even_prime.Prime1 - 1] &= 0xFE;
  RSAPRIVATEKEYBLOB no_d = key.pri;
  // The CRT computation needs p, q, dP, dQ and qInv but not d, so zeroing d must leave the result
  // unchanged.
  std::memset(no_d.PrivateExponent, 0, sizeof no_d.PrivateExponent);
  Bytes in(key.k, 0x33);
  in[0] = 0x01;
  Bytes expected;
  // The intact key gives the reference result, and the OpenSSL public operation confirms it before
  // the altered keys are tried.
  ASSERT_EQ(PrivateOp(key.pri, in, &expected), SAR_OK);
  EXPECT_EQ(key.RawPublic(expected), in);

  Bytes out;
  EXPECT_EQ(PrivateOp(no_d, in, &out), SAR_OK) << "the private exponent is not read";
  EXPECT_EQ(out, expected);
  // The same oversized value gives SAR_FAIL in the public operation, but SAR_RSADECERR here.
  EXPECT_EQ(PrivateOp(key.pri, key.Modulus(), &out), SAR_RSADECERR) << "input not below the modulus";
  EXPECT_EQ(PrivateOp(key.pri, Bytes(key.k - 1, 1), &out), SAR_RSADECERR) << "input shorter than the modulus";
  EXPECT_EQ(PrivateOp(even_prime, in, &out), SAR_RSADECERR);
}

// A result that the public exponent does not take back to the input is
// refused and nothing reaches the caller: components that disagree with
// each other or with the modulus, or a fault during the computation.
TEST_P(RsaExternalTest, PrivateOperationChecksItsResultWithThePublicExponent) {
  const RsaKey &key = Key(GetParam());
  // Each CRT value is half as long as the modulus: 64 bytes at 1024 bits and 128 bytes at 2048.
  const size_t h = key.k / 2;
  // Returns an altered copy of the intact key, so the changes of one case do not carry over into
  // the next.
  auto with = [&](auto change) {
    RSAPRIVATEKEYBLOB blob = key.pri;
    change(blob);
    return blob;
  };
  // Each case breaks one relation and leaves the other fields as they were. Flipping bit 1 of dP
  // or of the public exponent keeps an odd value odd, so parity does not give the change away.
  // With a public exponent of zero there is nothing to check the result with, and that is refused
  // too.
  struct Case {
    const char *label;
    RSAPRIVATEKEYBLOB blob;
  } cases[] = {
      {"Prime2 equal to Prime1", with([&](RSAPRIVATEKEYBLOB &b) {
         // The primes are right-aligned in 128-byte fields, so at 1024 bits the copy covers the
         // last 64 bytes.
         std::memcpy(b.Prime2 + sizeof b.Prime2 - h, b.Prime1 + sizeof b.Prime1 - h, h);
       })},
      {"dP not matching p", with([](RSAPRIVATEKEYBLOB &b) { b.Prime1Exponent[sizeof b.Prime1Exponent - 1] ^= 2; })},
      {"qInv not matching", with([](RSAPRIVATEKEYBLOB &b) { b.Coefficient[sizeof b.Coefficient - 1] ^= 1; })},
      {"another public exponent", with([](RSAPRIVATEKEYBLOB &b) { b.PublicExponent[3] ^= 2; })},
      {"no public exponent", with([](RSAPRIVATEKEYBLOB &b) { std::memset(b.PublicExponent, 0, 4); })},
  };
  Bytes in(key.k, 0x44);
  in[0] = 0x01;
  for (const Case &c : cases) {
    RSAPRIVATEKEYBLOB blob = c.blob;
    // The A5 pattern makes a partial or faulty result visible if one were copied out before the
    // check.
    Bytes out(key.k, 0xA5);
    ULONG len = ULONG(out.size());
    EXPECT_EQ(SKF_ExtRSAPriKeyOperation(AnyDevice(), &blob, in.data(), ULONG(in.size()), out.data(), &len),
              SAR_RSADECERR)
        << c.label;
    EXPECT_TRUE(out == Bytes(key.k, 0xA5)) << c.label << ": nothing written";
    EXPECT_EQ(len, key.k) << c.label;
  }
}

// Exponents that make no RSA key: 0 turns every input into 1, 1 returns
// the input (a signature block verifies as its own signature), and an even
// one has no private counterpart. Every public operation refuses them.
TEST(RsaExternalPublicKey, ExponentsBelowThreeOrEvenAreRefused) {
  const RsaKey &key = Key(1024);
  Bytes info = Sha256DigestInfo({'x'});
  // With e = 1 this block is its own signature and has perfect padding, so verification can fail
  // only through the check of the exponent.
  Bytes block = Block(key.k, 1, 0xFF, 0, info);
  for (uint32_t e : {0u, 1u, 2u, 4u, 65536u}) {
    RSAPUBLICKEYBLOB pub = key.pub;
    std::memset(pub.PublicExponent, 0, sizeof pub.PublicExponent);
    // Stores e big-endian: 65536 becomes 00 01 00 00.
    for (size_t i = 0; i < 4; ++i) pub.PublicExponent[3 - i] = uint8_t(e >> (8 * i));
    Bytes out(256, 0);
    ULONG len = ULONG(out.size());
    // One input of k bytes and one of 20 bytes, so that both the raw and the padded form meet the
    // exponent check.
    Bytes raw = block, padded(20, 7);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(AnyDevice(), &pub, raw.data(), ULONG(raw.size()), out.data(), &len),
              SAR_FAIL)
        << "raw, e = " << e;
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(AnyDevice(), &pub, padded.data(), 20, out.data(), &len), SAR_FAIL)
        << "padded, e = " << e;
    EXPECT_EQ(SKF_RSAVerify(AnyDevice(), &pub, info.data(), ULONG(info.size()), block.data(), ULONG(block.size())),
              SAR_FAIL)
        << "verify, e = " << e;
  }
  // The smallest exponent accepted. The modulus was made for another key, but the public operation
  // needs just n and e, so it still computes a result.
  RSAPUBLICKEYBLOB three = key.pub;
  std::memset(three.PublicExponent, 0, sizeof three.PublicExponent);
  three.PublicExponent[3] = 3;
  Bytes in(20, 7), out(256);
  ULONG len = ULONG(out.size());
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(AnyDevice(), &three, in.data(), 20, out.data(), &len), SAR_OK) << "e = 3";
}

TEST(RsaExternalArgs, RefusalsBeforeAnyWork) {
  const RsaKey &key = Key(1024);
  RSAPUBLICKEYBLOB pub = key.pub;
  RSAPUBLICKEYBLOB pub_1536 = key.pub;
  // BitLen alone changes; the modulus bytes stay those of the 1024-bit key.
  pub_1536.BitLen = 1536;
  RSAPRIVATEKEYBLOB pri = key.pri;
  RSAPRIVATEKEYBLOB pri_512 = key.pri;
  pri_512.BitLen = 512;
  // The case with too much data passes sig as the data, because it needs 118 readable bytes, one
  // more than 128 - 11, and data holds 20.
  Bytes data(20, 1), sig(128, 2), out(256);
  ULONG len = 256;
  DEVHANDLE dev = AnyDevice();
  // The calls run while the table is being filled, so rc already holds each result and the loop
  // just compares. Every call has one bad argument and is otherwise well formed.
  struct Case {
    const char *label;
    ULONG rc;
  } cases[] = {
      {"verify: null device", SKF_RSAVerify(nullptr, &pub, data.data(), 20, sig.data(), 128)},
      {"verify: null blob", SKF_RSAVerify(dev, nullptr, data.data(), 20, sig.data(), 128)},
      {"verify: null data", SKF_RSAVerify(dev, &pub, nullptr, 20, sig.data(), 128)},
      {"verify: zero data length", SKF_RSAVerify(dev, &pub, data.data(), 0, sig.data(), 128)},
      {"verify: null signature", SKF_RSAVerify(dev, &pub, data.data(), 20, nullptr, 128)},
      {"verify: zero signature length", SKF_RSAVerify(dev, &pub, data.data(), 20, sig.data(), 0)},
      {"verify: 1536 bits", SKF_RSAVerify(dev, &pub_1536, data.data(), 20, sig.data(), 128)},
      {"verify: data over k - 11", SKF_RSAVerify(dev, &pub, sig.data(), 118, sig.data(), 128)},
      {"public: null device", SKF_ExtRSAPubKeyOperation(nullptr, &pub, data.data(), 20, out.data(), &len)},
      {"public: null input", SKF_ExtRSAPubKeyOperation(dev, &pub, nullptr, 20, out.data(), &len)},
      {"public: zero input length", SKF_ExtRSAPubKeyOperation(dev, &pub, data.data(), 0, out.data(), &len)},
      {"public: null length out", SKF_ExtRSAPubKeyOperation(dev, &pub, data.data(), 20, out.data(), nullptr)},
      {"public: 1536 bits", SKF_ExtRSAPubKeyOperation(dev, &pub_1536, data.data(), 20, out.data(), &len)},
      {"private: null blob", SKF_ExtRSAPriKeyOperation(dev, nullptr, sig.data(), 128, out.data(), &len)},
      {"private: null input", SKF_ExtRSAPriKeyOperation(dev, &pri, nullptr, 128, out.data(), &len)},
      {"private: null length out", SKF_ExtRSAPriKeyOperation(dev, &pri, sig.data(), 128, out.data(), nullptr)},
      {"private: 512 bits", SKF_ExtRSAPriKeyOperation(dev, &pri_512, sig.data(), 128, out.data(), &len)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, SAR_INVALIDPARAMERR) << c.label;
}

// The published PKCS #1 v1.5 signature vectors at 1024 and 2048 bits, with
// SHA-256: valid ones verify; invalid ones are refused with the code of
// their failure; acceptable ones may go either way.
TEST(RsaExternalVectors, PublishedSignatureVectors) {
  const char *files[] = {"testvectors_v1_rsa_signature_2048_sha256_test.json", "testvectors_rsa_signature_test.json"};
  size_t run = 0;
  for (const char *file : files) {
    const std::string path = std::string(SKF_VECTORS_DIR) + "/wycheproof/" + file;
    std::ifstream in(path);
    // Stops the test here, since parsing a file that did not open would throw instead of naming
    // the path.
    ASSERT_TRUE(in) << "cannot open " << path;
    nlohmann::json doc = nlohmann::json::parse(in);
    for (const auto &group : doc.at("testGroups")) {
      // The files name the key in two ways: modulus and publicExponent inside a publicKey object,
      // or n and e directly in the group.
      std::string n_hex = group.contains("publicKey") ? group["publicKey"].at("modulus") : group.at("n");
      std::string e_hex = group.contains("publicKey") ? group["publicKey"].at("publicExponent") : group.at("e");
      Bytes n = HexBytes(n_hex), e = HexBytes(e_hex);
      while (!n.empty() && n.front() == 0) n.erase(n.begin());  // the sign byte
      // Counts whole bytes after the leading zeros are gone, so a modulus written as 257 bytes
      // with a 00 in front gives 2048.
      size_t bits = n.size() * 8;
      // Groups with another hash or key size are skipped, and so are exponents too long for the
      // field of the blob.
      if (group.at("sha") != "SHA-256" || (bits != 1024 && bits != 2048) || e.size() > MAX_RSA_EXPONENT_LEN) continue;
      RSAPUBLICKEYBLOB pub{};
      pub.AlgID = SGD_RSA;
      pub.BitLen = ULONG(bits);
      PutField(pub.Modulus, sizeof pub.Modulus, n);
      PutField(pub.PublicExponent, sizeof pub.PublicExponent, e);
      for (const auto &t : group.at("tests")) {
        std::string label = std::string(file) + " #" + std::to_string(t.at("tcId").get<int>());
        // SKF_RSAVerify compares with the DigestInfo and does no hashing, so the message is hashed
        // and wrapped here.
        Bytes info = Sha256DigestInfo(HexBytes(t.at("msg")));
        Bytes sig = HexBytes(t.at("sig"));
        ULONG rc =
            SKF_RSAVerify(AnyDevice(), &pub, info.data(), ULONG(info.size()), sig.data(), ULONG(sig.size()));
        // An empty signature has length zero and is refused as an argument before any RSA work,
        // hence the third code for that case alone.
        bool refused = rc == SAR_FAIL || rc == SAR_RSADECERR || (sig.empty() && rc == SAR_INVALIDPARAMERR);
        std::string result = t.at("result");
        if (result == "valid") {
          EXPECT_EQ(rc, SAR_OK) << label;
        } else if (result == "invalid") {
          EXPECT_TRUE(refused) << label << " gave " << rc;
        } else {
          // Either outcome is allowed, but an unrelated error code still fails the test.
          EXPECT_TRUE(rc == SAR_OK || refused) << label << " gave " << rc;
        }
        ++run;
      }
    }
  }
  // If the filter above skipped every group, the loops would pass without checking anything.
  EXPECT_NE(run, 0u) << "no vector matched the key sizes and hash";
}

}  // namespace
}  // namespace skf
