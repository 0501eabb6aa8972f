// RSA key pairs in containers, the container key operations and the key
// generated for export, against the scripted fake token: the files, records
// and key types that generation and imports leave, the refusals that come
// before anything is written, the clean-up after a token failure part way,
// what reaches the token, and the reading of the key-generation answer.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/bytes.h"
#include "unit/rsa_test_keys.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using rsa_test::Key;
using test::ProgressObserver;
using test::TokenCallRecord;

// PutContainer, KeyType and KeyIds must all use this one slot, or the checks would read another
// container's record than the one the calls work on.
constexpr size_t kRecordSlot = 0;
constexpr uint8_t kWritten = 0xAB;  // what the fake token puts into a key file it fills

// The fake keeps no real keys. A key file counts as filled when its first byte is kWritten:
// generation, import and the key writes set that byte, and reading a public key demands it. A call
// that skips a step or selects the wrong file therefore fails as it would on a token.
class RsaKeysTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // These handlers replace what the base SetUp installed, so they must come after it. Reset runs
    // SetUp again, which also puts back a handler that a test has replaced here.
    InstallKeyCalls();
    PutContainer(0, kRecordSlot, "c");
    container = Open("c");
    LogIn();
  }
  void Fill(uint32_t id) {
    // The count check keeps files[id] from creating an entry, which would make a file the library
    // never created look present.
    if (files.count(id)) files[id].bytes[0] = kWritten;
  }
  bool Whole(uint32_t id) { return files.count(id) && files[id].bytes[0] == kWritten; }
  void InstallKeyCalls() {
    // Both files must exist before the token generates into them; otherwise the fake answers as
    // for a missing file. The bits are kept so that a test can see that the caller's number
    // arrived.
    fake.GenRSAKeyPair = [this](uint32_t, uint32_t bits, uint32_t one, uint32_t pub, uint32_t pri) {
      generated_bits = bits;
      EXPECT_EQ(one, 1u);
      if (!files.count(pub) || !files.count(pri)) return TK_FILE_NOT_FOUND;
      Fill(pub);
      Fill(pri);
      return TK_OK;
    };
    fake.ReadRSAPubKey = [this](uint32_t, uint8_t *n, uint32_t *n_len, uint8_t *e, uint32_t *e_len) {
      // On entry the lengths state the room in the caller's buffers, 256 bytes for the modulus and
      // 4 for the exponent; on return they state what was written.
      EXPECT_EQ(*n_len, 256u);
      EXPECT_EQ(*e_len, 4u);
      // Reading works on the selected file, so a read before the pair was filled, or with another
      // file selected, is refused.
      if (!Whole(current)) return TK_FILE_NOT_FOUND;
      std::memset(n, 0xC5, modulus_len);
      *n_len = modulus_len;
      // The exponent 65537 comes as three bytes, one less than the blob's field, which makes the
      // right alignment visible.
      const uint8_t exponent[] = {1, 0, 1};
      std::memcpy(e, exponent, 3);
      *e_len = 3;
      return TK_OK;
    };
    // Unwrapping succeeds whatever it is given and hands out index 9, the number the envelope test
    // later looks for as the second argument of ImportRSAKeyPair.
    fake.RSAImportSymKey = [](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t *index) {
      *index = 9;
      return TK_OK;
    };
    // Fill passes over a missing file, so this handler reports success even when the target files
    // do not exist; the tests check the files themselves.
    fake.ImportRSAKeyPair = [this](uint32_t, uint32_t, uint32_t pub, uint32_t pri, const uint8_t *, uint32_t) {
      Fill(pub);
      Fill(pri);
      return TK_OK;
    };
    auto write = [this](uint32_t, const TokenRsaKeyRecord *r) {
      // The copy takes over the record's pointers, not the bytes behind them. Tests can compare
      // addresses with the blob they passed in, but should not read through them once that blob is
      // gone.
      records.push_back(*r);
      Fill(current);
      return TK_OK;
    };
    // Public and private writes share one handler and land in one list, in call order. The part
    // field tells the entries apart, not the name of the function called.
    fake.WriteRSAPubKey = write;
    fake.WriteRSAPriKey = write;
  }
  uint8_t KeyType() { return Dir()[DirectorySlotOffset(kRecordSlot) + 78]; }
  // The list follows the KeySlot numbers 1 to 6. Entries 0 and 1 are the signature pair's public
  // and private file, entries 3 and 4 the encryption pair's, and 0 means that no file is named.
  std::vector<uint16_t> KeyIds() {
    std::vector<uint16_t> ids;
    for (uint32_t n = 1; n <= 6; ++n) ids.push_back(KeyId(kRecordSlot, static_cast<KeySlot>(n)));
    return ids;
  }
  // Counts creations, deletions and plain writes since the last ClearCalls. Key generation and key
  // writes are separate calls and are not included.
  size_t Writes() { return fake.CountOf("CreateFile") + fake.CountOf("DeleteFile") + fake.CountOf("WriteFile"); }

  HCONTAINER container = nullptr;
  uint32_t generated_bits = 0;
  // SetUp does not touch this field or records, so they survive a Reset. A test that loops over
  // cases has to set or clear them itself.
  uint32_t modulus_len = 128;
  std::vector<TokenRsaKeyRecord> records;
};

