#include "spy_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/sar.h"
#include "spy_platform.h"

namespace skfspy {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

void Record::Begin(Format format, bool show_secrets, uint64_t seq, const char *function) {
  format_ = format;
  show_secrets_ = show_secrets;
  buf_.clear();
  first_.clear();
  depth_ = 0;
  char time[40];
  UtcTimestamp(time, sizeof time);
  if (format_ == Format::kJson) {
    Append("{\"seq\":");
    AppendNumber(seq);
    Append(",\"time\":\"");
    Append(time);
    Append("\",\"pid\":");
    AppendNumber(ProcessId());
    Append(",\"tid\":");
    AppendNumber(ThreadId());
    Append(",\"function\":\"");
    Append(function);
    Append("\"");
  } else {
    Append("#");
    AppendNumber(seq);
    Append(" ");
    Append(time);
    Append(" pid ");
    AppendNumber(ProcessId());
    Append(" tid ");
    AppendNumber(ThreadId());
    Append(" ");
    Append(function);
    Append("\n");
  }
}

void Record::StartIn() {
  phase_ = "in  ";
  if (format_ == Format::kJson) {
    Append(",\"in\":{");
    first_.assign(1, true);
  }
}

void Record::StartOut() {
  if (format_ == Format::kJson) {
    if (!first_.empty()) Append("}");  // closes "in"
    Append(",\"out\":{");
    first_.assign(1, true);
  }
  phase_ = "out ";
}

void Record::End(ULONG rv, double micros) {
  const char *name = skfclient::SarName(rv);
  // Tenths of a microsecond, written by hand: this runs on every call.
  const auto tenths = static_cast<uint64_t>(micros * 10 + 0.5);
  char duration[32];
  char *end = duration + sizeof duration;
  *--end = '\0';
  *--end = static_cast<char>('0' + tenths % 10);
  *--end = '.';
  uint64_t whole = tenths / 10;
  do {
    *--end = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (format_ == Format::kJson) {
    if (!first_.empty()) Append("}");
    Append(",\"result\":");
    AppendNumber(rv);
    Append(",\"result_name\":");
    if (name != nullptr) {
      Quoted(name, std::strlen(name));
    } else {
      Append("null");
    }
    Append(",\"us\":");
    Append(end);
    Append("}\n");
  } else {
    Append("  returned 0x");
    AppendHexNumber(rv, 8);
    Append(" ");
    Append(name != nullptr ? name : "(unknown SAR code)");
    Append(" in ");
    Append(end);
    Append(" us\n");
  }
  first_.clear();
}

void Record::Key(const char *name) {
  if (format_ == Format::kJson) {
    if (first_.empty()) first_.assign(1, true);
    if (!first_.back()) Append(",");
    first_.back() = false;
    Quoted(name, std::strlen(name));
    Append(":");
    return;
  }
  if (depth_ == 0) {
    Append("  ");
    Append(phase_.c_str());
  } else {
    buf_.append(6 + 2 * static_cast<size_t>(depth_), ' ');
  }
  Append(name);
  Append(" = ");
}

void Record::Handle(const char *name, const void *handle) {
  if (handle == nullptr) return Null(name);
  Key(name);
  const uint64_t value = reinterpret_cast<uintptr_t>(handle);
  if (format_ == Format::kJson) Append("\"");
  Append("0x");
  AppendHexNumber(value, 0);
  Append(format_ == Format::kJson ? "\"" : "\n");
}

void Record::Null(const char *name) {
  Key(name);
  Append(format_ == Format::kJson ? "null" : "NULL\n");
}

void Record::Number(const char *name, uint64_t value) {
  Key(name);
  AppendNumber(value);
  if (format_ == Format::kText) Append("\n");
}

void Record::Named(const char *name, uint64_t value, const char *symbol) {
  Key(name);
  if (format_ == Format::kJson) {
    Append("{\"value\":");
    AppendNumber(value);
    if (symbol != nullptr) {
      Append(",\"name\":");
      Quoted(symbol, std::strlen(symbol));
    }
    Append("}");
    return;
  }
  Append("0x");
  AppendHexNumber(value, 0);
  if (symbol != nullptr) {
    Append(" ");
    Append(symbol);
  }
  Append("\n");
}

void Record::Text(const char *name, const char *text, size_t len) {
  if (text == nullptr) return Null(name);
  Key(name);
  Quoted(text, len);
  if (format_ == Format::kText) Append("\n");
}

void Record::Bytes(const char *name, const void *data, size_t len) {
  if (data == nullptr) {
    Key(name);
    if (format_ == Format::kJson) {
      Append("{\"len\":");
      AppendNumber(len);
      Append(",\"hex\":null}");
    } else {
      Append("NULL (");
      AppendNumber(len);
      Append(" bytes)\n");
    }
    return;
  }
  const size_t shown = std::min(len, kShownBytes);
  const auto *bytes = static_cast<const uint8_t *>(data);
  Key(name);
  if (format_ == Format::kJson) {
    Append("{\"len\":");
    AppendNumber(len);
    Append(",\"hex\":\"");
    Hex(bytes, shown);
    Append(len > shown ? "\",\"cut\":true}" : "\"}");
    return;
  }
  Append("(");
  AppendNumber(len);
  Append(len == 1 ? " byte)" : " bytes)");
  if (len > 0) Append(" ");
  Hex(bytes, shown);
  if (len > shown) Append("...");
  Append("\n");
}

void Record::Hidden(const char *name, size_t len) {
  Key(name);
  if (format_ == Format::kJson) {
    Append("{\"len\":");
    AppendNumber(len);
    Append(",\"hidden\":true}");
    return;
  }
  Append("<");
  AppendNumber(len);
  Append(len == 1 ? " byte, hidden>\n" : " bytes, hidden>\n");
}

void Record::Capacity(const char *name, bool null_buffer, const ULONG *capacity) {
  Key(name);
  if (format_ == Format::kJson) {
    Append(null_buffer ? "{\"buffer\":null" : "{\"buffer\":\"given\"");
    Append(",\"capacity\":");
    if (capacity != nullptr) {
      AppendNumber(*capacity);
    } else {
      Append("null");
    }
    Append("}");
    return;
  }
  if (null_buffer) {
    Append("NULL (a size query)");
  } else {
    Append("a buffer of ");
    if (capacity != nullptr) {
      AppendNumber(*capacity);
      Append(" bytes");
    } else {
      Append("unknown size (its length pointer is NULL)");
    }
  }
  Append("\n");
}

void Record::Needed(const char *name, ULONG len, const char *why) {
  Key(name);
  if (format_ == Format::kJson) {
    Append("{\"len\":");
    AppendNumber(len);
    Append(",\"note\":");
    Quoted(why, std::strlen(why));
    Append("}");
    return;
  }
  AppendNumber(len);
  Append(" bytes (");
  Append(why);
  Append(")\n");
}

void Record::Names(const char *name, const std::vector<std::string> &names, size_t len) {
  Key(name);
  Append("[");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) Append(format_ == Format::kJson ? "," : ", ");
    Quoted(names[i].data(), names[i].size());
  }
  Append("]");
  if (format_ == Format::kText) {
    Append(" (");
    AppendNumber(len);
    Append(" bytes)\n");
  }
}

