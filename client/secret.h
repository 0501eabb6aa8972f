// Secrets (PINs, keys) in buffers that are wiped when they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skfclient {

// Bytes that are wiped when the object goes away. They are always followed
// by one NUL (not counted in size()), so a PIN serves directly as a text.
class Secret {
 public:
  Secret() : bytes_(1, 0) {}
  explicit Secret(std::string &&text);          // copies the text and wipes the source
  explicit Secret(std::vector<uint8_t> &&raw);  // copies the bytes and wipes the source
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  Secret(Secret &&other) noexcept;
  Secret &operator=(Secret &&other) noexcept;
  ~Secret();

  bool empty() const { return size() == 0; }
  size_t size() const { return bytes_.size() - 1; }
  const uint8_t *data() const { return bytes_.data(); }
  // A NUL-terminated text for the SKF functions, which take LPSTR.
  char *c_str() { return reinterpret_cast<char *>(bytes_.data()); }

 private:
  void Assign(const uint8_t *data, size_t len);
  void Wipe();
  std::vector<uint8_t> bytes_;
};

// Wipes a string in place (for option values after they were taken).
void WipeString(std::string &s);

}  // namespace skfclient