TEST_F(RsaKeysTest, GenerationFillsThePairTheCallChoosesAndRecordsTheKeyType) {
  // Flag 2 is there to show that only 1 chooses the signature pair here: 2 lands in 0x9104 and
  // 0x9105 just as 0 does.
  struct Case {
    const char *label;
    bool ex;
    BOOL flag;
    ULONG bits;
    std::vector<uint16_t> ids;
    uint8_t key_type;
  } cases[] = {
      {"1024 bits", false, 0, 1024, {0x9101, 0x9102, 0, 0, 0, 0}, kKeyTypeRsa1024},
      {"2048 bits", false, 0, 2048, {0x9101, 0x9102, 0, 0, 0, 0}, kKeyTypeRsa2048},
      {"extension, flag 1", true, 1, 2048, {0x9101, 0x9102, 0, 0, 0, 0}, kKeyTypeRsa2048},
      {"extension, flag 0", true, 0, 1024, {0, 0, 0, 0x9104, 0x9105, 0}, kKeyTypeRsa1024},
      {"extension, flag 2", true, 2, 1024, {0, 0, 0, 0x9104, 0x9105, 0}, kKeyTypeRsa1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    // The fake must return a modulus as long as the bits asked for, 2048 / 8 = 256 bytes for
    // instance, because a longer one is refused.
    modulus_len = c.bits / 8;
    ProgressObserver observer;
    RSAPUBLICKEYBLOB blob;
    // The filler shows fields the call forgets: the zeros expected in front of a short modulus
    // must have been written by the call.
    std::memset(&blob, 0xEE, sizeof blob);
    ULONG rv = c.ex ? SKF_GenRSAKeyPairExVexa(container, c.flag, c.bits, &blob) : SKF_GenRSAKeyPair(container, c.bits, &blob);
    ASSERT_EQ(rv, SAR_OK);
    EXPECT_EQ(generated_bits, c.bits);
    EXPECT_EQ(KeyIds(), c.ids);
    EXPECT_EQ(KeyType(), c.key_type);
    // Only one pair is filled in a case, so the non-zero entries give its ids.
    const uint32_t pub = c.ids[0] ? c.ids[0] : c.ids[3], pri = c.ids[1] ? c.ids[1] : c.ids[4];
    EXPECT_EQ(files[pub].creation.kind, TK_FILE_KIND_RSA_PUBLIC);
    // The file sizes do not depend on the key length: 512 bytes for the public file and 1000 for
    // the private one, at 1024 and 2048 bits alike.
    EXPECT_EQ(files[pub].creation.size, 0x200u);
    EXPECT_EQ(files[pub].creation.read_right, 0u);
    EXPECT_EQ(files[pri].creation.kind, TK_FILE_KIND_RSA_PRIVATE);
    EXPECT_EQ(files[pri].creation.size, 0x3E8u);
    EXPECT_EQ(files[pri].creation.read_right, kUserRight);
    EXPECT_EQ(files[pri].creation.third_right, kUserRight);
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, c.bits);
    const size_t k = c.bits / 8;
    // For 1024 bits k is 128, so bytes 0 to 127 are zero and the modulus fills 128 to 255. For
    // 2048 bits k is 256 and the zero part is empty.
    EXPECT_EQ(std::vector<uint8_t>(blob.Modulus, blob.Modulus + 256 - k), std::vector<uint8_t>(256 - k, 0));
    EXPECT_EQ(std::vector<uint8_t>(blob.Modulus + 256 - k, blob.Modulus + 256), std::vector<uint8_t>(k, 0xC5));
    // The three bytes 01 00 01 end at the last byte of the four-byte field, which leaves one zero
    // in front.
    EXPECT_EQ(std::vector<uint8_t>(blob.PublicExponent, blob.PublicExponent + 4), (std::vector<uint8_t>{0, 1, 0, 1}));
    // The observer was bound before the call, since a phase posted with nobody listening is lost.
    // Element 2 of a message is the phase.
    std::vector<ProgressObserver::Message> posted = observer.Drain();
    if (c.ex) {
      EXPECT_TRUE(posted.empty());
    } else {
      ASSERT_EQ(posted.size(), 2u);
      EXPECT_EQ(posted[0][2], 0x10000u);
      EXPECT_EQ(posted[1][2], 0x20000u);
    }
  }
}

