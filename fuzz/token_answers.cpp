// Drives the device, application, PIN, device authentication, file,
// container, certificate, hash, session-key, cipher and MAC exports, and
// then SKF_GenExtRSAKey, over a connected device whose token answers come
// from the fuzz input. The input first scripts the enumeration and the
// connection, then each further byte picks the next call; every caller
// buffer has exactly the size the caller states.
#include <skf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "fuzz_input.h"
#include "scripted_token.h"
#include "sessions/hash.h"
#include "sessions/keys.h"
#include "sessions/mac.h"
#include "store_calls.h"
#include "store/app_registry.h"
#include "store/containers.h"

namespace skf::fuzz {
namespace {

constexpr size_t kMaxCalls = 48;

const std::vector<std::string> kAppNames = {"app", "APP2", "a"};
const std::vector<std::string> kPins = {"12345678", "admin123", "1"};

void ClearRegistries() {
  MacRegistry().Clear();
  KeyRegistry().Clear();
  HashRegistry().Clear();
  ContainerRegistryClear();
  ApplicationRegistry().Clear();
  DeviceRegistry().Clear();
}

// One run: the handles the calls so far produced.
struct Session : StoreCalls {
  DEVHANDLE dev = nullptr;

  // On the connected device (or none), with the raw command answering a
  // generated key from the input.
  void GenExtRSAKey() {
    ULONG bits = RsaBits();
    auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
    SKF_GenExtRSAKey(in.U8() < 0xF0 ? dev : nullptr, bits, blob.get());
  }

