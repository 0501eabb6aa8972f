// Translation of token library statuses into SAR codes.
#pragma once

#include <cstdint>

namespace skf {

// Pure function; unknown statuses (including SAR codes) give SAR_UNKNOWNERR.
uint32_t TokenStatusToSar(uint32_t status);

}  // namespace skf
