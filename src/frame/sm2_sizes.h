// Sizes of the SM2 byte strings shared by the engine and the blob conversions.
#pragma once

#include <cstdint>

namespace skf {
inline constexpr uint32_t kSm2CoordLen = 32;
inline constexpr uint32_t kSm2PointLen = 65;        // 0x04 || X || Y
inline constexpr uint32_t kSm2SignatureLen = 64;    // r || s
inline constexpr uint32_t kSm2CipherOverhead = 97;  // C1 (65) + C3 (32)
}  // namespace skf
