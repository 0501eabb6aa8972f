// Certificates, public keys and key slots against the in-memory token
// store: certificate files and their record fields, the refusal that
// stops an import, the undo, the progress phases, public key blobs and the
// deletion of key pairs or certificates.
#include <gtest/gtest.h>
#include <skf.h>

#include <string>
#include <vector>

#include "store/containers.h"
#include "store/progress.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using test::ProgressObserver;

// Drives the SKF certificate, public key and deletion calls against a scripted in-memory token,
// then compares their results with the stored files and the raw directory bytes. Import creates a
// file and writes its id into the container's directory record, which export and deletion use to
// find it. Tests share one open container handle and the fixture's token state. Those that change
// rights or replace a token call do so after the setup that depends on them.
class CertificatesTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The process id keeps test processes running side by side apart. The name is set outside the
    // fixture and outlives it, so TearDown has to put the real one back.
    SetProgressObserverNameForTest("skf-progress-nobody-" + std::to_string(getpid()));
    PutContainer(0, 0, "c");
    container = Open("c");
  }
  void TearDown() override {
    SetProgressObserverNameForTest(SKF_PROGRESS_OBSERVER_NAME);
    StoreTest::TearDown();
  }
  // A null `h` selects the fixture's container, so this helper cannot pass a null handle to the
  // library.
  ULONG Import(const std::vector<uint8_t> &cert, BOOL sign = TRUE, HCONTAINER h = nullptr) {
    return SKF_ImportCertificate(h ? h : container, sign, const_cast<BYTE *>(cert.data()),
                                 static_cast<ULONG>(cert.size()));
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function. A certificate above 1024 bytes
  // does not fit this buffer.
  std::vector<uint8_t> Export(BOOL sign = TRUE) {
    std::vector<uint8_t> out(1024);
    ULONG len = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_ExportCertificate(container, sign, out.data(), &len), SAR_OK);
    out.resize(len);
    return out;
  }

  HCONTAINER container = nullptr;
  // Neither array is a well-formed certificate: the header of cert1 announces 266 content bytes
  // (0x010A) but one follows, and cert2 is a complete five-byte sequence with 0x77 trailing.
  // Byte-for-byte comparisons therefore show that import stores what it is given without parsing
  // or trimming it.
  const std::vector<uint8_t> cert1{0x30, 0x82, 0x01, 0x0A, 0x01};
  const std::vector<uint8_t> cert2{0x30, 0x03, 0x02, 0x01, 0x02, 0x77};
};

TEST_F(CertificatesTest, ImportCreatesTheSlotFileAndRecordsIt) {
  // The file id follows the container number and the kind: 0x9103 for container 0 becomes 0x9123
  // for container 2, and the last digit is 3 for signature, 6 for encryption.
  struct Case {
    const char *label;
    size_t index;
    BOOL sign;
    uint32_t file_id;
    KeySlot field;
  } cases[] = {
      {"signature, container 0", 0, TRUE, 0x9103, KeySlot::kSignCert},
      {"encryption, container 0", 0, FALSE, 0x9106, KeySlot::kEncCert},
      {"signature, container 2", 2, TRUE, 0x9123, KeySlot::kSignCert},
      {"any non-zero flag is signature", 0, 2, 0x9103, KeySlot::kSignCert},
  };
  for (const Case &c : cases) {
    Reset();
    LogIn();
    // The container number varies while the record sits in directory slot 4, so code that derived
    // the file id from the directory position would fail here.
    PutContainer(c.index, 4, "at-index");
    // Byte 78 of a record holds the key type. It is set before the import so the check at the end
    // of the loop can show that a certificate leaves it alone.
    Dir()[DirectorySlotOffset(4) + 78] = kKeyTypeSm2;
    HCONTAINER h = Open("at-index");
    ASSERT_EQ(Import(cert1, c.sign, h), SAR_OK) << c.label;
    ASSERT_TRUE(files.count(c.file_id)) << c.label;
    EXPECT_EQ(files[c.file_id].bytes, cert1) << c.label;
    const TokenFileCreationRecord &r = files[c.file_id].creation;
    EXPECT_EQ(r.read_right, 0u) << c.label;
    EXPECT_EQ(r.write_right, kUserRight) << c.label;
    EXPECT_EQ(r.third_right, kUserRight) << c.label;
    // Walks all six key fields: the one for this certificate must hold the id and the other five
    // must stay 0.
    for (uint32_t n = 1; n <= 6; ++n) {
      auto slot = static_cast<KeySlot>(n);
      EXPECT_EQ(KeyId(4, slot), slot == c.field ? c.file_id : 0u) << c.label << " field " << n;
    }
    EXPECT_EQ(Dir()[DirectorySlotOffset(4) + 78], kKeyTypeSm2) << c.label;
  }
  // The record bytes themselves, for the signature certificate of container 0.
  Reset();
  LogIn();
  ASSERT_EQ(Import(cert1), SAR_OK);
  // The id is stored low byte first, so 0x9103 appears as 03 91 at bytes 70 and 71.
  EXPECT_EQ(Slot(0)[70], 0x03);
  EXPECT_EQ(Slot(0)[71], 0x91);
}

