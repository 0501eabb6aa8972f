// SKF_GenRandom: random bytes from the token's generator.
#include <skf.h>

#include <cstdint>

#include "device/device_frame.h"
#include "frame/call_frame.h"

using namespace skf;

extern "C" {

// The buffer is checked only after the device has opened, so a failing device is reported ahead of
// a null buffer. The token writes straight into the caller's memory.
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    DeviceFrame f;
    if (uint32_t rv = f.Open(hDev); rv != SAR_OK) return rv;
    if (pbRandom == nullptr) return SAR_INVALIDPARAMERR;
    return Translate(TokenCall<&TokenApi::GenRandom>(f.token_id(), pbRandom, ulRandomLen));
  });
}

}  // extern "C"
