// SM2 key files on the software token: generation into the two files,
// signing digests of any length that OpenSSL then verifies, the rights
// that using a private key needs, the refusal of every read of a private
// key, and no trace of a deleted key in the database or its log.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/sm2_public_pkey.h"
#include "token_fixture.h"

namespace {

constexpr uint32_t kPub = 0x9101, kPri = 0x9102;
constexpr uint32_t kRight = KeyFilesTest::kKeyRight;

// Only the read right differs between the key files of these tests. The two rights after it are
// kRight for both files.
TokenFileCreationRecord KeyRecord(uint32_t id, uint32_t kind, uint32_t size, uint32_t read) {
  return TokenFileCreationRecord{1, kind, id, size, read, kRight, kRight, {0, 0, 0}};
}

// A path that cannot be opened gives an empty result rather than an error, because the stream
// iterator is then at its end from the start.
Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The needle must not be empty: std::search finds an empty one at the start of any non-empty hay.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// OpenSSL's verification of r || s over the 32-byte digest under 04 || X || Y.
bool Verifies(const Bytes& x, const Bytes& y, const Bytes& digest32, const Bytes& rs) {
  EVP_PKEY* key = skf::test::Sm2PublicPkey(x.data(), y.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them too. rs
  // must hold at least 64 bytes, which the caller asserts first.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the encoding itself, hence the OPENSSL_free. The DER form is
  // needed because EVP_PKEY_verify does not take a raw r || s.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // EVP_PKEY_verify hashes nothing, so digest32 is the signed value itself. Errors may return
  // negative numbers, so only 1 counts as verified.
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest32.data(), digest32.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

// The digest e of any length as the 32 bytes of e mod n.
Bytes Reduced(const Bytes& e) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* v = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  // The order still belongs to the group, so the group is freed only after this. A digest of 1 or
  // 20 bytes is below n and keeps its value; one of 33 or 64 bytes is normally above n and
  // shrinks.
  BN_nnmod(v, v, EC_GROUP_get0_order(group), ctx);
  Bytes out(32);
  // Pads on the left: the one-byte digest 05 becomes 31 zero bytes and then 05. A plain BN_bn2bin
  // would drop leading zeros and shift the value.
  BN_bn2binpad(v, out.data(), 32);
  BN_free(v);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return out;
}

// The helpers that use ASSERT macros return void because those macros leave the function with a
// plain return. Such a failure ends the helper, not the calling test.
class Sm2KeysTest : public KeyFilesTest {
 protected:
  void MakeKeyFiles(uint32_t pri_read = kRight) {
    TokenFileCreationRecord pub = KeyRecord(kPub, TK_FILE_KIND_SM2_PUBLIC, 512, 0);
    TokenFileCreationRecord pri = KeyRecord(kPri, TK_FILE_KIND_SM2_PRIVATE, 1000, pri_read);
    ASSERT_EQ(VexaCryptCreateFile(dev_, &pub), TK_OK);
    ASSERT_EQ(VexaCryptCreateFile(dev_, &pri), TK_OK);
  }
  // Leaves the public key file selected, since the read takes no file id and works on the selected
  // file. A test that needs another file selected must select it after this call.
  void PublicKey(Bytes* x, Bytes* y) {
    x->assign(32, 0);
    y->assign(32, 0);
    uint32_t x_len = 32, y_len = 32;
    ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPub), TK_OK);
    ASSERT_EQ(VexaCryptReadSM2PubKey(dev_, x->data(), &x_len, y->data(), &y_len), TK_OK);
    EXPECT_EQ(x_len, 32u);
    EXPECT_EQ(y_len, 32u);
  }
  // The private key is named by its id, so the selected file does not matter here. On failure rs
  // comes back empty, so stale buffer bytes cannot pass for a signature.
  TKSTATUS Sign(const Bytes& e, Bytes* rs) {
    rs->assign(256, 0);
    uint32_t len = 256;
    const uint16_t alg = 0x010D;
    TKSTATUS status = VexaCryptSM2Sign(dev_, kPri, &alg, 0x5000, 0, 0, e.data(), static_cast<uint32_t>(e.size()),
                                       rs->data(), &len);
    rs->resize(status == TK_OK ? len : 0);
    return status;
  }
};

