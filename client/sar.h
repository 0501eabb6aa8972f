// The names of SAR codes.
#pragma once

#include <skf.h>

#include <string>

namespace skfclient {

// The name of an SAR code ("SAR_PIN_INCORRECT"), or null when unknown.
const char *SarName(ULONG code);

// "SAR_PIN_INCORRECT (0x0A000024)"; an unknown code shows as
// "unknown SAR code (0x...)".
std::string SarText(ULONG code);

}  // namespace skfclient