TEST_F(CertificatesTest, ImportingTwiceLeavesTheSecondCertificate) {
  LogIn();
  ASSERT_EQ(Import(cert1), SAR_OK);
  ASSERT_EQ(Import(cert2), SAR_OK);
  EXPECT_EQ(files[0x9103].bytes, cert2);
  EXPECT_EQ(Export(), cert2);
  // Replacing a certificate creates the file anew under the same id instead of rewriting it, hence
  // one creation per import.
  EXPECT_EQ(fake.CountOf("CreateFile"), 2u);
}

TEST_F(CertificatesTest, RefusedDeletionOfTheOldCertificateStopsTheImport) {
  LogIn();
  ASSERT_EQ(Import(cert1), SAR_OK);
  rights_held = 0;  // the old certificate may not be deleted now
  // Created after the first import, so that import's phase messages cannot reach it and an empty
  // drain speaks for the second import alone.
  ProgressObserver observer;
  fake.ClearCalls();
  EXPECT_EQ(Import(cert2), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(files[0x9103].bytes, cert1);
  EXPECT_EQ(fake.CountOf("CreateFile"), 0u);
  // The refusal comes before the start phase is posted, so an observer never sees an import that
  // did not begin.
  EXPECT_TRUE(observer.Drain().empty());
}

TEST_F(CertificatesTest, RefusedImportKeepsTheOldCertificate) {
  LogIn();
  ASSERT_EQ(Import(cert1), SAR_OK);
  const uint32_t room = capacity - UsedBytes() + static_cast<uint32_t>(cert1.size());  // once cert1 is replaced
  // The space held by the old certificate counts as free. With a capacity of 1000 and 205 bytes
  // used, 5 of them by cert1, room is 800: 801 bytes are refused and 800 accepted.
  std::vector<uint8_t> big(room + 1, 0x30);
  struct Case {
    const char *label;
    const BYTE *cert;
    ULONG len;
    ULONG rv;
  } cases[] = {
      {"empty certificate", cert2.data(), 0, SAR_INVALIDPARAMERR},
      {"length 0xFFFFFFFF", cert2.data(), 0xFFFFFFFF, SAR_NO_ROOM},
      {"one byte more than the token holds", big.data(), room + 1, SAR_NO_ROOM},
  };
  for (const Case &c : cases) {
    // Called directly because Import takes the length from the vector. The length must be judged
    // before the data is read, since cert2 holds only six bytes behind the claimed 0xFFFFFFFF;
    // adding anything to that length in 32 bits would also wrap to a small number.
    EXPECT_EQ(SKF_ImportCertificate(container, TRUE, const_cast<BYTE *>(c.cert), c.len), c.rv) << c.label;
    // The old certificate is still readable after each refusal, so these checks must run before it
    // is deleted.
    EXPECT_EQ(Export(), cert1) << c.label;
    EXPECT_EQ(KeyId(0, KeySlot::kSignCert), 0x9103) << c.label;
  }
  // What fits once the old certificate is gone is accepted.
  big.resize(room);
  ASSERT_EQ(Import(big), SAR_OK);
  EXPECT_EQ(files[0x9103].bytes, big);
}

TEST_F(CertificatesTest, OtherDeletionStatusesDoNotStopTheImport) {
  LogIn();
  for (uint32_t status : {TK_FILE_NOT_FOUND, TK_FAIL, TK_DEVICE_REMOVED}) {
    fake.DeleteFile = [status](uint32_t, uint32_t) { return status; };
    // The stub returns a status without touching `files`, so the test removes the old file itself
    // to free the id for the new one. On the first pass there is nothing to erase.
    files.erase(0x9103);
    EXPECT_EQ(Import(cert1), SAR_OK) << std::hex << status;
  }
}

TEST_F(CertificatesTest, ProgressPhasesFrameASuccessfulImportOnly) {
  LogIn();
  ProgressObserver observer;
  ASSERT_TRUE(observer.bound());
  ASSERT_EQ(Import(cert1), SAR_OK);
  EXPECT_EQ(observer.Drain(), (std::vector<ProgressObserver::Message>{{5, 0x701, 0x50000}, {5, 0x701, 0x60000}}));

  // A failure after the start posts nothing more, and the new file goes.
  fake.WriteFile = [&, store = fake.WriteFile](uint32_t d, uint32_t off, const uint8_t *data, uint32_t len) {
    // Only writes to the encryption certificate file fail; writes to other files still reach the
    // store. `store` is a copy of the handler taken before the assignment, so the lambda does not
    // call itself.
    return current == 0x9106 ? TK_DEVICE_REMOVED : store(d, off, data, len);
  };
  // Taken after the signature import succeeded, so the later comparison shows that the undo keeps
  // that id and leaves no encryption id behind.
  std::vector<uint8_t> record = Slot(0);
  EXPECT_EQ(Import(cert2, FALSE), SAR_DEVICE_REMOVED);
  EXPECT_FALSE(files.count(0x9106));
  EXPECT_EQ(Slot(0), record);
  EXPECT_EQ(observer.Drain(), (std::vector<ProgressObserver::Message>{{5, 0x701, 0x50000}}));
}

TEST_F(CertificatesTest, ExportCertificateAnswersSizesFromTheToken) {
  LogIn();
  ASSERT_EQ(Import(cert1), SAR_OK);
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, cert1.size());
  std::vector<uint8_t> small(2);
  len = 2;
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, small.data(), &len), SAR_BUFFER_TOO_SMALL);
  // The short call also reports the full length, 5, so a caller can retry without a separate size
  // query.
  EXPECT_EQ(len, cert1.size());
  EXPECT_EQ(Export(7), cert1);  // any non-zero flag reads the signature slot

  EXPECT_EQ(SKF_ExportCertificate(container, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
  ASSERT_EQ(SKF_CloseContainer(container), SAR_OK);
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, nullptr, &len), SAR_INVALIDPARAMERR);

  // A handle whose container was renamed away underneath finds no certificate.
  container = Open("c");
  // The name starts at byte 2 of the record, so this turns "c" into "d". The handle is still open,
  // which is why the answer is a missing certificate and not the invalid parameter a closed handle
  // gets.
  Dir()[DirectorySlotOffset(0) + 2] = 'd';
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
}

