// SKF_GetDevInfo and SKF_SetLabel: the device information assembled from
// several token queries and fixed values, and renaming the token.
#include <openssl/crypto.h>
#include <skf.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "device/device_frame.h"
#include "device/device_number.h"
#include "device/discovery.h"
#include "frame/bytes.h"
#include "frame/token_limits.h"
#include "frame/call_frame.h"

namespace skf {
namespace {

constexpr size_t kLabelBuffer = 33;   // label and its NUL, as the token hands it out
constexpr size_t kSerialBuffer = 128;
constexpr size_t kProductSerialOffset = 8;  // the printable part of the product serial
constexpr size_t kProductSerialCopy = 24;   // bytes 8..31
constexpr size_t kMaxHexSerialBytes = sizeof(DEVINFO::SerialNumber) / 2;
constexpr uint16_t kCosVersion2Bits = 0x7100;
constexpr ULONG kMaxEccBufferSize = 2000;
constexpr size_t kLabelMax = 31;  // characters SKF_SetLabel accepts

constexpr ULONG kAlgSymCap = 0x00000713;   // SM1, SSF33 and SM4 in ECB, CBC and MAC
constexpr ULONG kAlgAsymCap = 0x00030700;  // RSA and the SM2 identifiers
constexpr ULONG kAlgHashCap = 0x00000007;  // SM3, SHA-1, SHA-256
constexpr ULONG kDevAuthAlgId = 0x00000401;  // SM4 in ECB mode

// The token capability query: two settings of the token, bytes 8..11 and
// 12..15 of a 16-byte answer with status word 0x9000.
constexpr uint8_t kCapabilityQuery[] = {0x80, 0xE2, 0x0D, 0x00, 0x00};
constexpr uint32_t kCapabilityAnswerLen = 16;
constexpr uint32_t kStatusWordOk = 0x9000;

// A text and its NUL into a fixed character field; the rest of the field is
// left as it was. A text that fills the field gets no NUL.
void PutText(char *field, size_t field_len, const char *text) {
  size_t n = std::min(std::strlen(text) + 1, field_len);
  std::memcpy(field, text, n);
}

// Resolves the locked device, which must still be in the token's device
// list under its exact name.
uint32_t ResolveAttached(DeviceFrame *frame) {
  std::string list;
  uint32_t count = 0;
  uint32_t status = FetchTokenDeviceList(&list, &count);
  if (status != 0) return Translate(status);
  if (uint32_t rc = frame->Resolve(); rc != SAR_OK) return rc;
  for (std::string_view listed : TokenDeviceNames(list.data(), list.size(), kTokenListBytes)) {
    if (listed == frame->name()) return SAR_OK;
  }
  return SAR_DEVICE_REMOVED;
}

uint32_t ReadLabel(uint32_t token_id, DEVINFO *info) {
  char label[kLabelBuffer] = {};
  uint32_t size = sizeof label;
  uint32_t status = TokenCall<&TokenApi::GetLabel>(token_id, label, &size);
  if (status != 0) return Translate(status);
  label[kLabelBuffer - 1] = '\0';  // never trust the token to terminate it
  // A 32-character label fills the field; its NUL would fall on SerialNumber,
  // which is cleared next.
  PutText(info->Label, sizeof info->Label, label);
  return SAR_OK;
}

// n bytes (at most 16) as upper-case hexadecimal, two characters per byte,
// without a NUL.
void WriteHex(char *out, const uint8_t *bytes, size_t n) {
  char text[2 * kMaxHexSerialBytes + 1];
  if (OPENSSL_buf2hexstr_ex(text, sizeof text, nullptr, bytes, n, '\0') == 1) std::memcpy(out, text, 2 * n);
}

// The product serial's printable part when the token has one, else the
// serial in upper-case hexadecimal. The field holds the hexadecimal form of
// 16 bytes; a longer serial is cut to its first 16 bytes.
uint32_t ReadSerialNumber(uint32_t token_id, DEVINFO *info) {
  std::memset(info->SerialNumber, 0, sizeof info->SerialNumber);
  uint8_t buf[kSerialBuffer] = {};
  uint32_t size = sizeof buf;
  if (TokenCall<&TokenApi::GetProductSerial>(token_id, buf, &size) == 0 && buf[kProductSerialOffset] != 0) {
    std::memcpy(info->SerialNumber, buf + kProductSerialOffset, kProductSerialCopy);
    return SAR_OK;
  }
  std::memset(buf, 0, sizeof buf);
  size = sizeof buf;
  uint32_t status = TokenCall<&TokenApi::GetSerial>(token_id, buf, &size);
  if (status != 0) return Translate(status);
  size_t n = std::min<size_t>({size, sizeof buf, kMaxHexSerialBytes});
  WriteHex(info->SerialNumber, buf, n);
  return SAR_OK;
}

// The two settings of the capability query, or 0 and 0 whenever the answer
// is not exactly a 16-byte answer with status word 0x9000.
void QueryCapabilities(uint32_t token_id, uint32_t *first, uint32_t *second) {
  *first = *second = 0;
  uint8_t answer[256] = {};
  uint32_t answer_len = sizeof answer;
  uint32_t sw = 0;
  uint32_t status = TokenCall<&TokenApi::Transmit>(token_id, kCapabilityQuery, uint32_t{sizeof kCapabilityQuery},
                                                   answer, &answer_len, &sw);
  if (status != 0 || answer_len != kCapabilityAnswerLen || sw != kStatusWordOk) return;
  ByteReader r(answer, answer_len);
  uint32_t a = 0, b = 0;
  if (r.Skip(8) && r.U32Be(&a) && r.U32Be(&b)) {
    *first = a;
    *second = b;
  }
}

VERSION HardwareVersion(uint32_t token_id) {
  VERSION v{1, 0};
  uint32_t cos = 0;
  if (TokenCall<&TokenApi::GetCOSVersion>(token_id, &cos) == 0 &&
      (static_cast<uint16_t>(cos) & kCosVersion2Bits) == kCosVersion2Bits) {
    v.major = 2;
  }
  uint32_t first, second;
  QueryCapabilities(token_id, &first, &second);
  if (first != 0) v.minor += 1;
  if (second != 0) v.minor += 2;
  return v;
}

uint32_t ReadSpaces(uint32_t token_id, DEVINFO *info) {
  uint32_t total = 0, free_space = 0;
  uint32_t status = TokenCall<&TokenApi::GetSCTotalSize>(token_id, &total);
  if (status != 0) return Translate(status);
  info->TotalSpace = total;
  status = TokenCall<&TokenApi::GetSCFreeSize>(token_id, &free_space);
  if (status != 0) return Translate(status);
  info->FreeSpace = free_space;
  return SAR_OK;
}

// Fills the fields in the order they are written; a failure leaves the
// fields written so far.
uint32_t FillDevInfo(uint32_t token_id, const std::string &device_name, DEVINFO *info) {
  info->Version = VERSION{1, 0};
  uint32_t rc = ReadLabel(token_id, info);
  if (rc != SAR_OK) return rc;
  const char *maker = device_name.rfind(kBusTokenPrefix, 0) == 0 ? "USBKey" : "LumoKey";
  PutText(info->Manufacturer, sizeof info->Manufacturer, maker);
  PutText(info->Issuer, sizeof info->Issuer, maker);
  rc = ReadSerialNumber(token_id, info);
  if (rc != SAR_OK) return rc;
  info->HWVersion = HardwareVersion(token_id);
  info->FirmwareVersion = VERSION{1, 0};
  info->AlgSymCap = kAlgSymCap;
  info->AlgAsymCap = kAlgAsymCap;
  info->AlgHashCap = kAlgHashCap;
  info->DevAuthAlgId = kDevAuthAlgId;
  rc = ReadSpaces(token_id, info);
  if (rc != SAR_OK) return rc;
  info->MaxECCBufferSize = kMaxEccBufferSize;
  info->MaxBufferSize = kMaxTokenInput;
  // Nothing is reserved: zeroed so that a caller never reads back stale
  // bytes of its own.
  std::memset(info->Reserved, 0, sizeof info->Reserved);
  return SAR_OK;
}

}  // namespace
}  // namespace skf

using namespace skf;

extern "C" {

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (hDev == nullptr || pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    if (uint32_t rc = ResolveAttached(&f); rc != SAR_OK) return rc;
    return FillDevInfo(f.token_id(), f.name(), pDevInfo);
  });
}

ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return ExportCall([&]() -> ULONG {
    DeviceFrame f;
    f.Lock(hDev);
    if (hDev == nullptr || szLabel == nullptr || szLabel[0] == '\0') return SAR_INVALIDPARAMERR;
    if (strnlen(szLabel, kLabelMax + 1) > kLabelMax) return SAR_INVALIDPARAMERR;
    if (uint32_t rc = f.Resolve(); rc != SAR_OK) return rc;
    return Translate(TokenCall<&TokenApi::SetLabel>(f.token_id(), szLabel));
  });
}

}  // extern "C"
