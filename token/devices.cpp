// devices.cpp - device entry points: listing, connection, device information
// and random challenges.
#include <cstring>

#include "answer.h"
#include "crypto.h"
#include "entry_points.h"
#include "session.h"

namespace lumo::token::impl {
namespace {

// Runs a read-only query of the token's row and hands one value out.
template <class Fn>
TKSTATUS ReadInfo(uint32_t dev, Fn&& fn) {
  return WithDevice(dev, Access::kRead, [&](Device& d) { return fn(d); });
}

TKSTATUS AnswerU32(uint32_t dev, uint32_t* out, uint32_t (*value)(Device&)) {
  if (!out) return TK_INVALID_PARAM;
  return ReadInfo(dev, [&](Device& d) {
    *out = value(d);
    return TK_OK;
  });
}

}  // namespace

TKSTATUS ListDevs(char* list, uint32_t* size, uint32_t* count) {
  if (!size || !count) return TK_INVALID_PARAM;
  std::vector<uint8_t> names;
  std::vector<std::string> plugged = PluggedTokens();
  for (const std::string& name : plugged) {
    names.insert(names.end(), name.begin(), name.end());
    names.push_back(0);
  }
  names.push_back(0);  // the empty name that ends the list
  *count = static_cast<uint32_t>(plugged.size());
  return AnswerBytes(names, list, size);
}

TKSTATUS ConnectDev(const char* name, uint32_t* dev) {
  if (!name || !dev) return TK_INVALID_PARAM;
  std::optional<std::string> text = CallerText(name, kMaxNameLen);
  if (!text || text->empty()) return TK_DEVICE_REMOVED;
  return ConnectToken(*text, dev);
}

TKSTATUS DisconnectDev(uint32_t dev) { return DisconnectToken(dev); }

TKSTATUS GetLabel(uint32_t dev, char* label, uint32_t* size) {
  return ReadInfo(dev, [&](Device& d) { return AnswerBytes(d.info.label.c_str(), d.info.label.size() + 1, label, size); });
}

TKSTATUS SetLabel(uint32_t dev, const char* label) {
  std::optional<std::string> text = CallerText(label, kMaxLabelLen);
  if (!text) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    d.store.SetLabel(*text);
    return TK_OK;
  });
}

TKSTATUS GetSerial(uint32_t dev, uint8_t* buf, uint32_t* size) {
  return ReadInfo(dev, [&](Device& d) { return AnswerBytes(d.info.serial, buf, size); });
}

// 32 bytes: bytes 8 to 31 carry the product serial, or byte 8 is 0 when the
// token has none.
TKSTATUS GetProductSerial(uint32_t dev, uint8_t* buf, uint32_t* size) {
  return ReadInfo(dev, [&](Device& d) {
    std::vector<uint8_t> answer(8, 0);
    PutPadded(answer, d.info.product_serial, kProductSerialLen);
    return AnswerBytes(answer, buf, size);
  });
}

// The customer serial of this token is its serial number.
TKSTATUS GetCustomSN(uint32_t dev, uint8_t* buf, uint32_t* size) { return GetSerial(dev, buf, size); }

TKSTATUS GetCOSVersion(uint32_t dev, uint32_t* version) {
  return AnswerU32(dev, version, [](Device& d) -> uint32_t { return d.info.cos_version; });
}

TKSTATUS GetSCTotalSize(uint32_t dev, uint32_t* size) {
  return AnswerU32(dev, size, [](Device& d) { return d.info.capacity; });
}

TKSTATUS GetSCFreeSize(uint32_t dev, uint32_t* size) {
  return AnswerU32(dev, size, [](Device& d) {
    uint32_t used = d.store.UsedBytes();
    return used < d.info.capacity ? d.info.capacity - used : 0;
  });
}

// Random bytes; an answer of at most 16 bytes is also the connection's
// challenge for the next device authentication or PIN proof.
TKSTATUS GenRandom(uint32_t dev, uint8_t* buf, uint32_t len) {
  if (!buf && len) return TK_INVALID_PARAM;
  return ReadInfo(dev, [&](Device& d) {
    FillRandom(buf, len);
    d.conn.challenge.clear();
    if (len <= kMaxChallengeLen) d.conn.challenge.assign(buf, buf + len);
    return TK_OK;
  });
}

}  // namespace lumo::token::impl
