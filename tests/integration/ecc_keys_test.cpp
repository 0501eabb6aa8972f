// SM2 key pairs in containers end to end, with OpenSSL as the other party:
// keys generated on the software token sign digests that OpenSSL verifies
// and decrypt what OpenSSL encrypted to them; an envelope built with
// OpenSSL imports; a key in the clear imports after its self-test. What
// lands on the token is read back through the token and lumotoken.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <skf.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "integration/key_container_fixture.h"
#include "integration/skf_fixture.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {
namespace {

// The tests put a key pair into one container by generation, envelope or clear import, then export
// its public half and let OpenSSL verify signatures and encrypt to it. ExpectSignsForOpenSsl and
// ExpectDecryptsOpenSsl do this for either pair of the container, chosen by a flag: 1 for
// signature, 0 for encryption. TokenFiles adds a view of the stored key files. After a refused
// call the same helpers show that the earlier pair is still in place. Same compares whole blobs,
// including BitLen and the unused leading coordinate bytes.
bool Same(const ECCPUBLICKEYBLOB &a, const ECCPUBLICKEYBLOB &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The zero defaults matter because looking up a missing id with files[id] inserts such an entry,
// which then fails the checks on kind and size.
struct KeyFile {
  uint32_t kind = 0, size = 0, read_right = 0, write_right = 0, third_right = 0;
};

class EccKeysEndToEnd : public KeyContainerTest {
 protected:
  ECCPUBLICKEYBLOB Exported(BOOL sign) {
    ECCPUBLICKEYBLOB blob{};
    // The length goes in as the buffer size and comes back as the size written, which must be the
    // whole blob.
    ULONG len = sizeof blob;
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(container, sign, reinterpret_cast<BYTE *>(&blob), &len), SAR_OK);
    EXPECT_EQ(len, sizeof blob);
    return blob;
  }
  // The token's files, as lumotoken shows them.
  std::map<uint32_t, KeyFile> TokenFiles() {
    // Runs the tool anew at each call, so the map is a snapshot and has to be fetched again after
    // a change.
    ToolResult r = Lumotoken({"show", kToken, "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<uint32_t, KeyFile> files;
    const nlohmann::json shown = nlohmann::json::parse(r.out);
    for (const auto &f : shown["files"]) {
      files[f["id"]] = KeyFile{f["kind"], f["size"], f["read_right"], f["write_right"], f["third_right"]};
    }
    return files;
  }
  // SKF_ECCSignData takes no flag and signs with the signature pair, so use_ex may be false only
  // when sign_flag is 1. The encryption pair can be reached for signing only through the extended
  // call.
  void ExpectSignsForOpenSsl(BOOL sign_flag, bool use_ex) {
    ECCPUBLICKEYBLOB pub = Exported(sign_flag == 1);
    Pkey key = PublicKeyOf(pub);
    ASSERT_TRUE(key);
    std::vector<uint8_t> digest = RandomBytes(32);
    ECCSIGNATUREBLOB sig;
    // The fill makes sure that the zero bytes expected in the upper halves of r and s were written
    // by the call and not left from initialisation.
    std::memset(&sig, 0xEE, sizeof sig);
    ULONG rv = use_ex ? SKF(SKF_ECCSignDataExVexa)(container, sign_flag, digest.data(), 32, &sig)
                      : SKF(SKF_ECCSignData)(container, digest.data(), 32, &sig);
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_TRUE(OpenSslVerifies(key.get(), digest, sig));
    EXPECT_EQ(std::vector<uint8_t>(sig.r, sig.r + 32), std::vector<uint8_t>(32, 0)) << "r right-aligned";
    EXPECT_EQ(std::vector<uint8_t>(sig.s, sig.s + 32), std::vector<uint8_t>(32, 0)) << "s right-aligned";
    // One changed digest bit must make verification fail, which shows that the success above was
    // not unconditional.
    digest[0] ^= 1;
    EXPECT_FALSE(OpenSslVerifies(key.get(), digest, sig));
  }
  // Walks through the buffer contract with 48 bytes of plaintext: a null output reports 48, a
  // 47-byte buffer is refused but len is set to 48, and that value then serves as the buffer size
  // for the successful call.
  void ExpectDecryptsOpenSsl(BOOL sign_flag) {
    Pkey key = PublicKeyOf(Exported(sign_flag == 1));
    std::vector<uint8_t> plain = RandomBytes(48);
    std::vector<uint8_t> blob = OpenSslEncrypt(key.get(), plain);
    ASSERT_FALSE(blob.empty());
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    ULONG len = 0;
    ASSERT_EQ(SKF(SKF_ECCDecrypt)(container, sign_flag, cipher, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, plain.size());
    std::vector<uint8_t> out(plain.size());
    len = static_cast<ULONG>(out.size() - 1);
    EXPECT_EQ(SKF(SKF_ECCDecrypt)(container, sign_flag, cipher, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, plain.size());
    ASSERT_EQ(SKF(SKF_ECCDecryptExVexa)(container, sign_flag, cipher, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, plain);
    // HASH is the digest over the plaintext, so one changed bit must make decryption fail even
    // though the ciphertext itself is intact.
    cipher->HASH[0] ^= 1;
    EXPECT_NE(SKF(SKF_ECCDecrypt)(container, sign_flag, cipher, out.data(), &len), SAR_OK);
  }

};

TEST_F(EccKeysEndToEnd, GeneratedSignatureKeySignsForOpenSslAndLivesInItsKeyFiles) {
  ECCPUBLICKEYBLOB generated{};
  // Starts at 99 so that the 0 expected of an empty container must come from the call.
  ULONG type = 99;
  ASSERT_EQ(SKF(SKF_GetContainerType)(container, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  ASSERT_EQ(SKF(SKF_GenECCKeyPair)(container, SGD_SM2_1, &generated), SAR_OK);
  EXPECT_EQ(generated.BitLen, 256u);
  ECCPUBLICKEYBLOB exported = Exported(TRUE);
  EXPECT_EQ(std::memcmp(&generated, &exported, sizeof exported), 0);
  ASSERT_EQ(SKF(SKF_GetContainerType)(container, &type), SAR_OK);
  EXPECT_EQ(type, 2u);
  ExpectSignsForOpenSsl(1, false);
  ExpectSignsForOpenSsl(1, true);
  // The signature pair is also usable for decryption when the flag selects it.
  ExpectDecryptsOpenSsl(1);

  std::map<uint32_t, KeyFile> files = TokenFiles();
  // Asserts that both files exist before they are looked up. The public key lies at kAppId + 1 and
  // the private key at kAppId + 2; the encryption pair uses + 4 and + 5.
  ASSERT_TRUE(files.count(kAppId + 1) && files.count(kAppId + 2));
  // These references point into files and end when the map is assigned again after the deletion
  // below, so they must not be used past that.
  const KeyFile &pub = files[kAppId + 1], &pri = files[kAppId + 2];
  EXPECT_EQ(pub.kind, 0x11u);
  EXPECT_EQ(pub.size, 0x200u);
  EXPECT_EQ(pub.read_right, 0u);
  EXPECT_EQ(pub.write_right, kUserRight);
  EXPECT_EQ(pri.kind, 0x12u);
  EXPECT_EQ(pri.size, 0x3E8u);
  // Reading the private key file takes the user right, whereas the public key file above has a
  // read right of 0.
  EXPECT_EQ(pri.read_right, kUserRight);
  EXPECT_EQ(pri.third_right, kUserRight);

  // Generating again replaces the pair.
  ECCPUBLICKEYBLOB again{};
  // Passes 0 as the algorithm where the first call passed SGD_SM2_1; both are accepted.
  ASSERT_EQ(SKF(SKF_GenECCKeyPair)(container, 0, &again), SAR_OK);
  EXPECT_NE(std::memcmp(&again, &generated, sizeof again), 0);
  ExpectSignsForOpenSsl(1, false);

  // Deleting the pair removes its files; the key type stays.
  ASSERT_EQ(SKF(SKF_DeleteKeyPairOrCert)(container, TRUE, TRUE), SAR_OK);
  files = TokenFiles();
  EXPECT_FALSE(files.count(kAppId + 1) || files.count(kAppId + 2));
  ULONG len = sizeof(ECCPUBLICKEYBLOB);
  BYTE blob[sizeof(ECCPUBLICKEYBLOB)];
  EXPECT_EQ(SKF(SKF_ExportPublicKey)(container, TRUE, blob, &len), SAR_FILE_NOT_EXIST);
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig{};
  EXPECT_NE(SKF(SKF_ECCSignData)(container, digest, 32, &sig), SAR_OK);
}

TEST_F(EccKeysEndToEnd, EncryptionPairOfTheExtensionIsChosenByTheFlag) {
  ECCPUBLICKEYBLOB sign_pub{}, enc_pub{};
  ASSERT_EQ(SKF(SKF_GenECCKeyPairExVexa)(container, 1, 0, &sign_pub), SAR_OK);
  ASSERT_EQ(SKF(SKF_GenECCKeyPairExVexa)(container, 0, 0, &enc_pub), SAR_OK);
  // Both exports come after both generations, so this also shows that making the encryption pair
  // left the signature pair alone.
  EXPECT_TRUE(Same(Exported(TRUE), sign_pub));
  EXPECT_TRUE(Same(Exported(FALSE), enc_pub));
  ExpectSignsForOpenSsl(0, true);
  ExpectDecryptsOpenSsl(0);
  std::map<uint32_t, KeyFile> files = TokenFiles();
  EXPECT_EQ(files[kAppId + 4].kind, 0x11u);
  EXPECT_EQ(files[kAppId + 5].kind, 0x12u);
}

// The token decrypts ciphertexts up to DEVINFO.MaxBufferSize bytes of C2 in
// one call. A longer one, and one whose CipherLen is far beyond the blob the
// caller holds, is refused before the blob is read; an empty C2 is refused
// whatever its C3.
TEST_F(EccKeysEndToEnd, DecryptionTakesCiphertextsUpToMaxBufferSize) {
  DEVINFO info{};
  ASSERT_EQ(SKF(SKF_GetDevInfo)(dev, &info), SAR_OK);
  // The value is copied because gtest's comparison macros take references, which cannot bind to a
  // packed field. CipherLen is copied below for the same reason.
  const ULONG max_buffer = info.MaxBufferSize;  // a field of a packed structure
  ASSERT_EQ(max_buffer, 2048u);
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF(SKF_GenECCKeyPair)(container, 0, &pub), SAR_OK);
  Pkey key = PublicKeyOf(pub);
  // SM2 keeps C2 as long as the plaintext, so 2048 bytes of plaintext sit exactly on the limit,
  // and the 2049 used further down are the first length over it.
  std::vector<uint8_t> plain = RandomBytes(max_buffer);
  std::vector<uint8_t> blob = OpenSslEncrypt(key.get(), plain);
  ASSERT_FALSE(blob.empty());
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  const ULONG cipher_len = cipher->CipherLen;
  ASSERT_EQ(cipher_len, max_buffer);
  std::vector<uint8_t> out(plain.size());
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF(SKF_ECCDecrypt)(container, TRUE, cipher, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, plain);

  std::vector<uint8_t> longer = OpenSslEncrypt(key.get(), RandomBytes(max_buffer + 1));
  len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF(SKF_ECCDecrypt)(container, TRUE, reinterpret_cast<ECCCIPHERBLOB *>(longer.data()), out.data(), &len),
            SAR_INVALIDPARAMERR);
  // A blob of its 164-byte header alone, whose CipherLen claims almost 4 GiB.
  auto header = std::make_unique<uint8_t[]>(offsetof(ECCCIPHERBLOB, Cipher));
  std::memcpy(header.get(), blob.data(), offsetof(ECCCIPHERBLOB, Cipher));
  auto *lying = reinterpret_cast<ECCCIPHERBLOB *>(header.get());
  // Chosen so that adding the 164-byte header wraps in 32 bits: 0xFFFFFF8F + 0xA4 is 0x100000033,
  // which leaves 51. A size check done in 32-bit arithmetic would take the blob for a small one.
  lying->CipherLen = 0xFFFFFF8Fu;
  len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF(SKF_ECCDecrypt)(container, TRUE, lying, out.data(), &len), SAR_INVALIDPARAMERR);
  lying->CipherLen = 0;  // a valid C1 and a random C3 over no C2
  std::vector<uint8_t> hash = RandomBytes(32);
  std::memcpy(lying->HASH, hash.data(), 32);
  // A null buffer is normally a length query that succeeds, so the refusal has to hold for the
  // query as well as for the real decryption.
  for (BYTE *buffer : {static_cast<BYTE *>(nullptr), out.data()}) {
    len = static_cast<ULONG>(out.size());
    EXPECT_NE(SKF(SKF_ECCDecrypt)(container, TRUE, lying, buffer, &len), SAR_OK);
  }
}

TEST_F(EccKeysEndToEnd, EnvelopeBuiltWithOpenSslImportsAndItsKeyDecrypts) {
  // The envelope has two layers: the container's signature key unwraps the SM4 key, and that key
  // decrypts the private half of the new encryption pair. The signature pair must therefore exist
  // before any import.
  ECCPUBLICKEYBLOB sign_pub{};
  ASSERT_EQ(SKF(SKF_GenECCKeyPair)(container, 0, &sign_pub), SAR_OK);
  Pkey sign_key = PublicKeyOf(sign_pub);
  OpenSslKeyPair enc = NewKeyPair();
  std::vector<uint8_t> sm4_key = RandomBytes(16);
  std::vector<uint8_t> wrapped = OpenSslEncrypt(sign_key.get(), sm4_key);
  // The 164-byte header is followed by a C2 of 16 bytes, the length of the SM4 key.
  ASSERT_EQ(wrapped.size(), 164u + 16u);

  for (bool first_half : {false, true}) {
    SCOPED_TRACE(first_half ? "key in the first half" : "key in the second half");
    // The cipher blob is the variable tail of the envelope, so the buffer is sized from its offset
    // plus the 180 wrapped bytes. The vector is zeroed, which leaves the unused half of
    // cbEncryptedPriKey as zeros.
    std::vector<uint8_t> bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    std::vector<uint8_t> encrypted = Sm4EcbEncrypt(sm4_key, enc.pri.PrivateKey + 32, 32);
    // The 32 encrypted bytes may stand at offset 0 or 32 of the field, and the import has to
    // accept either placement.
    std::memcpy(env->cbEncryptedPriKey + (first_half ? 0 : 32), encrypted.data(), 32);
    env->PubKey = enc.pub;
    std::memcpy(&env->ECCCipherBlob, wrapped.data(), wrapped.size());
    ASSERT_EQ(SKF(SKF_ImportECCKeyPair)(container, env), SAR_OK);
    EXPECT_TRUE(Same(Exported(FALSE), enc.pub));
    ExpectDecryptsOpenSsl(0);
  }
  std::map<uint32_t, KeyFile> files = TokenFiles();
  // Imported pairs are stored in files of 0x100 bytes each, unlike generated ones, which take
  // 0x200 and 0x3E8.
  EXPECT_EQ(files[kAppId + 4].size, 0x100u);
  EXPECT_EQ(files[kAppId + 5].size, 0x100u);

  // An envelope the token refuses leaves the container's encryption pair as
  // it was: one flipped bit of the encrypted private key (which then does
  // not belong to the public key), of the wrapped session key, or of the
  // public key.
  struct Damage {
    const char *label;
    // Offset 40 falls in the second half of cbEncryptedPriKey, where the loop below puts the key,
    // so the flip hits real data. Likewise, 63 is the last byte of the right-aligned Y.
    size_t offset;
  } damages[] = {{"encrypted private key", offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) + 40},
                 {"wrapped session key", offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher)},
                 {"public key", offsetof(ENVELOPEDKEYBLOB, PubKey) + offsetof(ECCPUBLICKEYBLOB, YCoordinate) + 63}};
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.label);
    std::vector<uint8_t> bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data());
    // A new pair for each case means that an import which took effect after all would show up as a
    // public key other than enc.pub.
    OpenSslKeyPair next = NewKeyPair();
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    std::vector<uint8_t> encrypted = Sm4EcbEncrypt(sm4_key, next.pri.PrivateKey + 32, 32);
    std::memcpy(env->cbEncryptedPriKey + 32, encrypted.data(), 32);
    env->PubKey = next.pub;
    std::memcpy(&env->ECCCipherBlob, wrapped.data(), wrapped.size());
    bytes[d.offset] ^= 0x01;
    EXPECT_NE(SKF(SKF_ImportECCKeyPair)(container, env), SAR_OK);
    EXPECT_TRUE(Same(Exported(FALSE), enc.pub));
    // Decrypting again shows that the private half survived too, which comparing public keys alone
    // would not.
    ExpectDecryptsOpenSsl(0);
    std::map<uint32_t, KeyFile> now = TokenFiles();
    EXPECT_EQ(now.size(), files.size()) << "no file left from the refused import";
  }
}