TEST_F(CertificatesTest, ExportCertificateNeverClaimsMoreThanTheBufferHolds) {
  LogIn();
  ASSERT_EQ(Import(cert1), SAR_OK);
  // A token answering success with a length beyond the room it was given.
  fake.ReadCert = [](uint32_t, uint32_t, uint8_t *, uint32_t *len) {
    *len += 100;
    return TK_OK;
  };
  std::vector<uint8_t> out(16);
  ULONG len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  // The 16 bytes offered plus the 100 the token added. The caller learns that length, but with an
  // error, so it has no reason to read past its buffer.
  EXPECT_EQ(len, 116u);
}

// Adds a scripted public key answer to the certificate fixture. Its tests export keys without
// calling LogIn first.
class PublicKeyTest : public CertificatesTest {
 protected:
  // Records a public key file in a slot and scripts the token's answer.
  void PutKey(uint8_t key_type, KeySlot slot, uint16_t id, std::vector<uint8_t> a, std::vector<uint8_t> b) {
    PutKeyId(0, slot, id);
    Dir()[DirectorySlotOffset(0) + 78] = key_type;
    // The file's single byte only makes the id exist; the key material comes from the scripted
    // answer.
    AddFile(id, {0});
    auto answer = [this, id, a, b](uint8_t *pa, uint32_t *la, uint8_t *pb, uint32_t *lb) {
      // Answers only if the right file was selected first and exactly 256 bytes were offered for
      // each part. That is also the limit for `a` and `b`, since the copies below do no check of
      // their own.
      if (current != id || *la != 256 || *lb != 256) return TK_INVALID_PARAM;
      std::memcpy(pa, a.data(), a.size());
      std::memcpy(pb, b.data(), b.size());
      *la = static_cast<uint32_t>(a.size());
      *lb = static_cast<uint32_t>(b.size());
      return TK_OK;
    };
    fake.ReadRSAPubKey = [answer](uint32_t, uint8_t *pa, uint32_t *la, uint8_t *pb, uint32_t *lb) {
      return answer(pa, la, pb, lb);
    };
    // One script serves both reads: `a` and `b` are the two coordinates for SM2, the modulus and
    // exponent for RSA.
    fake.ReadSM2PubKey = fake.ReadRSAPubKey;
  }
};