TEST_F(Sm2KeysTest, GeneratedKeySignsDigestsOfAnyLengthForOpenSsl) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes x, y;
  PublicKey(&x, &y);
  for (size_t len : {32, 1, 20, 33, 64}) {
    SCOPED_TRACE(len);
    Bytes e(len);
    RAND_bytes(e.data(), static_cast<int>(len));
    Bytes rs;
    ASSERT_EQ(Sign(e, &rs), TK_OK);
    ASSERT_EQ(rs.size(), 64u);
    // The token got e at its full length and OpenSSL gets e mod n. The check holds only if the
    // token reduces long digests instead of cutting them off.
    EXPECT_TRUE(Verifies(x, y, Reduced(e), rs));
  }
  EXPECT_EQ(VexaCryptGenSM2KeyPair(dev_, 512, kPub, kPri), TK_INVALID_PARAM);
  // The ids are swapped, so each half of the pair would land in a file of the wrong kind.
  EXPECT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPri, kPub), TK_DATA_INVALID) << "files of the other kinds";
}

// The connection keeps the key it built for signing: a key generated into
// the same files, or into files made again under the same ids, signs from
// then on, never the one built before.
TEST_F(Sm2KeysTest, ANewKeyInTheSameFileSignsAtOnce) {
  MakeKeyFiles();
  Bytes e(32, 7), rs, x, y;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      ASSERT_EQ(VexaCryptDeleteFile(dev_, kPub), TK_OK);
      ASSERT_EQ(VexaCryptDeleteFile(dev_, kPri), TK_OK);
      MakeKeyFiles();
    }
    ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
    PublicKey(&x, &y);
    for (int use = 0; use < 2; ++use) {
      ASSERT_EQ(Sign(e, &rs), TK_OK);
      EXPECT_TRUE(Verifies(x, y, e, rs));
    }
  }
}

TEST_F(Sm2KeysTest, UsingAPrivateKeyNeedsItsRights) {
  MakeKeyFiles(0);  // a private key file that anyone may "read": still no use without a right
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes rs, e(32, 1);
  // The files made below differ from these only in the private file's read right, and there
  // signing works. A read right of 0 therefore refuses the use of the key instead of opening it to
  // everyone.
  EXPECT_EQ(Sign(e, &rs), TK_RIGHT_NOT_HELD);
  // Both files go so that MakeKeyFiles can create the same ids again with the default right.
  ASSERT_EQ(VexaCryptDeleteFile(dev_, kPub), TK_OK);
  ASSERT_EQ(VexaCryptDeleteFile(dev_, kPri), TK_OK);
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  EXPECT_EQ(Sign(e, &rs), TK_OK);
  // Takes the held rights away in the store while files and key stay as they were, so the refusals
  // below come from the missing right alone.
  SetRights("E:", 0);
  EXPECT_EQ(Sign(e, &rs), TK_RIGHT_NOT_HELD);
  Bytes plain(200);
  uint32_t plain_len = 200;
  Bytes cipher(113, 4);
  // The ciphertext is filler, yet the expected status is the missing right: that check has to come
  // before any look at the data.
  EXPECT_EQ(VexaCryptSM2Decrypt(dev_, kPri, cipher.data(), 113, plain.data(), &plain_len), TK_RIGHT_NOT_HELD);
  EXPECT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_RIGHT_NOT_HELD);
}

TEST_F(Sm2KeysTest, NoCallReadsAPrivateKeyAndADeletedOneLeavesNoTrace) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes d(32);
  // Reads d from the first 32 bytes of the file's content through the store, past the API, because
  // the searches below need the real value.
  Change("E:", [&](lt::Store& s) { s.ReadContent(kPri, 0, d.data(), 32); });
  // buf starts as zeros, so an all-zero d would be found in it without any leak.
  ASSERT_NE(d, Bytes(32, 0));

  Bytes buf(1000);
  uint32_t got = 0, len = 1000, x_len = 32, y_len = 32;
  // The next two reads work on the selected file, while the certificate read names the file by id.
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPri), TK_OK);
  EXPECT_EQ(VexaCryptReadFile(dev_, 0, buf.data(), 32, &got), TK_RIGHT_NOT_HELD);
  EXPECT_NE(VexaCryptReadSM2PubKey(dev_, buf.data(), &x_len, buf.data() + 32, &y_len), TK_OK);
  EXPECT_NE(VexaCryptReadCert(dev_, kPri, buf.data(), &len), TK_OK);
  // A refused call may still have written to its buffer, so the bytes are searched as well as the
  // statuses checked.
  EXPECT_FALSE(Contains(buf, d));

  std::string db = lt::TokenFilePath("E:");
  ASSERT_EQ(VexaCryptDeleteFile(dev_, kPri), TK_OK);
  EXPECT_FALSE(Contains(FileBytes(db), d)) << "the database keeps the deleted key";
  // SQLite keeps its write-ahead log beside the database under this suffix. If there is no log,
  // FileBytes is empty and the check passes.
  EXPECT_FALSE(Contains(FileBytes(db + "-wal"), d)) << "the log keeps the deleted key";
}

