// A refused key-pair call changes nothing: over a container that holds a
// signature and an encryption pair, each with its certificate, every
// key-pair function (generation, both envelope imports, both clear imports,
// SM2 and RSA) refused for each cause it can be refused for (an argument,
// the user right, a check on the host, and every token call of an import
// that can refuse) leaves the token's files, the container record, the
// exported public keys and the certificates byte for byte as they were.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "unit/rsa_test_keys.h"
#include "unit/sm2_key_calls.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

// What a caller and the token can see of the container.
struct Seen {
  std::map<uint32_t, test::StoredFile> files;  // the record lies in the directory file
  // Index 0 is the signature pair and index 1 the encryption pair in each of these arrays, the
  // order in which See() fills them.
  std::vector<uint8_t> public_keys[2], certificates[2];
  ULONG public_key_rv[2] = {}, certificate_rv[2] = {};
};

// Equal sizes plus every id of a found in b mean that both maps have the same ids, so looking in
// one direction is enough: a file added to b fails the size check, and a file swapped for another
// id fails the find.
bool SameFiles(const std::map<uint32_t, test::StoredFile> &a, const std::map<uint32_t, test::StoredFile> &b) {
  if (a.size() != b.size()) return false;
  for (const auto &[id, f] : a) {
    auto it = b.find(id);
    // The creation record is compared as raw bytes along with the content, so a file deleted and
    // made again with other rights or another size counts as changed even if its content is the
    // same.
    if (it == b.end() || it->second.bytes != f.bytes ||
        std::memcmp(&it->second.creation, &f.creation, sizeof f.creation) != 0) {
      return false;
    }
  }
  return true;
}

