// The application's records as the token holds them: the whole 2016-byte
// directory file and the key and certificate files come from the input
// into an in-memory token store (the one the unit tests use), then each
// further byte picks a container, certificate or file export over the
// open application. The store answers as a token would, so container
// records, key-slot ids and certificate files are parsed and written back
// as in use. Then the SM2 key-pair steps, the session-key transport and
// agreement steps, and the RSA key-pair steps, each with the entry points
// they add answering from the input.
#include <skf.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "asym/ecc_agreement.h"
#include "device/device_registry.h"
#include "fuzz_input.h"
#include "rsa_key.h"
#include "scripted_token.h"
#include "sessions/keys.h"
#include "store/app_directory.h"
#include "store/app_registry.h"
#include "store/containers.h"
#include "store_calls.h"
#include "support/fake_token.h"
#include "support/memory_store.h"

namespace skf::fuzz {
namespace {

constexpr uint32_t kAppId = 0x9100;
constexpr uint32_t kPinRefs = 0x0201;
constexpr size_t kMaxCalls = 32;
constexpr size_t kMaxKeyFiles = 12;
constexpr uint32_t kMaxKeyFileSize = 4096;

void ClearRegistries() {
  AgreementRegistry().Clear();
  KeyRegistry().Clear();
  ContainerRegistryClear();
  ApplicationRegistry().Clear();
  DeviceRegistry().Clear();
}

// The directory file: 2016 bytes of the input. Unless the first byte says
// otherwise, its header takes the application's own name, PIN references
// and file-creation right (keeping the container table from the input), so
// that the records behind it are what the input varies.
std::vector<uint8_t> DirectoryFrom(FuzzInput &in, uint8_t file_right) {
  bool raw = in.U8() >= 0xE0;
  std::vector<uint8_t> dir(kDirectoryFileSize);
  in.Fill(dir.data(), dir.size());
  if (!raw) {
    DirectoryHeader h = BuildDirectoryHeader("app", kPinRefs, file_right);
    std::memcpy(dir.data(), h.data(), kHeaderContainerTable);
    dir[kHeaderFileRight] = h[kHeaderFileRight];
  }
  return dir;
}

// A key or certificate file: mostly at the id of a key slot of one of the
// twelve containers, with rights and content from the input.
void AddKeyFile(FuzzInput &in, test::MemoryStore &store) {
  uint8_t pick = in.U8();
  uint32_t id = pick < 0xC0 ? KeySlotFileId(kAppId, pick % kContainerTableEntries,
                                            static_cast<KeySlot>(1 + in.U8() % kKeySlots))
                            : in.U16();
  uint32_t write_right = in.U8(), third_right = in.U8();
  store.AddFile(id, in.Bytes(in.Size() % kMaxKeyFileSize), write_right, third_right);
}

// ReadRSAPubKey and ReadSM2PubKey answer from the current file: a length
// byte and that many bytes of the first value, the rest the second.
TKSTATUS ReadKeyParts(test::MemoryStore &store, uint8_t *a, uint32_t *a_len, uint8_t *b, uint32_t *b_len) {
  if (!store.files.count(store.current) || !a_len || !b_len) return TK_FILE_NOT_FOUND;
  const std::vector<uint8_t> &bytes = store.files.at(store.current).bytes;
  ByteReader r(bytes.data(), bytes.size());
  uint8_t first = 0;
  r.U8(&first);
  size_t first_len = first < r.remaining() ? first : r.remaining();
  const uint8_t *first_at = bytes.data() + (bytes.size() - r.remaining());
  const uint8_t *second_at = first_at + first_len;
  size_t second_len = r.remaining() - first_len;
  if (first_len > *a_len || second_len > *b_len) return TK_BUFFER_TOO_SMALL;
  if (a && first_len) std::memcpy(a, first_at, first_len);
  if (b && second_len) std::memcpy(b, second_at, second_len);
  *a_len = static_cast<uint32_t>(first_len);
  *b_len = static_cast<uint32_t>(second_len);
  return TK_OK;
}

// A value right-aligned in a blob's field.
void PutRight(BYTE *field, size_t field_len, const std::vector<uint8_t> &v) {
  std::memcpy(field + field_len - v.size(), v.data(), v.size());
}

// The process's RSA key pair as a private-key blob, so that the clear
// import's self-test can pass and the key records get written.
void PutRsaKey(RSAPRIVATEKEYBLOB *blob) {
  const FuzzRsaKey &k = RsaKeyOnce();
  std::memset(blob, 0, sizeof *blob);
  blob->AlgID = SGD_RSA;
  blob->BitLen = FuzzRsaKey::kBits;
  PutRight(blob->Modulus, sizeof blob->Modulus, k.n);
  PutRight(blob->PublicExponent, sizeof blob->PublicExponent, k.e);
  PutRight(blob->PrivateExponent, sizeof blob->PrivateExponent, k.d);
  PutRight(blob->Prime1, sizeof blob->Prime1, k.p);
  PutRight(blob->Prime2, sizeof blob->Prime2, k.q);
  PutRight(blob->Prime1Exponent, sizeof blob->Prime1Exponent, k.dp);
  PutRight(blob->Prime2Exponent, sizeof blob->Prime2Exponent, k.dq);
  PutRight(blob->Coefficient, sizeof blob->Coefficient, k.qinv);
}

struct Session : StoreCalls {
  test::MemoryStore &store;
  void SetRights() { store.rights_held = in.U8(); }
  void SetCapacity() { store.capacity = in.Size(); }

