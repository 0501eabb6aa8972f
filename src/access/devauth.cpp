// SKF_DevAuth and SKF_ChangeDevAuthKey. The module does no cryptography
// here: the caller's authentication data and new key go to the token
// unchanged, and whether the device is authenticated is the token's state.
#include <skf.h>

#include <cstdint>

#include "device/device_frame.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

constexpr uint32_t kDeviceAuthKeyId = 1;
// Tells the token that an authentication attempt failed.
constexpr uint8_t kAuthenticationFailedCommand[] = {0x80, 0xE2, 0x09, 0x01, 0x00};
constexpr uint32_t kFailureAnswerRoom = 32;

void ReportAuthenticationFailure(uint32_t token_id) {
  uint8_t answer[kFailureAnswerRoom] = {};
  uint32_t answer_len = sizeof answer;
  uint32_t sw = 0;
  // Its answer and status word carry nothing the caller needs.
  TokenCall<&TokenApi::Transmit>(token_id, kAuthenticationFailedCommand,
                                 uint32_t{sizeof kAuthenticationFailedCommand}, answer, &answer_len, &sw);
}

// Both calls: check the arguments before any lock, then hold the device's
// API lock while working with its token device id.
template <typename Work>
ULONG WithDevice(DEVHANDLE device, const BYTE *data, ULONG len, Work &&work) {
  if (device == nullptr || data == nullptr || len == 0) return SAR_INVALIDPARAMERR;
  DeviceFrame f;
  if (uint32_t rv = f.Open(device); rv != SAR_OK) return rv;
  return work(f.token_id());
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
  return ExportCall([&]() -> ULONG {
    return WithDevice(hDev, pbAuthData, ulLen, [&](uint32_t token_id) -> ULONG {
      uint32_t status = TokenCall<&TokenApi::KeyExternAuth>(token_id, kDeviceAuthKeyId, pbAuthData, ulLen);
      if (status != 0) ReportAuthenticationFailure(token_id);
      return Translate(status);
    });
  });
}

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
  return ExportCall([&]() -> ULONG {
    return WithDevice(hDev, pbKeyValue, ulKeyLen, [&](uint32_t token_id) -> ULONG {
      return Translate(TokenCall<&TokenApi::WriteDefExternKey>(token_id, pbKeyValue, ulKeyLen));
    });
  });
}

}  // extern "C"
