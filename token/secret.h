// secret.h - byte strings that hold PINs and keys: wiped when they go away.
#ifndef LUMO_TOKEN_SECRET_H
#define LUMO_TOKEN_SECRET_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo::token {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t len) : bytes_(len, 0) {}
  SecretBytes(const uint8_t* data, size_t len) : bytes_(data, data + len) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      Wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::vector<uint8_t> bytes_;
};

// Wipes a fixed buffer of the caller when the scope ends.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { OPENSSL_cleanse(&buffer_, sizeof(buffer_)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& buffer_;
};

}  // namespace lumo::token

#endif  // LUMO_TOKEN_SECRET_H
