// Big-endian 32-bit words in byte strings, for the hash and cipher engines.
#ifndef SKF_ENGINES_BE32_H
#define SKF_ENGINES_BE32_H

#include <cstdint>
#include <cstring>

namespace skf {

inline uint32_t LoadBe32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void StoreBe32(uint8_t *p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace skf

#endif  // SKF_ENGINES_BE32_H