TEST_F(RsaKeysTest, ModulusOfTheTokenIsRightAlignedOrRefusedWhenLongerThanTheBits) {
  modulus_len = 127;  // a short value keeps its place at the end of the field
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_OK);
  // 256 - 127 = 129, so the value starts at index 129 and index 128 is still padding.
  EXPECT_EQ(blob.Modulus[128], 0);
  EXPECT_EQ(blob.Modulus[129], 0xC5);
  EXPECT_EQ(blob.Modulus[255], 0xC5);
  // 129 bytes still fit the 256-byte buffer, so nothing but the comparison with 1024 / 8 = 128 can
  // refuse them. The token has already filled the files by then, which is why the call has to
  // clean up.
  modulus_len = 129;
  EXPECT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), SAR_FAIL);
  EXPECT_FALSE(files.count(0x9101) || files.count(0x9102)) << "the new files are deleted";
  // The ids of the first, successful generation are gone from the record too, so it does not name
  // files that no longer exist.
  EXPECT_EQ(KeyIds(), std::vector<uint16_t>(6, 0));
}

TEST_F(RsaKeysTest, RefusalsBeforeAnythingIsWritten) {
  BYTE wrapped[256] = {}, data[64] = {};
  RSAPRIVATEKEYBLOB pri = Key(1024).pri;
  RSAPRIVATEKEYBLOB wrong_alg = pri, wrong_bits = pri;
  wrong_alg.AlgID = 0x00020000;
  // 1536 lies between the two accepted lengths, so a mere range check would let it through.
  wrong_bits.BitLen = 1536;
  RSAPUBLICKEYBLOB blob{};
  struct Case {
    const char *label;
    std::function<ULONG()> call;
    ULONG expected;
    bool token_asked;  // the argument checks come before any token call
  } cases[] = {
      {"512 bits", [&] { return SKF_GenRSAKeyPair(container, 512, &blob); }, SAR_INVALIDPARAMERR, false},
      {"4096 bits", [&] { return SKF_GenRSAKeyPairExVexa(container, 1, 4096, &blob); }, SAR_INVALIDPARAMERR, false},
      {"null blob", [&] { return SKF_GenRSAKeyPair(container, 1024, nullptr); }, SAR_INVALIDPARAMERR, false},
      {"wrapped key of 200 bytes",
       [&] { return SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, wrapped, 200, data, 64); }, SAR_INVALIDPARAMERR, false},
      {"no encrypted data", [&] { return SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, wrapped, 128, data, 0); },
       SAR_INVALIDPARAMERR, false},
      {"algorithm an import may not name",
       [&] { return SKF_ImportRSAKeyPair(container, 0x1001, wrapped, 128, data, 64); }, SAR_INVALIDPARAMERR, false},
      {"clear pair of another algorithm", [&] { return SKF_ImportExtRSAKeyPair(container, 1, &wrong_alg); },
       SAR_INVALIDPARAMERR, false},
      {"clear pair of 1536 bits", [&] { return SKF_ImportExtRSAKeyPair(container, 1, &wrong_bits); },
       SAR_INVALIDPARAMERR, false},
      {"generation logged out",
       [&] {
         // The right is withdrawn inside the call, after the loop's Reset has logged in. The
         // missing right is noticed by asking the token, hence token_asked is true for this case.
         rights_held = 0;
         return SKF_GenRSAKeyPair(container, 1024, &blob);
       },
       SAR_USER_NOT_LOGGED_IN, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    // An existing pair is placed directly into the files and the record, so that a refusal which
    // had already deleted or renamed something would show.
    AddFile(0x9101, std::vector<uint8_t>(512, 0xA1));
    AddFile(0x9102, std::vector<uint8_t>(1000, 0xA2));
    PutKeyId(kRecordSlot, KeySlot::kSignPublic, 0x9101);
    PutKeyId(kRecordSlot, KeySlot::kSignPrivate, 0x9102);
    // Opening the container and logging in have made token calls of their own; they are dropped so
    // that the list holds just those of the call under test.
    fake.ClearCalls();
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(fake.calls.empty(), !c.token_asked);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(KeyIds(), (std::vector<uint16_t>{0x9101, 0x9102, 0, 0, 0, 0}));
  }
}

