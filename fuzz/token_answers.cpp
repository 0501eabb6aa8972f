// Drives the device, application, PIN, file, container and certificate
// exports over a connected device whose token answers come from the fuzz
// input. The input first scripts the enumeration and the connection, then
// each further byte picks the next call; every caller buffer has exactly
// the size the caller states.
#include <skf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "fuzz_input.h"
#include "scripted_token.h"
#include "store_calls.h"
#include "store/app_registry.h"
#include "store/containers.h"

namespace skf::fuzz {
namespace {

constexpr size_t kMaxCalls = 48;

const std::vector<std::string> kAppNames = {"app", "APP2", "a"};
const std::vector<std::string> kPins = {"12345678", "admin123", "1"};

void ClearRegistries() {
  ContainerRegistryClear();
  ApplicationRegistry().Clear();
  DeviceRegistry().Clear();
}

// One run: the handles the calls so far produced.
struct Session : StoreCalls {
  DEVHANDLE dev = nullptr;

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
};

using Step = void (Session::*)();
constexpr Step kSteps[] = {
    &Session::EnumDev,           &Session::Connect,         &Session::GetDevState,     &Session::GetDevInfo,
    &Session::Transmit,          &Session::EnumApplication, &Session::OpenApplication, &Session::CreateApplication,
    &Session::DeleteApplication, &Session::CloseApplication, &Session::VerifyPIN,      &Session::GetPINInfo,
    &Session::EnumFiles,         &Session::GetFileInfo,     &Session::ReadFile,        &Session::WriteFile,
    &Session::CreateFile,        &Session::DeleteFile,      &Session::EnumContainer,   &Session::OpenContainer,
    &Session::CreateContainer,   &Session::DeleteContainer, &Session::CloseContainer,  &Session::GetContainerType,
    &Session::ImportCertificate, &Session::ExportCertificate, &Session::ExportPublicKey, &Session::DeleteKeyPairOrCert,
    &Session::GenRandom,         &Session::SecureState,     &Session::DisConnect,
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
  ClearRegistries();
  return 0;
}