  // The enumeration answers success even when the list did not fit (and
  // then copies nothing), so only the buffer's bounds are checked here.
  void EnumDev() {
    ULONG needed = 0;
    SKF_EnumDev(TRUE, nullptr, &needed);
    CallerBuffer buf(OfferedSize(in, needed));
    ULONG len = buf.size();
    SKF_EnumDev(TRUE, buf.chars(), &len);
  }
  void Connect() {
    CallerText name(in.Bool() ? "769" : "770");
    SKF_ConnectDev(name.get(), &dev);
  }
  void GetDevState() {
    CallerText name(in.Text({"769", "770", "513", "257"}));
    ULONG state = 0;
    SKF_GetDevState(name.get(), &state);
  }
  void GetDevInfo() {
    auto info = std::make_unique<DEVINFO>();
    SKF_GetDevInfo(dev, info.get());
  }
  void Transmit() {
    std::vector<uint8_t> command = in.Bytes(1 + in.Size() % 300);
    CallerBuffer data(in.Size() % kMaxCallerBuffer);
    ULONG len = data.size();
    if (SKF_Transmit(dev, command.data(), static_cast<ULONG>(command.size()), data.data(), &len) == SAR_OK) {
      SKF_FUZZ_CHECK(len <= data.size());
    }
  }
  void EnumApplication() {
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(buf), len); });
  }
  void OpenApplication() {
    CallerText name(in.Text(kAppNames));
    SKF_OpenApplication(dev, name.get(), &app);
  }
  void CreateApplication() {
    CallerText name(in.Text(kAppNames)), admin(in.Text(kPins)), user(in.Text(kPins));
    DWORD admin_retry = in.U8(), user_retry = in.U8(), rights = in.U32();
    SKF_CreateApplication(dev, name.get(), admin.get(), admin_retry, user.get(), user_retry, rights, &app);
  }
  void DeleteApplication() {
    CallerText name(in.Text(kAppNames));
    SKF_DeleteApplication(dev, name.get());
  }
  void CloseApplication() { SKF_CloseApplication(app); }
  void VerifyPIN() {
    CallerText pin(in.Text(kPins));
    ULONG retry = 0;
    SKF_VerifyPIN(app, Flag(), pin.get(), &retry);
  }
  void GetPINInfo() {
    ULONG max = 0, remain = 0;
    BOOL is_default = 0;
    SKF_GetPINInfo(app, Flag(), &max, &remain, &is_default);
  }
  void GenRandom() {
    CallerBuffer out(in.Size() % 4096);
    SKF_GenRandom(dev, out.data(), out.size());
  }
  void SecureState() {
    ULONG state = 0;
    SKF_GetSecureState(app, &state);
    if (in.Bool()) SKF_ClearSecureState(app);
  }
  void DisConnect() { SKF_DisConnectDev(dev); }

  // PIN changes, device authentication and the label: the module builds
  // the proof with a new PIN, the enciphered PIN and the authentication
  // answer over the challenges the token's answers give.
  void ChangePIN() {
    CallerText old_pin(in.Text(kPins)), new_pin(in.Text(kPins));
    ULONG retry = 0;
    SKF_ChangePIN(app, Flag(), old_pin.get(), new_pin.get(), &retry);
  }
  void UnblockPIN() {
    CallerText admin(in.Text(kPins)), user(in.Text(kPins));
    ULONG retry = 0;
    SKF_UnblockPIN(app, admin.get(), user.get(), &retry);
  }
  void DevAuth() {
    CallerBuffer answer = Data(64);
    SKF_DevAuth(dev, answer.data(), answer.size());
  }
  void ChangeDevAuthKey() {
    CallerBuffer key = Data(64);
    SKF_ChangeDevAuthKey(dev, key.data(), key.size());
  }
  void SetLabel() {
    CallerText label(in.Text({"label", "", "a label of exactly thirty-two ch"}));
    SKF_SetLabel(dev, label.get());
  }

  // Hash, session-key, cipher and MAC handles; each step works on the
  // handle the last one of its kind made.
  void Digest() {
    static constexpr ULONG kAlgorithms[] = {SGD_SM3, SGD_SHA1, SGD_SHA256};
    uint8_t pick = in.U8();
    ULONG alg = pick < 0xF0 ? kAlgorithms[pick % std::size(kAlgorithms)] : in.U32();
    if (in.U8() < 0x40 || hash == nullptr) SKF_DigestInit(dev, alg, nullptr, nullptr, 0, &hash);
    uint8_t how = in.U8();
    if (how & 0x80) {  // the whole data in one SKF_Digest
      CallerBuffer data = Data(4096);
      SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_Digest(hash, data.data(), data.size(), buf, len); });
      return;
    }
    for (uint8_t n = how % 4; n > 0; --n) {
      CallerBuffer data = Data(4096);
      SKF_DigestUpdate(hash, data.data(), data.size());
    }
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_DigestFinal(hash, buf, len); });
  }
  void SetSymmKey() {
    static constexpr ULONG kAlgorithms[] = {SGD_SM4_ECB,    SGD_SM4_CBC,   SGD_SM4_OFB, SGD_SM4_MAC, SGD_AES256_CBC,
                                            SGD_3DES_CBC,   SGD_DES_ECB,   SGD_SM1_ECB, SGD_SSF33_ECB};
    uint8_t pick = in.U8();
    ULONG alg = pick < 0xF0 ? kAlgorithms[pick % std::size(kAlgorithms)] : in.U32();
    CallerBuffer key(32);
    in.Fill(key.data(), key.size());
    SKF_SetSymmKey(dev, key.data(), alg, &key_handle);
  }
  BLOCKCIPHERPARAM CipherParam() {
    BLOCKCIPHERPARAM p{};
    in.Fill(&p, sizeof p);
    if (in.U8() < 0xC0) {
      p.IVLen %= 33;
      p.PaddingType &= 1;
      p.FeedBitLen = 128;
    }
    return p;
  }
  template <typename Init, typename Whole, typename Update, typename Final>
  void Cipher(Init init, Whole whole, Update update, Final final) {
    init(key_handle, CipherParam());
    uint8_t how = in.U8();
    if (how & 1) {
      CallerBuffer data = Data(4096);
      SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return whole(key_handle, data.data(), data.size(), buf, len); });
      return;
    }
    for (uint8_t n = how >> 1 & 3; n > 0; --n) {
      CallerBuffer data = Data(4096);
      SizeQueryThenFetch(
          [&](BYTE *buf, ULONG *len) { return update(key_handle, data.data(), data.size(), buf, len); });
    }
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return final(key_handle, buf, len); });
  }
  void Encrypt() { Cipher(SKF_EncryptInit, SKF_Encrypt, SKF_EncryptUpdate, SKF_EncryptFinal); }
  void Decrypt() { Cipher(SKF_DecryptInit, SKF_Decrypt, SKF_DecryptUpdate, SKF_DecryptFinal); }
  void Mac() {
    BLOCKCIPHERPARAM p = CipherParam();
    SKF_MacInit(key_handle, &p, &mac);
    uint8_t how = in.U8();
    if (how & 1) {
      CallerBuffer data = Data(4096);
      SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_Mac(mac, data.data(), data.size(), buf, len); });
      return;
    }
    for (uint8_t n = how >> 1 & 3; n > 0; --n) {
      CallerBuffer data = Data(4096);
      SKF_MacUpdate(mac, data.data(), data.size());
    }
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_MacFinal(mac, buf, len); });
  }
  void CloseHandle() {
    HANDLE *handles[] = {&key_handle, &mac, &hash};
    HANDLE *h = handles[in.U8() % std::size(handles)];
    SKF_CloseHandle(*h);
    if (in.Bool()) *h = nullptr;  // else a later call meets the closed handle
  }

  // Caller data of up to max bytes in a block of exactly its size.
  CallerBuffer Data(uint32_t max) {
    CallerBuffer buf(in.Size() % max);
    in.Fill(buf.data(), buf.size());
    return buf;
  }

  HANDLE hash = nullptr;
  HANDLE key_handle = nullptr;
  HANDLE mac = nullptr;
};