TEST_F(EccKeysEndToEnd, KeyPairInTheClearImportsOnlyWhenItsHalvesBelongTogether) {
  OpenSslKeyPair pair = NewKeyPair(), other = NewKeyPair();
  // Each half is valid by itself but they come from different pairs, so only a check of one
  // against the other can refuse them.
  EXPECT_EQ(SKF(SKF_ImportExtECCKeyPair)(container, TRUE, &other.pub, &pair.pri), SAR_FAIL);
  EXPECT_TRUE(TokenFiles().count(kAppId + 1) == 0) << "a refused import leaves the token unchanged";
  ASSERT_EQ(SKF(SKF_ImportExtECCKeyPair)(container, TRUE, &pair.pub, &pair.pri), SAR_OK);
  EXPECT_TRUE(Same(Exported(TRUE), pair.pub));
  // Signing proves that the private half was stored, since the export above shows only the public
  // one.
  ExpectSignsForOpenSsl(1, false);
  ULONG type = 0;
  ASSERT_EQ(SKF(SKF_GetContainerType)(container, &type), SAR_OK);
  EXPECT_EQ(type, 2u);
}

TEST_F(EccKeysEndToEnd, WithoutTheUserRightNothingIsGeneratedAndNoKeyIsUsed) {
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF(SKF_GenECCKeyPair)(container, 0, &pub), SAR_OK);
  // Taken after the generation, so the later comparison of file counts covers only the refused
  // calls.
  std::map<uint32_t, KeyFile> before = TokenFiles();
  // Drops the login while the application and container handles stay open, so the refusals below
  // are due to the missing right.
  ASSERT_EQ(SKF(SKF_ClearSecureState)(app), SAR_OK);
  ECCPUBLICKEYBLOB other{};
  EXPECT_EQ(SKF(SKF_GenECCKeyPair)(container, 0, &other), SAR_USER_NOT_LOGGED_IN);
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF(SKF_ECCSignData)(container, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(TokenFiles().size(), before.size());
  LogIn();
  EXPECT_TRUE(Same(Exported(TRUE), pub)) << "the pair is the one generated before";
  // The private key works again after LogIn, so the refused generation replaced neither half.
  ExpectSignsForOpenSsl(1, false);
}

}  // namespace
}  // namespace skf::itest
