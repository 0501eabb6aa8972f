// The application's records as the token holds them: the whole 2016-byte
// directory file and the key and certificate files come from the input
// into an in-memory token store (the one the unit tests use), then each
// further byte picks a container, certificate or file export over the
// open application. The store answers as a token would, so container
// records, key-slot ids and certificate files are parsed and written back
// as in use. Then the SM2 key-pair steps, and then the session-key
// transport and agreement steps, each with the entry points they add
// answering from the input.
#include <skf.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "asym/ecc_agreement.h"
#include "device/device_registry.h"
#include "fuzz_input.h"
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

struct Session : StoreCalls {
  test::MemoryStore &store;
  void SetRights() { store.rights_held = in.U8(); }
  void SetCapacity() { store.capacity = in.Size(); }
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
  }
  ClearRegistries();
  return 0;
}