  // The RSA key-pair calls on the open container.
  // A length the RSA calls take (one modulus of either size) most of the
  // time, else any below `limit`.
  uint32_t RsaLength(uint32_t limit) {
    uint8_t b = in.U8();
    return b < 0xC0 ? 128 + 128 * (b & 1) : in.Size() % limit;
  }
  void GenRSAKeyPair() {
    auto blob = std::make_unique<RSAPUBLICKEYBLOB>();
    SKF_GenRSAKeyPair(con, RsaBits(), blob.get());
  }
  void GenRSAKeyPairEx() {
    BOOL sign = Flag();
    auto blob = std::make_unique<RSAPUBLICKEYBLOB>();
    SKF_GenRSAKeyPairExVexa(con, sign, RsaBits(), blob.get());
  }
  // The wrapped key and the encrypted pair in blocks of exactly their
  // stated lengths; the pair's length picks the key type (around 0x380).
  void ImportRSAKeyPair() {
    ULONG alg = SessionAlgorithm();
    CallerBuffer wrapped(RsaLength(600));
    in.Fill(wrapped.data(), wrapped.size());
    uint8_t b = in.U8();
    CallerBuffer data(b < 0x80 ? 0x300 + in.U8() * 2 : in.Size() % 2048);
    in.Fill(data.data(), data.size());
    SKF_ImportRSAKeyPair(con, alg, wrapped.data(), wrapped.size(), data.data(), data.size());
  }
  void ImportExtRSAKeyPair() {
    BOOL sign = Flag();
    auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
    in.Fill(blob.get(), sizeof *blob);
    if (in.U8() < 0x80) {
      PutRsaKey(blob.get());
      uint8_t spoil = in.U8();
      if (spoil >= 0xE0) reinterpret_cast<uint8_t *>(blob.get())[in.U16() % sizeof *blob] ^= 1 + spoil % 255;
    } else {
      blob->AlgID = in.U8() < 0xC0 ? SGD_RSA : in.U32();
      blob->BitLen = RsaBits();
    }
    SKF_ImportExtRSAKeyPair(con, sign, blob.get());
  }
  void RSASignData() { RsaSign(false); }
  void RSASignDataEx() { RsaSign(true); }
  void RSADecrypt() {
    BOOL sign = Flag();
    CallerBuffer cipher(RsaLength(600));
    in.Fill(cipher.data(), cipher.size());
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) {
      return SKF_RSADecrypt(con, sign, cipher.data(), cipher.size(), buf, len);
    });
  }

 private:
  void RsaSign(bool named_pair) {
    BOOL sign = named_pair ? Flag() : TRUE;
    CallerBuffer data(in.Size() % 300);
    in.Fill(data.data(), data.size());
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) {
      return named_pair ? SKF_RSASignDataExVexa(con, sign, data.data(), data.size(), buf, len)
                        : SKF_RSASignData(con, data.data(), data.size(), buf, len);
    });
  }
};

using Step = void (Session::*)();
constexpr Step kSteps[] = {
    &Session::EnumFiles,        &Session::GetFileInfo,       &Session::ReadFile,          &Session::WriteFile,
    &Session::CreateFile,       &Session::DeleteFile,        &Session::EnumContainer,     &Session::OpenContainer,
    &Session::CreateContainer,  &Session::DeleteContainer,   &Session::CloseContainer,    &Session::GetContainerType,
    &Session::ImportCertificate, &Session::ExportCertificate, &Session::ExportPublicKey,  &Session::DeleteKeyPairOrCert,
    &Session::SetRights,        &Session::SetCapacity,
};