// Each case follows the same path: SetUp builds a full container, See() takes a snapshot, one
// refused call runs, and ExpectUnchanged() takes a second snapshot to compare with the first.
class RefusedKeyCallsTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    rsa_test::Key(1024);  // generated once, outside the cases
    Arrange();
  }

  // The container "c" with both pairs and both certificates; the key files'
  // bytes are made distinct from any the fake token writes, so that a pair
  // written again shows.
  void Arrange() {
    // The handlers go in before the first SKF call, because the key generation further down in
    // this function already runs through them.
    keys.Install(fake, files, current);
    keys.InstallRsa(fake, files, current);
    LogIn();
    ASSERT_EQ(SKF_CreateContainer(app, test::Name("c"), &container), SAR_OK);
    ECCPUBLICKEYBLOB blob{};
    // This call fills the signature pair. The next one, with FALSE, fills the encryption pair,
    // which gives the four key files marked below.
    ASSERT_EQ(SKF_GenECCKeyPair(container, 0, &blob), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPairExVexa(container, FALSE, 0, &blob), SAR_OK);
    for (BOOL sign : {TRUE, FALSE}) {
      // The certificate is a five-byte DER sequence holding one integer: 30 03 02 01 01 for the
      // signature pair and 30 03 02 01 00 for the encryption pair. The differing last byte makes a
      // mix-up of the two visible.
      std::vector<BYTE> cert{0x30, 0x03, 0x02, 0x01, static_cast<BYTE>(sign)};
      ASSERT_EQ(SKF_ImportCertificate(container, sign, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
    }
    // The marks are A0, B0, C0 and D0, one per file, so the four files also differ from each
    // other. Within a file the bytes count up from the mark and wrap: B0 + 5F gives 0F.
    uint8_t mark = 0xA0;
    for (uint32_t id : {0x9101u, 0x9102u, 0x9104u, 0x9105u}) {
      // The check comes first because files[id] would create an empty entry for a missing id, and
      // the loop below would then write past its bytes. It also needs files of at least 96 bytes.
      ASSERT_TRUE(files.count(id)) << std::hex << id;
      std::vector<uint8_t> &bytes = files[id].bytes;
      for (size_t i = 0; i < 96; ++i) bytes[i] = static_cast<uint8_t>(mark + i);
      mark += 0x10;
    }
  }

  Seen See() {
    Seen s;
    // The files are copied before the exports run, so whatever those calls might do to them is not
    // part of this snapshot.
    s.files = files;
    for (int i = 0; i < 2; ++i) {
      const BOOL sign = i == 0;
      // The buffer takes an RSA public key blob although the container holds SM2 pairs, so the
      // export would still have room if a refused call had put an RSA pair in their place.
      s.public_keys[i].resize(sizeof(RSAPUBLICKEYBLOB));
      ULONG len = static_cast<ULONG>(s.public_keys[i].size());
      s.public_key_rv[i] = SKF_ExportPublicKey(container, sign, s.public_keys[i].data(), &len);
      // Cut to the reported length, so that the later comparison covers the length of the export
      // as well as its bytes.
      s.public_keys[i].resize(len);
      s.certificates[i].resize(64);
      len = static_cast<ULONG>(s.certificates[i].size());
      s.certificate_rv[i] = SKF_ExportCertificate(container, sign, s.certificates[i].data(), &len);
      s.certificates[i].resize(len);
    }
    return s;
  }

  // The comparison is made through a second See(), so it goes the same way as the first snapshot
  // and needs the same login.
  void ExpectUnchanged(const Seen &before) {
    Seen after = See();
    EXPECT_TRUE(SameFiles(after.files, before.files)) << "a token file, or the container record, changed";
    for (int i = 0; i < 2; ++i) {
      const char *pair = i == 0 ? "signature" : "encryption";
      // The result is held against SAR_OK and not against the earlier result: two exports that
      // both failed would otherwise agree and pass as unchanged.
      EXPECT_EQ(after.public_key_rv[i], SAR_OK) << pair;
      EXPECT_EQ(after.public_keys[i], before.public_keys[i]) << pair;
      EXPECT_EQ(after.certificate_rv[i], SAR_OK) << pair;
      EXPECT_EQ(after.certificates[i], before.certificates[i]) << pair;
    }
  }

  // An SM2 envelope the fake token takes (it does not decrypt).
  std::vector<uint8_t> Envelope(uint32_t cipher_len = 16, uint32_t alg = SGD_SM4_ECB) {
    // The buffer holds 16 cipher bytes whatever cipher_len says, since that parameter sets just
    // the field. A value above 16 would describe bytes that are not there.
    std::vector<uint8_t> bytes(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) + 16, 0x33);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data());
    env->ulSymmAlgID = alg;
    env->ulBits = 256;
    env->ECCCipherBlob.CipherLen = cipher_len;
    return bytes;
  }

  test::FakeSm2Keys keys;
  HCONTAINER container = nullptr;
};

using Call = std::function<ULONG(HCONTAINER)>;

