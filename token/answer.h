// answer.h - reading what callers pass and answering into their buffers,
// always within the sizes given.
#ifndef LUMO_TOKEN_ANSWER_H
#define LUMO_TOKEN_ANSWER_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "secret.h"
#include "token_api.h"

namespace lumo::token {

// A caller's NUL-terminated text of at most max_len characters; nullopt when
// the pointer is null or no NUL comes within max_len + 1 bytes.
inline std::optional<std::string> CallerText(const char* text, size_t max_len) {
  if (!text) return std::nullopt;
  size_t len = strnlen(text, max_len + 1);
  if (len > max_len) return std::nullopt;
  return std::string(text, len);
}

inline constexpr size_t kMaxPinLen = 32;

// A caller's PIN text of 1 to 32 characters, as secret bytes.
inline std::optional<SecretBytes> CallerPin(const char* text) {
  if (!text) return std::nullopt;
  size_t len = strnlen(text, kMaxPinLen + 1);
  if (len == 0 || len > kMaxPinLen) return std::nullopt;
  return SecretBytes(reinterpret_cast<const uint8_t*>(text), len);
}

// The size-query answer: null buffer -> the needed size; a buffer smaller
// than needed -> TK_BUFFER_TOO_SMALL and the needed size; else fill(buf)
// writes the len bytes.
template <class Fill>
TKSTATUS AnswerSized(size_t len, void* buf, uint32_t* size, Fill&& fill) {
  if (!size) return TK_INVALID_PARAM;
  uint32_t room = *size;
  *size = static_cast<uint32_t>(len);
  if (!buf) return TK_OK;
  if (room < len) return TK_BUFFER_TOO_SMALL;
  if (len) fill(static_cast<uint8_t*>(buf));
  return TK_OK;
}

inline TKSTATUS AnswerBytes(const void* data, size_t len, void* buf, uint32_t* size) {
  return AnswerSized(len, buf, size, [&](uint8_t* out) { std::memcpy(out, data, len); });
}

inline TKSTATUS AnswerBytes(const std::vector<uint8_t>& bytes, void* buf, uint32_t* size) {
  return AnswerBytes(bytes.data(), bytes.size(), buf, size);
}

// Builders of fixed-layout answers.
inline void PutBe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v);
}

// The text, cut or zero-padded to exactly width bytes.
inline void PutPadded(std::vector<uint8_t>& out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

}  // namespace lumo::token

#endif  // LUMO_TOKEN_ANSWER_H