TEST_F(RsaKeysTest, EnvelopeReachesTheTokenAndItsLengthGivesTheKeyType) {
  // Both wrapped lengths, 128 and 256, occur with both key types, so the recorded type cannot come
  // from the wrapped key. It follows data_len, and 896 and 897 stand on either side of the change.
  struct Case {
    ULONG sgd, token_alg, wrapped_len, data_len;
    uint8_t key_type;
  } cases[] = {{SGD_SM4_ECB, 0x70, 256, 896, kKeyTypeRsa2048}, {SGD_SM4_CBC, 0x70, 128, 897, kKeyTypeRsa1024},
               {0x2001, 0x13, 256, 1200, kKeyTypeRsa1024},     {0x801, 0x23, 128, 608, kKeyTypeRsa2048}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data_len);
    Reset();
    ProgressObserver observer;
    std::vector<BYTE> wrapped(c.wrapped_len, 0x77), data(c.data_len, 0x66);
    std::vector<TokenCallRecord> seen;
    fake.around_call = [&](const char *name, bool after) {
      // The hook runs before and after a token call; taking only the first keeps one entry per
      // call. The fake has already recorded the call by then, so calls.back() is the one being
      // made.
      if (!after && (std::string(name) == "RSAImportSymKey" || std::string(name) == "ImportRSAKeyPair")) {
        seen.push_back(fake.calls.back());
      }
    };
    ASSERT_EQ(SKF_ImportRSAKeyPair(container, c.sgd, wrapped.data(), c.wrapped_len, data.data(), c.data_len), SAR_OK);
    // Tried first into the trial files c + 7 and c + 8, then into the pair.
    ASSERT_EQ(seen.size(), 4u);
    // Entries 0 and 2 are unwraps and 1 and 3 the imports that follow them: the session key is
    // unwrapped again for the second import, not reused from the trial.
    for (size_t i = 0; i < 4; i += 2) {
      // RSAImportSymKey(dev, alg, 1, wrapped, len, c + 2, 0xFF, 0xFFFFFFFF, index)
      const std::vector<uint64_t> &unwrap = seen[i].args;
      EXPECT_EQ(unwrap[1], c.token_alg);
      EXPECT_EQ(unwrap[2], 1u);
      // The address is compared, not the content: the caller's buffer goes to the token without a
      // copy.
      EXPECT_EQ(unwrap[3], reinterpret_cast<uintptr_t>(wrapped.data()));
      EXPECT_EQ(unwrap[4], c.wrapped_len);
      // The id follows from the container, not from the record: 0x9102 is used although the record
      // names no signature pair, as the KeyIds check below shows.
      EXPECT_EQ(unwrap[5], 0x9102u) << "unwrapped with the signature private key";
      EXPECT_EQ(unwrap[6], 0xFFu);
      EXPECT_EQ(unwrap[7], 0xFFFFFFFFu);
    }
    // ImportRSAKeyPair(dev, index, public id, private id, data, len)
    EXPECT_EQ(seen[1].args, (std::vector<uint64_t>{7, 9, 0x9107, 0x9108, reinterpret_cast<uintptr_t>(data.data()),
                                                   c.data_len}));
    // The same data goes in a second time, now into the files the record will name. Because the
    // trial comes first, data the token rejects never reaches these files.
    EXPECT_EQ(seen[3].args, (std::vector<uint64_t>{7, 9, 0x9104, 0x9105, reinterpret_cast<uintptr_t>(data.data()),
                                                   c.data_len}));
    EXPECT_FALSE(files.count(0x9107) || files.count(0x9108)) << "the trial files are gone";
    EXPECT_EQ(KeyIds(), (std::vector<uint16_t>{0, 0, 0, 0x9104, 0x9105, 0}));
    EXPECT_EQ(KeyType(), c.key_type);
    EXPECT_EQ(files[0x9104].creation.size, 0x200u);
    EXPECT_EQ(files[0x9105].creation.size, 0x3E8u);
    // The second message is already the closing phase, so the trial posts nothing of its own in
    // between.
    EXPECT_EQ(observer.Next()[2], 0x30000u);
    EXPECT_EQ(observer.Next()[2], 0x40000u);
  }
  // The token refusing the pair in the trial: its files go, the pair's files
  // are never made, no pair is named and no closing phase is posted.
  Reset();
  ProgressObserver observer;
  // Replaced after the Reset above, which would otherwise have put the accepting handler back.
  fake.ImportRSAKeyPair = [](uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t) {
    return TK_DATA_INVALID;
  };
  std::vector<BYTE> wrapped(128), data(32);
  EXPECT_NE(SKF_ImportRSAKeyPair(container, SGD_SM4_ECB, wrapped.data(), 128, data.data(), 32), SAR_OK);
  EXPECT_FALSE(files.count(0x9104) || files.count(0x9105) || files.count(0x9107) || files.count(0x9108));
  // A second call would mean that the pair's own files were tried although the trial had failed.
  EXPECT_EQ(fake.CountOf("ImportRSAKeyPair"), 1u);
  EXPECT_EQ(KeyIds(), std::vector<uint16_t>(6, 0));
  EXPECT_EQ(observer.Drain().size(), 1u);
}