TEST_F(PublicKeyTest, BlobsAndTheirSizes) {
  // An SM2 blob is 4 + 64 + 64 = 132 bytes and an RSA blob 4 + 4 + 256 + 4 = 268. The modulus
  // field has a fixed width, so a 1024-bit key takes as much room as a 2048-bit one.
  struct Case {
    const char *label;
    uint8_t key_type;
    size_t a_len, b_len;
    ULONG size;
  } cases[] = {
      {"SM2", kKeyTypeSm2, 32, 32, 132},
      {"RSA 1024", kKeyTypeRsa1024, 128, 3, 268},
      {"RSA 2048", kKeyTypeRsa2048, 256, 3, 268},
  };
  for (const Case &c : cases) {
    Reset();
    std::vector<uint8_t> a(c.a_len, 0xA1), b(c.b_len, 0xB2);
    PutKey(c.key_type, KeySlot::kSignPublic, 0x9101, a, b);
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, nullptr, &len), SAR_OK) << c.label;
    EXPECT_EQ(len, c.size) << c.label;
    // Filled with a non-zero byte so that padding the export fails to clear shows up against the
    // zeros in `expected`.
    std::vector<uint8_t> blob(c.size, 0x55);
    len = c.size - 1;
    EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, blob.data(), &len), SAR_BUFFER_TOO_SMALL) << c.label;
    EXPECT_EQ(len, c.size) << c.label;
    len = c.size;
    ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, blob.data(), &len), SAR_OK) << c.label;

    std::vector<uint8_t> expected(c.size, 0);
    uint32_t bits = static_cast<uint32_t>(8 * c.a_len);
    if (c.key_type == kKeyTypeSm2) {
      std::memcpy(&expected[0], &bits, 4);
      // Values are right-aligned in their fields behind zeros: a 32-byte coordinate fills bytes 36
      // to 67 of the field at 4 to 67, and the second one bytes 100 to 131.
      std::memcpy(&expected[68 - c.a_len], a.data(), c.a_len);
      std::memcpy(&expected[132 - c.b_len], b.data(), c.b_len);
    } else {
      uint32_t alg = SGD_RSA;
      std::memcpy(&expected[0], &alg, 4);
      std::memcpy(&expected[4], &bits, 4);
      // Right-aligned as well: a 128-byte modulus fills bytes 136 to 263 with zeros from 8 on, and
      // a 3-byte exponent fills 265 to 267.
      std::memcpy(&expected[264 - c.a_len], a.data(), c.a_len);
      std::memcpy(&expected[268 - c.b_len], b.data(), c.b_len);
    }
    EXPECT_EQ(blob, expected) << c.label;
  }
}

TEST_F(PublicKeyTest, MissingKeysAndOversizedAnswers) {
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, nullptr, &len), SAR_FILE_NOT_EXIST);
  PutKey(kKeyTypeSm2, KeySlot::kEncPublic, 0x9104, std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2));
  // The encryption key does not stand in for the missing signature key.
  EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, nullptr, &len), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, nullptr, &len), SAR_OK);

  // A coordinate longer than its field is refused rather than placed.
  PutKey(kKeyTypeSm2, KeySlot::kEncPublic, 0x9104, std::vector<uint8_t>(65, 1), std::vector<uint8_t>(32, 2));
  std::vector<uint8_t> blob(132);
  len = 132;
  // The buffer has the full blob size, so the error comes from the 65-byte coordinate exceeding
  // its 64-byte field.
  EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, blob.data(), &len), SAR_FAIL);
  // The same rule for RSA: a 5-byte exponent does not fit the 4-byte field.
  PutKey(kKeyTypeRsa1024, KeySlot::kEncPublic, 0x9104, std::vector<uint8_t>(128, 1), std::vector<uint8_t>(5, 2));
  blob.resize(268);
  len = 268;
  EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, blob.data(), &len), SAR_FAIL);
}