TEST_F(Sm2KeysTest, WrittenKeysMustFormAPair) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes x, y;
  PublicKey(&x, &y);
  Bytes d(32, 0);
  d[31] = 1;  // its public key is G, not (x, y)
  TokenSm2KeyRecord record{256, x.data(), 32, y.data(), 32, d.data(), 32};
  // Must follow PublicKey, which left the public file selected; the private key write goes to the
  // selected file.
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPri), TK_OK);
  EXPECT_EQ(VexaCryptWriteSM2PriKey(dev_, &record), TK_DATA_INVALID);
  // Zero is outside the range of SM2 private keys, 1 to n - 2, and has no public point.
  Bytes zero(32, 0);
  record.d = zero.data();
  EXPECT_EQ(VexaCryptWriteSM2PriKey(dev_, &record), TK_DATA_INVALID);
  Bytes bad_y = y;
  // For a given x only y and p - y lie on the curve, so changing the lowest bit of a random y
  // leaves it, but for a negligible chance.
  bad_y[31] ^= 1;
  TokenSm2KeyRecord off_curve{256, x.data(), 32, bad_y.data(), 32, nullptr, 0};
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPub), TK_OK);
  EXPECT_EQ(VexaCryptWriteSM2PubKey(dev_, &off_curve), TK_INVALID_PARAM);
  // Reading the pair back shows that the refused writes did not alter the public key file.
  Bytes after_x, after_y;
  PublicKey(&after_x, &after_y);
  EXPECT_EQ(after_x, x);
  EXPECT_EQ(after_y, y);
}

// A damaged database: the private-key file's d is no private key, or not
// the one of the public key stored beside it. Signing (which never returned
// for d = n), decrypting and unwrapping refuse it instead of answering.
TEST_F(Sm2KeysTest, AStoredPrivateKeyThatIsNotThePairsIsRefused) {
  const Bytes order = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
  // n - 1 is refused although it is below n: signing needs the inverse of 1 + d, and 1 + (n - 1)
  // is 0 mod n. The last byte goes from 0x23 to 0x22, so there is no borrow.
  Bytes order_less_one = order;
  order_less_one[31] -= 1;
  Bytes one(32, 0);
  one[31] = 1;  // a private key, but its public key is G
  // Each case overwrites part of the 96 stored bytes at its offset: d is at 0 and X at 32.
  struct Case {
    const char* what;
    uint32_t offset;
    Bytes bytes;
  } cases[] = {
      {"d = n", 0, order},
      {"d = n - 1", 0, order_less_one},
      {"d of another pair", 0, one},
      {"a changed X beside d", 32, Bytes(32, 0x5A)},
  };
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes stored(96);
  Change("E:", [&](lt::Store& s) { s.ReadContent(kPri, 0, stored.data(), 96); });
  const Bytes e(32, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Change("E:", [&](lt::Store& s) {
      // The whole content goes back before each damage. Otherwise the changed X would be tested
      // beside the d = 1 of the case before it.
      s.WriteContent(kPri, 0, stored.data(), 96);
      s.WriteContent(kPri, c.offset, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    });
    Bytes rs;
    EXPECT_EQ(Sign(e, &rs), TK_DATA_INVALID);
    Bytes cipher(113, 4), plain(64);
    uint32_t plain_len = 64, index = 0;
    EXPECT_EQ(VexaCryptSM2Decrypt(dev_, kPri, cipher.data(), 113, plain.data(), &plain_len), TK_DATA_INVALID);
    EXPECT_EQ(VexaCryptSM2ImportSymKey(dev_, 0x70, 0, cipher.data(), 113, kPri, 0xFF, 0xFFFFFFFF, &index),
              TK_DATA_INVALID);
  }
  // Signing with the restored bytes shows that the refusals came from the damage and left no
  // lasting state behind.
  Change("E:", [&](lt::Store& s) { s.WriteContent(kPri, 0, stored.data(), 96); });
  Bytes rs;
  EXPECT_EQ(Sign(e, &rs), TK_OK) << "the whole key again";
}

TEST_F(Sm2KeysTest, UnwrappingRefusesSm1AndSsf33AndReleasesItsKeyIndex) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes cipher(113, 4);
  uint32_t index = 0;
  // The same undecryptable ciphertext gives another status for 0x70 below, so the algorithm is
  // judged before the ciphertext.
  for (uint32_t alg : {0x50u, 0x60u}) {
    EXPECT_EQ(VexaCryptSM2ImportSymKey(dev_, alg, 0, cipher.data(), 113, kPri, 0xFF, 0xFFFFFFFF, &index),
              TK_NOT_SUPPORTED);
  }
  EXPECT_EQ(VexaCryptSM2ImportSymKey(dev_, 0x70, 0, cipher.data(), 113, kPri, 0xFF, 0xFFFFFFFF, &index),
            TK_DATA_INVALID)
      << "a ciphertext that does not decrypt";
  Bytes key(16, 0x42);
  ASSERT_EQ(VexaCryptImportPlainSymKey(dev_, 0x70, key.data(), 16, 0xFF, 0xFFFFFFFF, &index), TK_OK);
  Bytes x, y, enc(32, 9);
  PublicKey(&x, &y);
  EXPECT_EQ(VexaCryptImportSM2KeyPair(dev_, index, kPub, kPri, x.data(), 32, y.data(), 32, enc.data(), 32),
            TK_DATA_INVALID)
      << "a private key that does not belong to (x, y)";
  // The same arguments now fail differently because the failed import above already used up the
  // key index; a caller has to import a new wrapping key before trying again.
  EXPECT_EQ(VexaCryptImportSM2KeyPair(dev_, index, kPub, kPri, x.data(), 32, y.data(), 32, enc.data(), 32),
            TK_INVALID_PARAM)
      << "the key index was released";
}