// The key-pair steps, read after the steps above so that inputs made
// before them still make the same calls: with the SM2 key entry points
// answering from the input, a container opened or created and the key
// pairs generated, imported, used, exported and deleted.
constexpr size_t kMaxKeyCalls = 16;
constexpr Step kKeySteps[] = {
    &Session::OpenContainer,     &Session::CreateContainer, &Session::GenECCKeyPair,    &Session::ImportECCKeyPair,
    &Session::ImportExtECCKeyPair, &Session::ECCSignData,   &Session::ECCDecrypt,       &Session::ExportPublicKey,
    &Session::DeleteKeyPairOrCert, &Session::SetRights,     &Session::SetCapacity,      &Session::GenECCKeyPairEx,
    &Session::ECCSignDataEx,
};

// The session-key transport and agreement steps, read after the key-pair
// steps (for the same reason), with the entry points they reach answering
// from the input.
constexpr size_t kMaxTransportCalls = 16;
constexpr Step kTransportSteps[] = {
    &Session::OpenContainer,         &Session::RSAExportSessionKey,          &Session::ECCExportSessionKey,
    &Session::ImportSessionKey,      &Session::GenerateAgreementData,        &Session::GenerateAgreementDataAndKey,
    &Session::GenerateKey,           &Session::CloseAgreement,               &Session::SetRights,
};

// The RSA key-pair steps, read after the transport steps (for the same
// reason), with the RSA key entry points answering from the input and the
// public key read back from the selected file.
constexpr size_t kMaxRsaCalls = 16;
constexpr Step kRsaSteps[] = {
    &Session::OpenContainer,       &Session::CreateContainer, &Session::GenRSAKeyPair, &Session::GenRSAKeyPairEx,
    &Session::ImportRSAKeyPair,    &Session::ImportExtRSAKeyPair, &Session::RSASignData, &Session::RSASignDataEx,
    &Session::RSADecrypt,          &Session::ExportPublicKey, &Session::GetContainerType, &Session::DeleteKeyPairOrCert,
    &Session::SetRights,           &Session::SetCapacity,
};

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf;
  using namespace skf::fuzz;
  ClearRegistries();
  FuzzInput in(data, size);
  // Entry points the store does not answer (the application's selection
  // among them) succeed without touching their outputs, so that every
  // input byte goes to the records and the calls.
  test::FakeToken fake;
  test::MemoryStore store;
  store.Install(fake);
  fake.ReadRSAPubKey = [&store](uint32_t, uint8_t *n, uint32_t *n_len, uint8_t *e, uint32_t *e_len) {
    return ReadKeyParts(store, n, n_len, e, e_len);
  };
  fake.ReadSM2PubKey = [&store](uint32_t, uint8_t *x, uint32_t *x_len, uint8_t *y, uint32_t *y_len) {
    return ReadKeyParts(store, x, x_len, y, y_len);
  };

  uint8_t file_right = in.U8();
  store.rights_held = in.U8();
  store.AddFile(kAppId, DirectoryFrom(in, file_right));
  for (size_t n = in.U8() % (kMaxKeyFiles + 1); n > 0; --n) AddKeyFile(in, store);

  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  if (DeviceAdd(7, "USBKEY  QRVL01", &dev) == SAR_OK &&
      AppEntryCreate(dev, kAppId, kPinRefs, file_right, "app", &app) == SAR_OK) {
    Session s{{in, app}, store};
    for (size_t i = 0; i < kMaxCalls && !in.empty(); ++i) (s.*kSteps[in.U8() % std::size(kSteps)])();
    if (!in.empty()) ScriptSm2KeyAnswers(in, fake);
    for (size_t i = 0; i < kMaxKeyCalls && !in.empty(); ++i) (s.*kKeySteps[in.U8() % std::size(kKeySteps)])();
    if (!in.empty()) ScriptTransportAnswers(in, fake);
    for (size_t i = 0; i < kMaxTransportCalls && !in.empty(); ++i) {
      (s.*kTransportSteps[in.U8() % std::size(kTransportSteps)])();
    }
    if (!in.empty()) {
      ScriptRsaKeyAnswers(in, fake);
      // A generated pair's public key lands in its file, as on a token, so
      // that the read-back after the generation parses the input's bytes.
      fake.GenRSAKeyPair = [&in, &store](uint32_t, uint32_t, uint32_t, uint32_t pub_id, uint32_t) -> TKSTATUS {
        uint32_t status = TokenStatus(in);
        std::vector<uint8_t> pub = in.Bytes(in.Size() % 300);
        if (store.files.count(pub_id)) store.files.at(pub_id).bytes = pub;
        return status;
      };
    }
    for (size_t i = 0; i < kMaxRsaCalls && !in.empty(); ++i) (s.*kRsaSteps[in.U8() % std::size(kRsaSteps)])();
  }
  ClearRegistries();
  return 0;
}
