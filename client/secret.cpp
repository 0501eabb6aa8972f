#include "secret.h"

#include <openssl/crypto.h>

namespace skfclient {

Secret::Secret(std::string &&text) {
  Assign(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  WipeString(text);
}

Secret::Secret(std::vector<uint8_t> &&raw) {
  Assign(raw.data(), raw.size());
  if (!raw.empty()) OPENSSL_cleanse(raw.data(), raw.size());
  raw.clear();
}

Secret::Secret(Secret &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.assign(1, 0); }

Secret &Secret::operator=(Secret &&other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.assign(1, 0);
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Assign(const uint8_t *data, size_t len) {
  bytes_.reserve(len + 1);  // one allocation, so no unwiped copy is left behind
  bytes_.assign(data, data + len);
  bytes_.push_back(0);
}

void Secret::Wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.assign(1, 0);
}

void WipeString(std::string &s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace skfclient
