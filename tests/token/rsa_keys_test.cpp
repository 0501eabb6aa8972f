// RSA key files on the software token: a generated key signs for OpenSSL
// and decrypts what OpenSSL encrypted to it (session keys as they are
// unwrapped among them), the rights that using a private key needs, no
// read of a private key, written keys checked whole, and the key-generation
// command's answer.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <map>

#include "support/openssl_rsa.h"
#include "token_fixture.h"

namespace {

// Takes RSA key files through generation, writing, signing, decryption and session-key import,
// with OpenSSL as the independent other side. The public key read from the token becomes an
// OpenSSL key, which then recovers what the token signed or encrypts what it must decrypt. The
// files are created first, as generating and writing keys fill existing files. Reading a public
// key and writing either part act on the selected file, while generating, signing and decrypting
// name their files by id.
constexpr uint32_t kPub = 0x9101, kPri = 0x9102;
constexpr uint32_t kRight = KeyFilesTest::kKeyRight;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PublicKey(const Bytes& n, const Bytes& e) { return Pkey(NewRsaPublicKey(n.data(), n.size(), e.data(), e.size())); }

// The message of a type 1 block signed with key.
Bytes Recovered(EVP_PKEY* key, const Bytes& sig) {
  // Recovery returns the signed bytes themselves, so a test can see that the token added no digest
  // header to them.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 512;
  Bytes out(len);
  bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A failure gives an empty result, which equals none of the messages the tests sign.
  out.resize(ok ? len : 0);
  return out;
}

Bytes Param(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then freed here.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  // Leading zero bytes are lost, so now and then a value comes out shorter than its field; whoever
  // needs a fixed width must pad it.
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

class RsaKeysTest : public KeyFilesTest {
 protected:
  void MakeKeyFiles(uint32_t pri_size = 1000) {
    // The public key is readable by anyone, but replacing or deleting it needs the right, which
    // the private file also asks for reading.
    TokenFileCreationRecord pub{1, TK_FILE_KIND_RSA_PUBLIC, kPub, 512, 0, kRight, kRight, {0, 0, 0}};
    TokenFileCreationRecord pri{1, TK_FILE_KIND_RSA_PRIVATE, kPri, pri_size, kRight, kRight, kRight, {0, 0, 0}};
    ASSERT_EQ(VexaCryptCreateFile(dev_, &pub), TK_OK);
    ASSERT_EQ(VexaCryptCreateFile(dev_, &pri), TK_OK);
  }
  Pkey ReadPublic(size_t k) {
    Bytes n(256), e(256);
    uint32_t n_len = 256, e_len = 4;
    // Leaves the public file selected, so a test that goes on with the private file by selection
    // must choose it again.
    EXPECT_EQ(VexaCryptSelectFile(dev_, 3, kPub), TK_OK);
    EXPECT_EQ(VexaCryptReadRSAPubKey(dev_, n.data(), &n_len, e.data(), &e_len), TK_OK);
    EXPECT_EQ(n_len, k);
    // The exponent 65537 in its shortest form, high byte first.
    EXPECT_EQ(Bytes(e.begin(), e.begin() + e_len), (Bytes{1, 0, 1}));
    n.resize(n_len);
    e.resize(e_len);
    return PublicKey(n, e);
  }
  TKSTATUS Sign(const Bytes& data, Bytes* sig) {
    sig->assign(256, 0);
    uint32_t len = 256;
    TKSTATUS status = VexaCryptRSASign(dev_, kPri, 1, data.data(), static_cast<uint32_t>(data.size()), sig->data(),
                                       &len, 0, 0);
    // Emptied on failure, so that a test cannot go on with bytes from a refused call.
    sig->resize(status == TK_OK ? len : 0);
    return status;
  }
  // As the session-key import asks: a 256-byte buffer.
  TKSTATUS Decrypt(const Bytes& cipher, Bytes* plain) {
    plain->assign(256, 0);
    uint32_t len = 256;
    TKSTATUS status = VexaCryptRSADecrypt(dev_, kPri, 1, cipher.data(), static_cast<uint32_t>(cipher.size()),
                                          plain->data(), &len, 0, 0);
    plain->resize(status == TK_OK ? len : 0);
    return status;
  }
};

TEST_F(RsaKeysTest, GeneratedKeySignsAndDecryptsSessionKeysForOpenSsl) {
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    // Both files are deleted at the end of each round, or creating them again would fail.
    MakeKeyFiles();
    ASSERT_EQ(VexaCryptGenRSAKeyPair(dev_, bits, 1, kPub, kPri), TK_OK);
    Pkey key = ReadPublic(bits / 8);
    ASSERT_TRUE(key);
    // 35 bytes is no usual digest length, so the token must sign the bytes as they come.
    Bytes data(35), sig;
    RAND_bytes(data.data(), 35);
    ASSERT_EQ(Sign(data, &sig), TK_OK);
    EXPECT_EQ(sig.size(), bits / 8);
    EXPECT_EQ(Recovered(key.get(), sig), data) << "PKCS #1 v1.5 over the bytes given";
    // PKCS #1 v1.5 padding takes at least 11 bytes: a 1024-bit key signs at most 117, and this
    // asks for 118.
    EXPECT_EQ(Sign(Bytes(bits / 8 - 10, 1), &sig), TK_DATA_LEN_INVALID) << "more than a block carries";
    for (size_t key_len : {16, 24, 32}) {
      Bytes session(key_len), plain;
      RAND_bytes(session.data(), static_cast<int>(key_len));
      ASSERT_EQ(Decrypt(OpenSslEncryptPkcs1(key.get(), session), &plain), TK_OK);
      EXPECT_EQ(plain, session);
      uint32_t index = 0;
      Bytes wrapped = OpenSslEncryptPkcs1(key.get(), session);
      // Each session-key length is imported under its own algorithm value.
      uint32_t alg = key_len == 16 ? 0x70 : key_len == 24 ? 0x13 : 0x23;
      EXPECT_EQ(VexaCryptRSAImportSymKey(dev_, alg, 1, wrapped.data(), static_cast<uint32_t>(wrapped.size()), kPri,
                                         0xFF, 0xFFFFFFFF, &index),
                TK_OK);
    }
    Bytes bad = OpenSslEncryptPkcs1(key.get(), Bytes(16, 7)), plain;
    // One changed bit makes the decrypted block practically random, so its padding is almost
    // surely wrong.
    bad[5] ^= 1;
    EXPECT_EQ(Decrypt(bad, &plain), TK_DATA_INVALID);
    uint32_t index = 0;
    // The ciphertext is still the damaged one, so the algorithm is refused before anything is
    // decrypted.
    EXPECT_EQ(VexaCryptRSAImportSymKey(dev_, 0x50, 1, bad.data(), static_cast<uint32_t>(bad.size()), kPri, 0xFF,
                                       0xFFFFFFFF, &index),
              TK_NOT_SUPPORTED);
    ASSERT_EQ(VexaCryptDeleteFile(dev_, kPub), TK_OK);
    ASSERT_EQ(VexaCryptDeleteFile(dev_, kPri), TK_OK);
  }
  // Neither file exists now, so the key length is checked before the files.
  EXPECT_EQ(VexaCryptGenRSAKeyPair(dev_, 512, 1, kPub, kPri), TK_INVALID_PARAM);
  // One byte less than the 6 + 3 * 256 = 774 needed for a 2048-bit key.
  MakeKeyFiles(6 + 3 * 256 - 1);
  EXPECT_EQ(VexaCryptGenRSAKeyPair(dev_, 2048, 1, kPub, kPri), TK_DATA_LEN_INVALID) << "a file too small for the key";
  // With 1024 bits the need is only 390 bytes, which both files hold, so the swapped kinds are
  // what is refused.
  EXPECT_EQ(VexaCryptGenRSAKeyPair(dev_, 1024, 1, kPri, kPub), TK_DATA_INVALID) << "files of the other kinds";
}

TEST_F(RsaKeysTest, PrivateKeyIsNeverReadAndUsedOnlyWithItsRights) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenRSAKeyPair(dev_, 1024, 1, kPub, kPri), TK_OK);
  Bytes buf(1000);
  uint32_t got = 0, len = 1000, n_len = 256, e_len = 4;
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPri), TK_OK);
  // The read right is held here; the kind of the file is what forbids the read.
  EXPECT_EQ(VexaCryptReadFile(dev_, 0, buf.data(), 1000, &got), TK_RIGHT_NOT_HELD);
  EXPECT_NE(VexaCryptReadRSAPubKey(dev_, buf.data(), &n_len, buf.data() + 256, &e_len), TK_OK);
  EXPECT_NE(VexaCryptReadCert(dev_, kPri, buf.data(), &len), TK_OK);
  Bytes sig, plain, data(20, 1);
  EXPECT_EQ(Sign(data, &sig), TK_OK);
  // A key generated again into the same files is the one used next.
  ASSERT_EQ(VexaCryptGenRSAKeyPair(dev_, 1024, 1, kPub, kPri), TK_OK);
  Pkey key = ReadPublic(128);
  ASSERT_EQ(Sign(data, &sig), TK_OK);
  // The public key was read after the second generation, so a signature made with the first key
  // would not be recovered.
  EXPECT_EQ(Recovered(key.get(), sig), data);
  SetRights("E:", 0);
  EXPECT_EQ(Sign(data, &sig), TK_RIGHT_NOT_HELD);
  // The bytes are no real ciphertext, yet the answer is about the right, which is therefore
  // checked first.
  EXPECT_EQ(Decrypt(Bytes(128, 3), &plain), TK_RIGHT_NOT_HELD);
  EXPECT_EQ(VexaCryptGenRSAKeyPair(dev_, 1024, 1, kPub, kPri), TK_RIGHT_NOT_HELD);
}

