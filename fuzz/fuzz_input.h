// The fuzz input as a stream of decisions: every read takes the next bytes
// and answers zero (or fewer bytes) once the input is used up, so that a
// harness never needs to check for the end and every input is a valid run.
// Also the caller-side buffers of the harnesses: heap blocks of exactly the
// size a caller states, so that AddressSanitizer sees the first byte past
// the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/bytes.h"

namespace skf::fuzz {

// The largest buffer a harness allocates for a caller, whatever size an
// answer asks for.
inline constexpr uint32_t kMaxCallerBuffer = 1u << 16;

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : r_(data, size) {}

  bool empty() const { return r_.remaining() == 0; }
  size_t remaining() const { return r_.remaining(); }

  uint8_t U8() {
    uint8_t v = 0;
    r_.U8(&v);
    return v;
  }
  uint16_t U16() {
    uint16_t v = 0;
    r_.U16Le(&v);
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    r_.U32Le(&v);
    return v;
  }
  bool Bool() { return (U8() & 1) != 0; }

  // A length: one byte for 0..253, then 0xFE for a 16-bit and 0xFF for a
  // 32-bit value, so that small lengths are cheap and any length is possible.
  uint32_t Size() {
    uint8_t b = U8();
    if (b == 0xFE) return U16();
    if (b == 0xFF) return U32();
    return b;
  }

  // Fills n bytes from the input; what the input no longer holds is zero.
  void Fill(void *out, size_t n) {
    size_t take = n < r_.remaining() ? n : r_.remaining();
    r_.Copy(out, take);
    if (n > take) std::memset(static_cast<uint8_t *>(out) + take, 0, n - take);
  }
  // Up to n bytes, as many as the input still holds.
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n < r_.remaining() ? n : r_.remaining());
    r_.Copy(v.data(), v.size());
    return v;
  }
  // A NUL-terminated text: one of the given names most of the time (so
  // that later calls meet the objects earlier ones made), else a text of
  // Size() characters, NUL bytes included, from the input.
  std::string Text(const std::vector<std::string> &names) {
    uint8_t b = U8();
    if (b < 0xC0 && !names.empty()) return names[b % names.size()];
    std::vector<uint8_t> raw = Bytes(Size() % 128);
    return std::string(raw.begin(), raw.end());
  }

 private:
  ByteReader r_;
};

// A caller's buffer of exactly `size` bytes (a zero-sized one is still a
// valid, non-null pointer).
class CallerBuffer {
 public:
  explicit CallerBuffer(uint32_t size) : size_(size), p_(new uint8_t[size]) { std::memset(p_.get(), 0xA5, size); }
  uint8_t *data() { return p_.get(); }
  char *chars() { return reinterpret_cast<char *>(p_.get()); }
  uint32_t size() const { return size_; }

 private:
  uint32_t size_;
  std::unique_ptr<uint8_t[]> p_;
};

// A text in a buffer of exactly its length and NUL, as a caller hands it in.
class CallerText {
 public:
  explicit CallerText(const std::string &s) : buf_(static_cast<uint32_t>(s.size() + 1)) {
    std::memcpy(buf_.data(), s.c_str(), s.size() + 1);
  }
  char *get() { return buf_.chars(); }

 private:
  CallerBuffer buf_;
};

// The size a caller offers after a size query told it `needed`: the needed
// size, one less, a little more, or anything; never above kMaxCallerBuffer.
inline uint32_t OfferedSize(FuzzInput &in, uint32_t needed) {
  uint64_t offered;
  switch (in.U8() & 3) {
    case 0: offered = needed; break;
    case 1: offered = needed == 0 ? 0 : needed - 1; break;
    case 2: offered = uint64_t{needed} + (in.U8() & 15); break;
    default: offered = in.Size(); break;
  }
  return static_cast<uint32_t>(offered < kMaxCallerBuffer ? offered : kMaxCallerBuffer);
}

// A size query, then the call again with the size the caller offers; a
// successful answer (status 0, as SAR_OK and TK_OK are) never claims more
// than the buffer holds.
template <typename Call>
void SizeQueryThenFetch(FuzzInput &in, Call call);

// A fact every input must keep; a broken one stops the run like a crash,
// so that the fuzzer keeps the input.
#define SKF_FUZZ_CHECK(cond)                                                     \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

template <typename Call>
void SizeQueryThenFetch(FuzzInput &in, Call call) {
  uint32_t needed = 0;
  call(nullptr, &needed);
  CallerBuffer buf(OfferedSize(in, needed));
  uint32_t len = buf.size();
  if (call(buf.data(), &len) == 0) SKF_FUZZ_CHECK(len <= buf.size());
}

}  // namespace skf::fuzz