// The blob is thrown away: the test judges the container by what See() exports, not by what a
// refused call leaves in its output.
ULONG GenEcc(HCONTAINER c) {
  ECCPUBLICKEYBLOB b{};
  return SKF_GenECCKeyPair(c, 0, &b);
}
ULONG GenEccEncryption(HCONTAINER c) {
  ECCPUBLICKEYBLOB b{};
  return SKF_GenECCKeyPairExVexa(c, FALSE, 0, &b);
}
Call GenRsa(ULONG bits) {
  // bits is captured by value because the returned function runs long after this factory has
  // returned.
  return [bits](HCONTAINER c) {
    RSAPUBLICKEYBLOB b{};
    return SKF_GenRSAKeyPair(c, bits, &b);
  };
}
Call GenRsaEncryption(ULONG bits) {
  return [bits](HCONTAINER c) {
    RSAPUBLICKEYBLOB b{};
    return SKF_GenRSAKeyPairExVexa(c, FALSE, bits, &b);
  };
}
Call ImportRsa(ULONG wrapped_len, ULONG alg = SGD_SM4_ECB) {
  return [wrapped_len, alg](HCONTAINER c) {
    // The buffer really has wrapped_len bytes, so the case of 200 bytes is refused for its length
    // and not for a buffer shorter than stated.
    std::vector<BYTE> wrapped(wrapped_len, 0x77), data(608, 0x66);
    return SKF_ImportRSAKeyPair(c, alg, wrapped.data(), wrapped_len, data.data(), static_cast<ULONG>(data.size()));
  };
}
// The clear SM2 pair d = 1, G, changed by change.
Call ImportExtEcc(BOOL sign, std::function<void(ECCPUBLICKEYBLOB *, ECCPRIVATEKEYBLOB *)> change = nullptr) {
  // The pair is built anew in each call, so a change never carries over. Setting PrivateKey[63] to
  // 2 gives d = 2 beside the public point of d = 1; setting it to 0 gives d = 0. An empty change
  // must be tested for, as calling an empty std::function throws.
  return [sign, change](HCONTAINER c) {
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    test::FakeSm2Keys::PutGeneratorPair(&pub, &pri);
    if (change) change(&pub, &pri);
    return SKF_ImportExtECCKeyPair(c, sign, &pub, &pri);
  };
}
// A generated RSA pair in the clear, changed by change.
Call ImportExtRsa(BOOL sign, std::function<void(RSAPRIVATEKEYBLOB *)> change = nullptr) {
  return [sign, change](HCONTAINER c) {
    // change works on this copy, which leaves the generated pair whole for later cases. Flipping
    // bit 1 of PrivateExponent[255], for example, moves d by two and keeps it odd while the CRT
    // values stay right.
    RSAPRIVATEKEYBLOB pri = rsa_test::Key(1024).pri;
    if (change) change(&pri);
    return SKF_ImportExtRSAKeyPair(c, sign, &pri);
  };
}

