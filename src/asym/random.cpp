// SKF_GenRandom: random bytes from the token's generator.
#include <skf.h>

#include <cstdint>

#include "device/device_registry.h"
#include "frame/call_frame.h"

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
  return ExportCall([&]() -> ULONG {
    if (hDev == nullptr) return SAR_INVALIDPARAMERR;
    CrossProcessLock lock = ApiLockDevice(hDev);
    uint32_t token_id = 0;
    uint32_t rc = DeviceTokenId(hDev, &token_id);
    if (rc != SAR_OK) return rc;
    if (pbRandom == nullptr) return SAR_INVALIDPARAMERR;
    return Translate(TokenCall<&TokenApi::GenRandom>(token_id, pbRandom, ulRandomLen));
  });
}

}  // extern "C"