TEST_F(RsaKeysTest, WrittenKeysAreCheckedWhole) {
  MakeKeyFiles();
  EVP_PKEY* raw = EVP_RSA_gen(1024);
  // The pair owns the key; raw is only borrowed and stays good while the pair lives.
  Pkey pair(raw);
  Bytes n = Param(raw, OSSL_PKEY_PARAM_RSA_N), e = Param(raw, OSSL_PKEY_PARAM_RSA_E),
        d = Param(raw, OSSL_PKEY_PARAM_RSA_D), p = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2), qinv = Param(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // Param drops leading zeros, while the record wants 128 bytes for d and 64 for each of the five
  // half-length values.
  d.insert(d.begin(), 128 - d.size(), 0);
  for (Bytes* half : {&p, &q, &dp, &dq, &qinv}) half->insert(half->begin(), 64 - half->size(), 0);
  // The record holds pointers into these buffers, so they must outlive it and keep their size from
  // here on.
  TokenRsaKeyRecord record{1, 1, 1024, n.data(), 128, e.data(), uint32_t(e.size()), p.data(), 64, q.data(), 64,
                           dp.data(), 64, dq.data(), 64, qinv.data(), 64, d.data(), 128};
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPub), TK_OK);
  EXPECT_EQ(VexaCryptWriteRSAPriKey(dev_, &record), TK_INVALID_PARAM) << "the public part";
  ASSERT_EQ(VexaCryptWriteRSAPubKey(dev_, &record), TK_OK);
  record.part = 3;
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPri), TK_OK);
  Bytes bad_dq = dq;
  // The value keeps its length and stays odd, so only a check against the other parts of the key
  // can find the change.
  bad_dq[63] ^= 2;
  record.dq = bad_dq.data();
  EXPECT_EQ(VexaCryptWriteRSAPriKey(dev_, &record), TK_DATA_INVALID);
  record.dq = dq.data();
  // Only dq differs from the refused record, so that was the reason for the refusal.
  ASSERT_EQ(VexaCryptWriteRSAPriKey(dev_, &record), TK_OK);
  Pkey key = ReadPublic(128);
  Bytes data(36, 9), sig;
  ASSERT_EQ(Sign(data, &sig), TK_OK);
  EXPECT_EQ(Recovered(key.get(), sig), data);
}