// SKF_GenExtRSAKey's steps, after the calls above.
constexpr size_t kMaxGenerateCalls = 4;

using Step = void (Session::*)();
constexpr Step kSteps[] = {
    &Session::EnumDev,           &Session::Connect,         &Session::GetDevState,     &Session::GetDevInfo,
    &Session::Transmit,          &Session::EnumApplication, &Session::OpenApplication, &Session::CreateApplication,
    &Session::DeleteApplication, &Session::CloseApplication, &Session::VerifyPIN,      &Session::GetPINInfo,
    &Session::EnumFiles,         &Session::GetFileInfo,     &Session::ReadFile,        &Session::WriteFile,
    &Session::CreateFile,        &Session::DeleteFile,      &Session::EnumContainer,   &Session::OpenContainer,
    &Session::CreateContainer,   &Session::DeleteContainer, &Session::CloseContainer,  &Session::GetContainerType,
    &Session::ImportCertificate, &Session::ExportCertificate, &Session::ExportPublicKey, &Session::DeleteKeyPairOrCert,
    &Session::GenRandom,         &Session::SecureState,     &Session::DisConnect,      &Session::ChangePIN,
    &Session::UnblockPIN,        &Session::DevAuth,         &Session::ChangeDevAuthKey, &Session::SetLabel,
    &Session::Digest,            &Session::SetSymmKey,      &Session::Encrypt,         &Session::Decrypt,
    &Session::Mac,               &Session::CloseHandle,
};

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf::fuzz;
  ClearRegistries();
  FuzzInput in(data, size);
  ScriptedToken token(in);
  Session s{{in}};
  s.EnumDev();
  s.Connect();
  for (size_t i = 0; i < kMaxCalls && !in.empty(); ++i) (s.*kSteps[in.U8() % std::size(kSteps)])();
  if (!in.empty()) ScriptGeneratedKeyAnswer(in, token.fake);
  for (size_t i = 0; i < kMaxGenerateCalls && !in.empty(); ++i) s.GenExtRSAKey();
  ClearRegistries();
  return 0;
}