TEST_F(RsaKeysTest, ClearPairReachesTheTokenAsTheKeyRecordIntoThePairTheFlagChooses) {
  for (ULONG bits : {1024u, 2048u}) {
    // The third flag shows that only the low byte counts: 0x101 & 0xFF is 1, so it chooses the
    // signature pair although the whole value is not 1.
    for (BOOL flag : {BOOL(1), BOOL(0), BOOL(0x101)}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, flag " + std::to_string(flag));
      Reset();
      // Reset leaves the list alone, so without this the records of earlier rounds would be
      // counted again.
      records.clear();
      RSAPRIVATEKEYBLOB pri = Key(bits).pri;
      ASSERT_EQ(SKF_ImportExtRSAKeyPair(container, flag, &pri), SAR_OK);
      const bool sign = (flag & 0xFF) == 1;
      EXPECT_EQ(KeyIds(), sign ? (std::vector<uint16_t>{0x9101, 0x9102, 0, 0, 0, 0})
                               : (std::vector<uint16_t>{0, 0, 0, 0x9104, 0x9105, 0}));
      EXPECT_EQ(KeyType(), bits == 1024 ? kKeyTypeRsa1024 : kKeyTypeRsa2048);
      ASSERT_EQ(records.size(), 4u) << "written into the trial files, then into the pair";
      // k is the length of the modulus and h that of a prime. For 1024 bits they are 128 and 64,
      // so the modulus starts at Modulus + 128 and the first prime at Prime1 + 64; for 2048 bits
      // both offsets are 0.
      const uint32_t k = bits / 8, h = k / 2;
      for (size_t i = 0; i < 4; ++i) {
        const TokenRsaKeyRecord &r = records[i];
        EXPECT_EQ(r.one, 1u);
        // Records 0 and 1 belong to the trial files, 2 and 3 to the pair, and in both rounds part
        // 1 is written before part 3.
        EXPECT_EQ(r.part, i % 2 == 0 ? 1u : 3u);
        EXPECT_EQ(r.bits, bits);
        // These are pointer comparisons: the key record points straight into the caller's blob,
        // past the leading zeros, so the blob must stay in place while the token call runs.
        EXPECT_EQ(r.n, pri.Modulus + 256 - k);
        EXPECT_EQ(r.n_len, k);
        EXPECT_EQ(r.e, pri.PublicExponent + 1) << "the exponent from its first non-zero byte";
        EXPECT_EQ(r.e_len, 3u);
        EXPECT_EQ(r.p, pri.Prime1 + 128 - h);
        EXPECT_EQ(r.q, pri.Prime2 + 128 - h);
        EXPECT_EQ(r.dp, pri.Prime1Exponent + 128 - h);
        EXPECT_EQ(r.dq, pri.Prime2Exponent + 128 - h);
        EXPECT_EQ(r.qinv, pri.Coefficient + 128 - h);
        EXPECT_EQ(r.qinv_len, h);
        EXPECT_EQ(r.d, pri.PrivateExponent + 256 - k);
        EXPECT_EQ(r.d_len, k);
      }
    }
  }
  // A pair whose CRT values do not belong to it: SAR_FAIL before the token
  // is asked for anything.
  Reset();
  RSAPRIVATEKEYBLOB bad = Key(1024).pri;
  bad.Coefficient[127] ^= 1;
  // Reset has made token calls for the login and the container, which would spoil the check for an
  // empty list.
  fake.ClearCalls();
  EXPECT_EQ(SKF_ImportExtRSAKeyPair(container, 1, &bad), SAR_FAIL);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(RsaKeysTest, SigningAndDecryptingUseTheChosenKeyAndAnswerSizes) {
  std::vector<uint8_t> signature(256, 0x5A), plain{1, 2, 3};
  // Sign and decrypt calls share this list in call order: entries 0 to 2 are signatures, 3 and 4
  // decryptions. Calls that end in SAR_BUFFER_TOO_SMALL count as well, because the token has run
  // by then.
  std::vector<TokenCallRecord> seen;
  fake.RSASign = [&](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *sig, uint32_t *len, uint32_t,
                     uint32_t) {
    seen.push_back(fake.calls.back());
    // The token gets a 256-byte buffer even when the caller passes null or room for 100 bytes, so
    // the result goes through the library's own buffer first.
    EXPECT_EQ(*len, 256u);
    std::memcpy(sig, signature.data(), signature.size());
    *len = static_cast<uint32_t>(signature.size());
    return TK_OK;
  };
  fake.RSADecrypt = [&](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *out, uint32_t *len, uint32_t,
                        uint32_t) {
    seen.push_back(fake.calls.back());
    EXPECT_EQ(*len, 512u);
    std::memcpy(out, plain.data(), plain.size());
    *len = static_cast<uint32_t>(plain.size());
    return TK_OK;
  };
  BYTE data[35] = {0x30}, out[256];
  ULONG len = 0;
  // RSASign(dev, key, 1, data, len, buffer, length, 0, 0)
  ASSERT_EQ(SKF_RSASignData(container, data, 35, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 256u);
  ASSERT_EQ(seen.size(), 1u) << "the token signs for a size query too";
  EXPECT_EQ(seen[0].args[1], 0x9102u);
  EXPECT_EQ(seen[0].args[2], 1u);
  EXPECT_EQ(seen[0].args[4], 35u);
  EXPECT_EQ(seen[0].args[7], 0u);
  EXPECT_EQ(seen[0].args[8], 0u);
  // 100 is enough for the 35 bytes of data but not for the 256-byte signature, so it separates the
  // two lengths.
  len = 100;
  EXPECT_EQ(SKF_RSASignDataExVexa(container, 0, data, 35, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u) << "the signature's length, not the data's";
  // Flag 0 signs with the encryption pair's private key and flag 1, below, with the signature
  // pair's.
  EXPECT_EQ(seen[1].args[1], 0x9105u);
  len = 256;
  ASSERT_EQ(SKF_RSASignDataExVexa(container, 1, data, 35, out, &len), SAR_OK);
  EXPECT_EQ(seen[2].args[1], 0x9102u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 256), signature);

  BYTE cipher[256] = {};
  // One byte less than the plaintext of 3. The call refuses and reports 3, and the same room then
  // suffices for the next call.
  len = 2;
  EXPECT_EQ(SKF_RSADecrypt(container, 2, cipher, 256, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  // As with generation, flag 2 goes to the encryption pair.
  EXPECT_EQ(seen[3].args[1], 0x9105u);
  len = 3;
  ASSERT_EQ(SKF_RSADecryptExVexa(container, 1, cipher, 128, out, &len), SAR_OK);
  EXPECT_EQ(seen[4].args[1], 0x9102u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), plain);

  // Refused before the token is asked.
  fake.ClearCalls();
  len = 256;
  // 129 is one more than the 128 bytes accepted above and still within the array, so it is the
  // length itself that is refused.
  EXPECT_EQ(SKF_RSADecrypt(container, 1, cipher, 129, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSASignData(container, data, 0, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSASignData(container, data, 35, out, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
  // A length the token reports beyond its buffer is not believed.
  signature.assign(257, 1);
  // The reported 257 is one more than the 256 bytes the library offers. Copying that many would
  // read past the end of its buffer, so the call has to fail instead.
  fake.RSASign = [&](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t *len_out, uint32_t,
                     uint32_t) {
    *len_out = 257;
    return TK_OK;
  };
  EXPECT_EQ(SKF_RSASignData(container, data, 35, out, &len), SAR_FAIL);
}

// The answers of the key-generation command, each read into a blob.
TEST_F(RsaKeysTest, KeyGenerationAnswerIsReadThroughItsItems) {
  // An item is a tag, a two-byte length with the high byte first, and the value. item(0x20, 256,
  // 0x20) starts with 20 01 00, followed by 256 bytes.
  auto item = [](uint8_t tag, size_t len, uint8_t fill) {
    std::vector<uint8_t> b{tag, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    b.insert(b.end(), len, fill);
    return b;
  };
  auto answer = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> a;
    for (const auto &p : parts) a.insert(a.end(), p.begin(), p.end());
    return a;
  };
  // An answer opens with the bit length as two bytes without a tag: 08 00 is 2048 and 04 00 is
  // 1024. The items follow it.
  const std::vector<uint8_t> bits2048{0x08, 0x00}, bits1024{0x04, 0x00};
  // The length cases sit one byte past a field: 5 for the four-byte exponent, 129 for a prime, 257
  // for the modulus. The cut-off cases end inside a value, inside an item header and inside the
  // bit length itself.
  struct Case {
    const char *label;
    std::vector<uint8_t> answer;
    uint32_t sw;
    ULONG expected;
  } cases[] = {
      {"every tag, in another order",
       answer({bits2048, item(0x28, 128, 0x28), item(0x20, 256, 0x20), item(0x22, 3, 0x22), item(0x23, 256, 0x23),
               item(0x24, 128, 0x24), item(0x25, 128, 0x25), item(0x26, 128, 0x26), item(0x27, 128, 0x27)}),
       0x9000, SAR_OK},
      {"a missing item leaves its field zero", answer({bits1024, item(0x20, 128, 0x20)}), 0x9000, SAR_OK},
      {"bits alone", bits2048, 0x9000, SAR_OK},
      {"tag 0x21", answer({bits2048, item(0x21, 4, 1)}), 0x9000, SAR_FAIL},
      {"unknown tag", answer({bits2048, item(0x29, 4, 1)}), 0x9000, SAR_FAIL},
      {"exponent one byte too long", answer({bits2048, item(0x22, 5, 1)}), 0x9000, SAR_FAIL},
      {"prime one byte too long", answer({bits2048, item(0x24, 129, 1)}), 0x9000, SAR_FAIL},
      {"modulus one byte too long", answer({bits2048, item(0x20, 257, 1)}), 0x9000, SAR_FAIL},
      {"length past the end", answer({bits2048, {0x20, 0x01, 0x00, 0xAA}}), 0x9000, SAR_FAIL},
      {"item header cut short", answer({bits2048, item(0x22, 3, 1), {0x20, 0x01}}), 0x9000, SAR_FAIL},
      {"bit length 04 01", answer({{0x04, 0x01}, item(0x22, 3, 1)}), 0x9000, SAR_FAIL},
      {"bit length cut short", {0x08}, 0x9000, SAR_FAIL},
      {"empty answer", {}, 0x9000, SAR_FAIL},
      {"status word 6A80", answer({bits2048, item(0x22, 3, 1)}), 0x6A80, SAR_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> command;
    fake.Transmit = [&](uint32_t, const uint8_t *cmd, uint32_t cmd_len, uint8_t *out, uint32_t *out_len,
                        uint32_t *sw) {
      command.assign(cmd, cmd + cmd_len);
      // The longest answer above has 2 + 5 * 131 + 2 * 259 + 6 = 1181 bytes and fits. A longer
      // case added to the table must stay within 1280, since the copy below does not check.
      EXPECT_EQ(*out_len, 1280u);
      // The data pointer of an empty vector may be null, which memcpy must not be given even for
      // zero bytes.
      if (!c.answer.empty()) std::memcpy(out, c.answer.data(), c.answer.size());
      *out_len = static_cast<uint32_t>(c.answer.size());
      *sw = c.sw;
      return TK_OK;
    };
    RSAPRIVATEKEYBLOB blob;
    // The filler serves both outcomes: after a failure it must still be there in full, and after a
    // success it must be gone even from fields the answer does not mention.
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(SKF_GenExtRSAKey(device, 2048, &blob), c.expected);
    // The 02 counts the two bytes after it, and 08 00 is the 2048 asked for. The request is the
    // same in each case, even where the answer says 1024.
    EXPECT_EQ(command, (std::vector<uint8_t>{0x80, 0xCA, 0x01, 0x01, 0x02, 0x08, 0x00}));
    const auto *bytes = reinterpret_cast<const uint8_t *>(&blob);
    if (c.expected != SAR_OK) {
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof blob), std::vector<uint8_t>(sizeof blob, 0xEE))
          << "nothing is copied";
      continue;
    }
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    // The length in the blob comes from the answer and not from the request: a first byte of 04
    // gives 0x400 = 1024 although 2048 was asked for. The shift suffices because the accepted
    // answers have a second byte of 0.
    EXPECT_EQ(blob.BitLen, uint32_t(c.answer[0]) << 8);
    // Each field holds its item's bytes right-aligned, or zeros.
    std::vector<uint8_t> expected(sizeof blob, 0);
    // AlgID and BitLen have just been checked, so they are taken over from the result, and the
    // final comparison is about the key fields from offset 8 on.
    std::memcpy(expected.data(), &blob, 8);
    struct Field {
      uint8_t tag;
      size_t offset, len;
    } fields[] = {{0x20, 8, 256},   {0x22, 264, 4},  {0x23, 268, 256}, {0x24, 524, 128},
                  {0x25, 652, 128}, {0x26, 780, 128}, {0x27, 908, 128}, {0x28, 1036, 128}};
    // Reading starts behind the two bytes of the bit length. Accepted answers have at least these
    // two, so the subtraction cannot wrap; with the bits alone nothing is left and the expected
    // fields stay zero.
    ByteReader r(c.answer.data() + 2, c.answer.size() - 2);
    uint8_t tag;
    uint16_t len;
    const uint8_t *value;
    while (r.U8(&tag) && r.U16Be(&len) && r.Bytes(len, &value)) {
      for (const Field &f : fields) {
        // Each value ends where its field ends. The three exponent bytes go to 264 + 4 - 3 = 265,
        // which leaves the byte at 264 zero.
        if (f.tag == tag) std::memcpy(expected.data() + f.offset + f.len - len, value, len);
      }
    }
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof blob), expected);
  }

  // 1024 bits are asked for as 04 00; the token's failure is SAR_FAIL; the
  // checks of the arguments come before the command.
  std::vector<uint8_t> command;
  // This handler sets neither a length nor a status word, so the failure must be taken from its
  // return value alone.
  fake.Transmit = [&](uint32_t, const uint8_t *cmd, uint32_t cmd_len, uint8_t *, uint32_t *, uint32_t *) {
    command.assign(cmd, cmd + cmd_len);
    return TK_FAIL;
  };
  RSAPRIVATEKEYBLOB blob{};
  EXPECT_EQ(SKF_GenExtRSAKey(device, 1024, &blob), SAR_FAIL);
  EXPECT_EQ(command, (std::vector<uint8_t>{0x80, 0xCA, 0x01, 0x01, 0x02, 0x04, 0x00}));
  fake.ClearCalls();
  // The address of a local variable is a non-null pointer that was never handed out as a device
  // handle. It has to be refused like null, without being used as a device.
  int unknown = 0;
  EXPECT_EQ(SKF_GenExtRSAKey(device, 1536, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenExtRSAKey(device, 2048, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenExtRSAKey(nullptr, 2048, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenExtRSAKey(&unknown, 2048, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(fake.CountOf("Transmit"), 0u);
}

}  // namespace
}  // namespace skf