TEST_F(CertificatesTest, DeleteKeyPairOrCertEmptiesOnlyWhatItDeletes) {
  LogIn();
  // Rebuilds a container with all three signature fields set and the encryption fields empty, so
  // each part below starts from the same state.
  auto fill = [&]() {
    Reset();
    LogIn();
    const uint16_t ids[] = {0x9101, 0x9102, 0x9103};
    for (uint32_t n = 1; n <= 3; ++n) {
      PutKeyId(0, static_cast<KeySlot>(n), ids[n - 1]);
      AddFile(ids[n - 1], {1}, 0, kUserRight);
    }
    Dir()[DirectorySlotOffset(0) + 78] = kKeyTypeRsa2048;
  };
  fill();
  ASSERT_EQ(SKF_DeleteKeyPairOrCert(container, TRUE, TRUE), SAR_OK);
  EXPECT_FALSE(files.count(0x9101) || files.count(0x9102));
  // The OR is 0 only when both ids are 0.
  EXPECT_EQ(KeyId(0, KeySlot::kSignPublic) | KeyId(0, KeySlot::kSignPrivate), 0);
  EXPECT_EQ(KeyId(0, KeySlot::kSignCert), 0x9103);
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
  EXPECT_EQ(type, 1u);  // the key type stays
  EXPECT_EQ(SKF_DeleteKeyPairOrCert(container, TRUE, TRUE), SAR_KEYNOTFOUNTERR);

  ASSERT_EQ(SKF_DeleteKeyPairOrCert(container, TRUE, FALSE), SAR_OK);
  EXPECT_FALSE(files.count(0x9103));
  EXPECT_EQ(KeyId(0, KeySlot::kSignCert), 0);
  EXPECT_EQ(SKF_DeleteKeyPairOrCert(container, TRUE, FALSE), SAR_CERTNOTFOUNTERR);

  // Only the certificate goes; the keys stay.
  fill();
  ASSERT_EQ(SKF_DeleteKeyPairOrCert(container, TRUE, FALSE), SAR_OK);
  EXPECT_EQ(KeyId(0, KeySlot::kSignPublic), 0x9101);
  EXPECT_TRUE(files.count(0x9101));
  // `fill` sets no encryption key, so this must report a missing key even though the signature
  // keys exist.
  EXPECT_EQ(SKF_DeleteKeyPairOrCert(container, FALSE, TRUE), SAR_KEYNOTFOUNTERR);

  // A refused deletion leaves the record as it was.
  fill();
  // Has to follow `fill`, which logs in again.
  rights_held = 0;
  std::vector<uint8_t> record = Slot(0);
  EXPECT_EQ(SKF_DeleteKeyPairOrCert(container, TRUE, TRUE), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Slot(0), record);
}

TEST_F(CertificatesTest, KeySlotUpdateNeedsAListedContainer) {
  // Table entry 3 is empty: the update fails and writes nothing.
  std::vector<uint8_t> before = Dir();
  EXPECT_EQ(SetContainerKeySlots(7, kAppId, 3, true, 0x9131, 0x9132, 0, kKeyTypeSm2), SAR_FAIL);
  EXPECT_EQ(SetContainerKeySlots(7, kAppId, 12, true, 0x9131, 0x9132, 0, kKeyTypeSm2), SAR_FAIL);
  // Compares the whole directory, so a stray write into another container's record would also be
  // caught.
  EXPECT_EQ(Dir(), before);
  // With the flag false the two ids go to the encryption fields, and the key type is written along
  // with them.
  ASSERT_EQ(SetContainerKeySlots(7, kAppId, 0, false, 0x9104, 0x9105, 0, kKeyTypeSm2), SAR_OK);
  EXPECT_EQ(KeyId(0, KeySlot::kEncPublic), 0x9104);
  EXPECT_EQ(KeyId(0, KeySlot::kEncPrivate), 0x9105);
  EXPECT_EQ(Dir()[DirectorySlotOffset(0) + 78], kKeyTypeSm2);
}

}  // namespace
}  // namespace skf