TEST_F(RefusedKeyCallsTest, ARefusedCallChangesNothing) {
  auto logged_out = [this] { rights_held = 0; };
  auto no_room = [this] {
    fake.CreateFile = [](uint32_t, const TokenFileCreationRecord *) { return TK_NO_ROOM; };
  };
  auto no_deletion = [this] {
    fake.DeleteFile = [](uint32_t, uint32_t) { return TK_RIGHT_NOT_HELD; };
  };
  // The arranger keeps a reference to the handler member itself, so it replaces whatever handler
  // stands there when the case runs, not when the table is built. The auto... parameters let one
  // lambda fit handlers of different signatures.
  auto refuse = [](auto &handler) {
    return [&handler] {
      handler = [](auto...) { return TK_DATA_INVALID; };
    };
  };
  Call import_ecc = [this](HCONTAINER c) {
    std::vector<uint8_t> env = Envelope();
    return SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data()));
  };
  auto envelope_with = [this](uint32_t cipher_len, uint32_t alg) -> Call {
    return [this, cipher_len, alg](HCONTAINER c) {
      std::vector<uint8_t> env = Envelope(cipher_len, alg);
      return SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data()));
    };
  };
  // A cause lies either in arrange, which changes the login or a token handler, or in the
  // arguments bound into call, in which case arrange is empty. The two strings only label a
  // failure.
  struct Case {
    const char *function, *cause;
    std::function<void()> arrange;
    Call call;
  } cases[] = {
      {"SKF_GenECCKeyPair", "not logged in", logged_out, GenEcc},
      {"SKF_GenECCKeyPairExVexa", "not logged in", logged_out, GenEccEncryption},
      {"SKF_GenRSAKeyPair", "not logged in", logged_out, GenRsa(1024)},
      {"SKF_GenRSAKeyPair", "512 bits", [] {}, GenRsa(512)},
      {"SKF_GenRSAKeyPairExVexa", "4096 bits", [] {}, GenRsaEncryption(4096)},
      {"SKF_ImportECCKeyPair", "not logged in", logged_out, import_ecc},
      {"SKF_ImportECCKeyPair", "CipherLen 0", [] {}, envelope_with(0, SGD_SM4_ECB)},
      {"SKF_ImportECCKeyPair", "an algorithm it may not name", [] {}, envelope_with(16, SGD_DES_ECB)},
      {"SKF_ImportECCKeyPair", "the session key does not unwrap", refuse(fake.SM2ImportSymKey), import_ecc},
      {"SKF_ImportECCKeyPair", "the private key is not the public key's", refuse(fake.ImportSM2KeyPair), import_ecc},
      {"SKF_ImportECCKeyPair", "no room for the new files", no_room, import_ecc},
      {"SKF_ImportECCKeyPair", "a deletion refused", no_deletion, import_ecc},
      {"SKF_ImportRSAKeyPair", "not logged in", logged_out, ImportRsa(128)},
      {"SKF_ImportRSAKeyPair", "a wrapped key of 200 bytes", [] {}, ImportRsa(200)},
      {"SKF_ImportRSAKeyPair", "an algorithm it may not name", [] {}, ImportRsa(128, SGD_DES_ECB)},
      {"SKF_ImportRSAKeyPair", "the session key does not unwrap", refuse(fake.RSAImportSymKey), ImportRsa(128)},
      {"SKF_ImportRSAKeyPair", "the key pair does not decrypt", refuse(fake.ImportRSAKeyPair), ImportRsa(128)},
      {"SKF_ImportRSAKeyPair", "no room for the new files", no_room, ImportRsa(256)},
      {"SKF_ImportExtECCKeyPair", "not logged in", logged_out, ImportExtEcc(TRUE)},
      {"SKF_ImportExtECCKeyPair", "halves that differ", [] {},
       ImportExtEcc(TRUE, [](ECCPUBLICKEYBLOB *, ECCPRIVATEKEYBLOB *pri) { pri->PrivateKey[63] = 2; })},
      {"SKF_ImportExtECCKeyPair", "a private key of 0", [] {},
       ImportExtEcc(FALSE, [](ECCPUBLICKEYBLOB *, ECCPRIVATEKEYBLOB *pri) { pri->PrivateKey[63] = 0; })},
      {"SKF_ImportExtECCKeyPair", "the token refuses the public key", refuse(fake.WriteSM2PubKey),
       ImportExtEcc(TRUE)},
      {"SKF_ImportExtECCKeyPair", "the token refuses the private key", refuse(fake.WriteSM2PriKey),
       ImportExtEcc(FALSE)},
      {"SKF_ImportExtECCKeyPair", "no room for the new files", no_room, ImportExtEcc(TRUE)},
      {"SKF_ImportExtRSAKeyPair", "not logged in", logged_out, ImportExtRsa(TRUE)},
      {"SKF_ImportExtRSAKeyPair", "512 bits", [] {},
       ImportExtRsa(TRUE, [](RSAPRIVATEKEYBLOB *pri) { pri->BitLen = 512; })},
      {"SKF_ImportExtRSAKeyPair", "CRT values not of the modulus", [] {},
       ImportExtRsa(TRUE, [](RSAPRIVATEKEYBLOB *pri) { pri->Coefficient[127] ^= 1; })},
      {"SKF_ImportExtRSAKeyPair", "right CRT values and a wrong d", [] {},
       ImportExtRsa(TRUE, [](RSAPRIVATEKEYBLOB *pri) { pri->PrivateExponent[255] ^= 2; })},
      {"SKF_ImportExtRSAKeyPair", "the token refuses the public key", refuse(fake.WriteRSAPubKey),
       ImportExtRsa(FALSE)},
      {"SKF_ImportExtRSAKeyPair", "the token refuses the private key", refuse(fake.WriteRSAPriKey),
       ImportExtRsa(TRUE)},
      {"SKF_ImportExtRSAKeyPair", "no room for the new files", no_room, ImportExtRsa(FALSE)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.function) + ", " + c.cause);
    Reset();  // SetUp arranges the container again
    // The snapshot comes before c.arrange(), while the caller is logged in and the token still
    // answers normally.
    const Seen before = See();
    c.arrange();
    // Any error code will do here, since the causes lead to different ones; what counts is the
    // state left behind.
    EXPECT_NE(c.call(container), SAR_OK);
    LogIn();  // the exports read as a logged-in caller does
    ExpectUnchanged(before);
  }
}

}  // namespace
}  // namespace skf
