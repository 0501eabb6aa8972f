// One bounded reader and one bounded writer for every fixed-layout byte
// string the module handles: caller blobs, token answers, on-token records.
// The reader checks the remaining length before every read; the writer
// fails instead of overflowing, and once it failed every later write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace skf {

class ByteReader {
 public:
  ByteReader(const void *data, size_t len) : p_(static_cast<const uint8_t *>(data)), left_(data ? len : 0) {}

  size_t remaining() const { return left_; }
  const uint8_t *position() const { return p_; }

  bool Skip(size_t n) {
    if (n > left_) return false;
    p_ += n;
    left_ -= n;
    return true;
  }
  bool Bytes(size_t n, const uint8_t **out) {
    if (n > left_) return false;
    *out = p_;
    return Skip(n);
  }
  bool Copy(void *out, size_t n) {
    const uint8_t *src;
    if (!Bytes(n, &src)) return false;
    if (n) std::memcpy(out, src, n);
    return true;
  }
  bool U8(uint8_t *out) { return Copy(out, 1); }
  bool U16Le(uint16_t *out) { return Uint(2, false, out); }
  bool U16Be(uint16_t *out) { return Uint(2, true, out); }
  bool U32Le(uint32_t *out) { return Uint(4, false, out); }
  bool U32Be(uint32_t *out) { return Uint(4, true, out); }

 private:
  template <typename T>
  bool Uint(size_t n, bool big_endian, T *out) {
    const uint8_t *b;
    if (!Bytes(n, &b)) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>(v | (T(b[big_endian ? i : n - 1 - i]) << (8 * (n - 1 - i))));
    *out = v;
    return true;
  }
  const uint8_t *p_;
  size_t left_;
};

class ByteWriter {
 public:
  ByteWriter(void *data, size_t capacity) : p_(static_cast<uint8_t *>(data)), cap_(data ? capacity : 0) {}

  bool ok() const { return ok_; }
  size_t written() const { return len_; }

  bool Bytes(const void *src, size_t n) {
    if (!Reserve(n)) return false;
    if (n) std::memcpy(p_ + len_, src, n);
    len_ += n;
    return true;
  }
  bool Zeros(size_t n) {
    if (!Reserve(n)) return false;
    std::memset(p_ + len_, 0, n);
    len_ += n;
    return true;
  }
  bool U8(uint8_t v) { return Bytes(&v, 1); }
  bool U16Le(uint16_t v) { return Uint(v, 2, false); }
  bool U16Be(uint16_t v) { return Uint(v, 2, true); }
  bool U32Le(uint32_t v) { return Uint(v, 4, false); }
  bool U32Be(uint32_t v) { return Uint(v, 4, true); }
  // A field of field_len bytes: zeros, then the value in its last bytes.
  bool RightAligned(const void *value, size_t value_len, size_t field_len) {
    if (value_len > field_len) return Fail();
    return Zeros(field_len - value_len) && Bytes(value, value_len);
  }

 private:
  bool Fail() { return ok_ = false; }
  bool Reserve(size_t n) {
    if (!ok_ || n > cap_ - len_) return Fail();
    return true;
  }
  bool Uint(uint32_t v, size_t n, bool big_endian) {
    uint8_t b[4];
    for (size_t i = 0; i < n; ++i) b[big_endian ? n - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
    return Bytes(b, n);
  }
  uint8_t *p_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
};

// Right-aligned placement into a fixed field: zero the field, copy the value
// to its end. Fails (writing nothing) when the value is longer than the field.
inline bool PlaceRightAligned(void *field, size_t field_len, const void *value, size_t value_len) {
  if (value_len > field_len) return false;
  std::memset(field, 0, field_len - value_len);
  if (value_len) std::memcpy(static_cast<uint8_t *>(field) + field_len - value_len, value, value_len);
  return true;
}

// The last n bytes of a fixed field, or nullptr when n exceeds the field.
inline const uint8_t *RightAlignedValue(const void *field, size_t field_len, size_t n) {
  if (n > field_len) return nullptr;
  return static_cast<const uint8_t *>(field) + field_len - n;
}

// Little-endian 16-bit access inside a fixed buffer, bounds checked.
inline bool LoadU16Le(const uint8_t *buf, size_t buf_len, size_t offset, uint16_t *out) {
  ByteReader r(buf, buf_len);
  return r.Skip(offset) && r.U16Le(out);
}
inline bool StoreU16Le(uint8_t *buf, size_t buf_len, size_t offset, uint16_t v) {
  if (offset > buf_len || buf_len - offset < 2) return false;
  buf[offset] = static_cast<uint8_t>(v);
  buf[offset + 1] = static_cast<uint8_t>(v >> 8);
  return true;
}

}  // namespace skf