#if !defined(_WIN32)
// The peak never falls, so the difference of two calls is how far it rose between them. Linux
// counts it in kilobytes.
long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
#endif

// The key files' rows claiming 3.75 GB each (a damaged database): no more
// than the longest key layout is read for them, so the public key, whose
// 512 bytes of content are shorter than that, is refused, and the private
// key, whose 1000 bytes hold its whole layout, is used as it is.
TEST_F(RsaKeysTest, AStoredSizeBeyondTheContentIsRefusedWithoutReadingIt) {
  MakeKeyFiles();
  ASSERT_EQ(VexaCryptGenRSAKeyPair(dev_, 1024, 1, kPub, kPri), TK_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(lt::TokenFilePath("E:").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits up to five seconds if the token library holds a lock on the database.
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE files SET size = 4026531840", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
#if !defined(_WIN32)
  // Taken after the key generation, so that its memory does not count as growth.
  const long before = PeakRssKb();
#endif
  Bytes n(256), e(4), sig, plain;
  uint32_t n_len = 256, e_len = 4;
  ASSERT_EQ(VexaCryptSelectFile(dev_, 3, kPub), TK_OK);
  EXPECT_EQ(VexaCryptReadRSAPubKey(dev_, n.data(), &n_len, e.data(), &e_len), TK_FAIL);
  EXPECT_EQ(Sign(Bytes(20, 1), &sig), TK_OK);
  EXPECT_EQ(Decrypt(Bytes(128, 3), &plain), TK_DATA_INVALID) << "not a ciphertext";
#if !defined(_WIN32)
  // 256 MB leaves room for ordinary work and is far below the 3.75 GB claimed.
  EXPECT_LT(PeakRssKb() - before, 256 * 1024) << "the stated size was allocated";
#endif
}

TEST_F(RsaKeysTest, KeyGenerationCommandAnswersTheWholeKey) {
  // The last two bytes are the key length, 0x0400 = 1024 bits, and the 0x02 before them counts
  // them. The answer starts by repeating the key length.
  const uint8_t command[] = {0x80, 0xCA, 0x01, 0x01, 0x02, 0x04, 0x00};
  Bytes answer(1280);
  uint32_t len = 1280, sw = 0;
  ASSERT_EQ(VexaCryptTransmit(dev_, command, 7, answer.data(), &len, &sw), TK_OK);
  ASSERT_EQ(sw, 0x9000u);
  answer.resize(len);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer[0], 0x04);
  EXPECT_EQ(answer[1], 0x00);
  std::map<uint8_t, Bytes> items;
  // Each item is a tag, a two-byte length with the high byte first, and the value: 0x00 0x80 means
  // 128 bytes follow. The value's end is checked before it is copied.
  for (size_t at = 2; at + 3 <= answer.size();) {
    size_t item_len = size_t{answer[at + 1]} << 8 | answer[at + 2];
    ASSERT_LE(at + 3 + item_len, answer.size());
    items[answer[at]] = Bytes(answer.begin() + at + 3, answer.begin() + at + 3 + item_len);
    at += 3 + item_len;
  }
  // The map keeps one entry for each tag, so eight entries are eight different tags.
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0x20].size(), 128u);
  EXPECT_EQ(items[0x22], (Bytes{1, 0, 1}));
  for (uint8_t tag = 0x24; tag <= 0x28; ++tag) EXPECT_EQ(items[tag].size(), 64u) << int(tag);
  // n = p * q.
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = BN_bin2bn(items[0x20].data(), 128, nullptr);
  BIGNUM* p = BN_bin2bn(items[0x24].data(), 64, nullptr);
  BIGNUM* q = BN_bin2bn(items[0x25].data(), 64, nullptr);
  // OpenSSL allows the product to replace one of its factors, so p holds p * q afterwards.
  BN_mul(p, p, q, ctx);
  EXPECT_EQ(BN_cmp(n, p), 0);
  BN_free(n);
  BN_free(p);
  BN_free(q);
  BN_CTX_free(ctx);

  // The count still says two bytes but only one follows.
  const uint8_t short_command[] = {0x80, 0xCA, 0x01, 0x01, 0x02, 0x04};
  const uint8_t other_bits[] = {0x80, 0xCA, 0x01, 0x01, 0x02, 0x02, 0x00};
  len = 1280;
  // The call itself succeeds; the refusal is in the status word, 0x6700 for the wrong length and
  // 0x6A80 below for a 512-bit key.
  ASSERT_EQ(VexaCryptTransmit(dev_, short_command, 6, answer.data(), &len, &sw), TK_OK);
  EXPECT_EQ(sw, 0x6700u);
  len = 1280;
  ASSERT_EQ(VexaCryptTransmit(dev_, other_bits, 7, answer.data(), &len, &sw), TK_OK);
  EXPECT_EQ(sw, 0x6A80u);
}

}  // namespace