// C1 || C3 of an empty message under the public key (x, y): C1 = kG and
// C3 = SM3(x2 || y2) with (x2, y2) = kP; there is no C2.
Bytes EmptyMessageCiphertext(const Bytes& x, const Bytes& y) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *k = BN_new(), *bx = BN_bin2bn(x.data(), 32, nullptr), *by = BN_bin2bn(y.data(), 32, nullptr);
  BIGNUM *c1x = BN_new(), *c1y = BN_new(), *x2 = BN_new(), *y2 = BN_new();
  EC_POINT *p = EC_POINT_new(group), *c1 = EC_POINT_new(group), *s = EC_POINT_new(group);
  EXPECT_EQ(BN_rand_range(k, EC_GROUP_get0_order(group)), 1);
  EXPECT_EQ(EC_POINT_set_affine_coordinates(group, p, bx, by, ctx), 1);
  EXPECT_EQ(EC_POINT_mul(group, c1, k, nullptr, nullptr, ctx), 1);
  EXPECT_EQ(EC_POINT_mul(group, s, nullptr, p, k, ctx), 1);
  EC_POINT_get_affine_coordinates(group, c1, c1x, c1y, ctx);
  EC_POINT_get_affine_coordinates(group, s, x2, y2, ctx);
  Bytes out(97, 0x04), shared(64);
  BN_bn2binpad(c1x, out.data() + 1, 32);
  BN_bn2binpad(c1y, out.data() + 33, 32);
  BN_bn2binpad(x2, shared.data(), 32);
  BN_bn2binpad(y2, shared.data() + 32, 32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(shared.data(), shared.size(), out.data() + 65, &len, EVP_sm3(), nullptr), 1);
  for (BIGNUM* b : {k, bx, by, c1x, c1y, x2, y2}) BN_free(b);
  for (EC_POINT* q : {p, c1, s}) EC_POINT_free(q);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return out;
}

// An empty C2 has an empty key stream, which counts as all zero and is
// refused (as OpenSSL refuses it): a forged C3 is never taken, with or
// without an output buffer, and neither is the well-formed one.
TEST_F(Sm2KeysTest, DecryptionRefusesAnEmptyC2WhateverItsC3) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenSM2KeyPair(dev_, 256, kPub, kPri), TK_OK);
  Bytes x, y;
  PublicKey(&x, &y);
  Bytes well_formed = EmptyMessageCiphertext(x, y), forged = well_formed;
  RAND_bytes(forged.data() + 65, 32);
  for (const Bytes* cipher : {&forged, &well_formed}) {
    for (uint32_t room : {0u, 16u}) {
      SCOPED_TRACE(std::string(cipher == &forged ? "forged C3" : "well-formed C3") + ", room " + std::to_string(room));
      Bytes plain(16);
      uint32_t plain_len = room;
      EXPECT_EQ(VexaCryptSM2Decrypt(dev_, kPri, cipher->data(), 97, room ? plain.data() : nullptr, &plain_len),
                TK_DATA_INVALID);
    }
  }
}

}  // namespace
