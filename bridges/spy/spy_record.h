// One record of the spy's log: the call's header, its [in] and [out]
// arguments and its result, as readable text or as one JSON object. A
// record is built whole in memory and written in one piece, so records of
// different threads never mix.
#pragma once

#include <skf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skfspy {

enum class Format { kText, kJson };

// Buffers are shown up to this many bytes, with their full length.
constexpr size_t kShownBytes = 64;

class Record {
 public:
  void Begin(Format format, bool show_secrets, uint64_t seq, const char *function);
  void StartIn();
  void StartOut();
  void End(ULONG rv, double micros);
  const std::string &text() const { return buf_; }
  bool show_secrets() const { return show_secrets_; }

  // One argument or structure field each.
  void Handle(const char *name, const void *handle);
  void Null(const char *name);
  void Number(const char *name, uint64_t value);
  // A value with its symbolic name (null: the number alone, in hex).
  void Named(const char *name, uint64_t value, const char *symbol);
  void Text(const char *name, const char *text, size_t len);
  void Bytes(const char *name, const void *data, size_t len);
  void Hidden(const char *name, size_t len);
  // A buffer the library is to fill: null (a size query) or its capacity.
  void Capacity(const char *name, bool null_buffer, const ULONG *capacity);
  // The length the library answered without filling a buffer.
  void Needed(const char *name, ULONG len, const char *why);
  void Names(const char *name, const std::vector<std::string> &names, size_t len);
  void BeginStruct(const char *name, const char *type);
  void EndStruct();

 private:
  void Key(const char *name);
  void Quoted(const char *text, size_t len);
  void Hex(const uint8_t *data, size_t len);
  void Append(const char *text) { buf_ += text; }
  void AppendNumber(uint64_t value);
  void AppendHexNumber(uint64_t value, int width);

  Format format_ = Format::kText;
  bool show_secrets_ = false;
  std::string buf_;
  std::string phase_;        // "in" / "out" (text) of the current section
  std::vector<bool> first_;  // JSON: no field written yet at this depth
  int depth_ = 0;            // structures open below the section
};

}  // namespace skfspy