void Record::BeginStruct(const char *name, const char *type) {
  Key(name);
  if (format_ == Format::kJson) {
    Append("{");
    first_.push_back(true);
  } else {
    Append(type);
    Append("\n");
  }
  ++depth_;
}

void Record::EndStruct() {
  --depth_;
  if (format_ == Format::kJson) {
    Append("}");
    first_.pop_back();
  }
}

void Record::Quoted(const char *text, size_t len) {
  Append("\"");
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      buf_ += '\\';
      buf_ += static_cast<char>(c);
    } else if (Printable(c)) {
      buf_ += static_cast<char>(c);
    } else if (format_ == Format::kJson) {
      // Bytes outside ASCII as the code points of the same number, so any
      // name stays valid JSON and its bytes can be recovered.
      Append("\\u00");
      buf_ += kHexDigits[c >> 4];
      buf_ += kHexDigits[c & 15];
    } else {
      Append("\\x");
      buf_ += kHexDigits[c >> 4];
      buf_ += kHexDigits[c & 15];
    }
  }
  Append("\"");
}

void Record::Hex(const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    buf_ += kHexDigits[data[i] >> 4];
    buf_ += kHexDigits[data[i] & 15];
  }
}

void Record::AppendNumber(uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) buf_ += digits[--n];
}

void Record::AppendHexNumber(uint64_t value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (int pad = width - n; pad > 0; --pad) buf_ += '0';
  while (n > 0) buf_ += digits[--n];
}

}  // namespace skfspy
