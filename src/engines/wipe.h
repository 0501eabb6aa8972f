// Clears bytes that held a secret or message data. The empty asm tells the
// compiler the bytes are read afterwards, so the clearing cannot be dropped
// as a dead store; memset is inlined at full vector width, where
// OPENSSL_cleanse is a call through a pointer that stores eight bytes at a
// time, a cost a call on a short message notices.
#pragma once

#include <cstddef>
#include <cstring>

inline void SecureWipe(void *p, size_t n) {
  if (n != 0) std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}
