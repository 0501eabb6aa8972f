// The exports that parse blobs a caller hands in: SM2 and RSA with keys
// held by the caller, hash sessions with a signer identity, and the blob
// conversions beneath them. The first byte picks the call; blobs, data and
// lengths follow from the input, each in a heap block of the size its
// caller's contract gives it.
#include <skf.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/device_registry.h"
#include "frame/blobs.h"
#include "fuzz_input.h"
#include "sessions/hash.h"

namespace skf::fuzz {
namespace {

// A blob structure filled from the input; its bit length is mostly one the
// exports accept, so that the work behind the checks is reached.
template <typename Blob>
std::unique_ptr<Blob> BlobFrom(FuzzInput &in, std::initializer_list<ULONG> accepted) {
  auto blob = std::make_unique<Blob>();
  in.Fill(blob.get(), sizeof(Blob));
  uint8_t pick = in.U8();
  if (pick < accepted.size()) blob->BitLen = accepted.begin()[pick];
  return blob;
}
auto EccPublic(FuzzInput &in) { return BlobFrom<ECCPUBLICKEYBLOB>(in, {256}); }
auto EccPrivate(FuzzInput &in) { return BlobFrom<ECCPRIVATEKEYBLOB>(in, {256}); }
auto RsaPublic(FuzzInput &in) { return BlobFrom<RSAPUBLICKEYBLOB>(in, {1024, 2048}); }
auto RsaPrivate(FuzzInput &in) { return BlobFrom<RSAPRIVATEKEYBLOB>(in, {1024, 2048}); }

// Data of Size() bytes in a block of exactly that size (at least one byte
// allocated, so that the pointer is never null).
CallerBuffer Data(FuzzInput &in) {
  uint32_t n = in.Size() % kMaxCallerBuffer;
  CallerBuffer buf(n);
  in.Fill(buf.data(), n);
  return buf;
}

// An ECCCIPHERBLOB as a caller holds it: 164 bytes and CipherLen more.
CallerBuffer CipherBlobFrom(FuzzInput &in) {
  uint32_t cipher_len = in.Size() % kMaxCallerBuffer;
  CallerBuffer blob(static_cast<uint32_t>(kEccCipherBlobHeader) + cipher_len);
  in.Fill(blob.data(), blob.size());
  std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipher_len, sizeof cipher_len);
  return blob;
}

void ExtEccDecrypt(FuzzInput &in, DEVHANDLE dev) {
  auto key = EccPrivate(in);
  CallerBuffer cipher = CipherBlobFrom(in);
  auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(cipher.data());
  SizeQueryThenFetch(in, [&](BYTE *out, ULONG *len) { return SKF_ExtECCDecrypt(dev, key.get(), blob, out, len); });
}

void ExtEccVerify(FuzzInput &in, DEVHANDLE dev) {
  auto key = EccPublic(in);
  CallerBuffer data = Data(in);
  auto signature = std::make_unique<ECCSIGNATUREBLOB>();
  in.Fill(signature.get(), sizeof *signature);
  SKF_ExtECCVerify(dev, key.get(), data.data(), data.size(), signature.get());
}

void ExtEccEncrypt(FuzzInput &in, DEVHANDLE dev) {
  auto key = EccPublic(in);
  CallerBuffer plain = Data(in);
  CallerBuffer cipher(static_cast<uint32_t>(kEccCipherBlobHeader) + plain.size());
  auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(cipher.data());
  if (SKF_ExtECCEncrypt(dev, key.get(), plain.data(), plain.size(), blob) == SAR_OK) {
    SKF_FUZZ_CHECK(blob->CipherLen == plain.size());
  }
}

void ExtEccSign(FuzzInput &in, DEVHANDLE dev) {
  auto key = EccPrivate(in);
  CallerBuffer digest = Data(in);
  auto signature = std::make_unique<ECCSIGNATUREBLOB>();
  SKF_ExtECCSign(dev, key.get(), digest.data(), digest.size(), signature.get());
}

void RsaVerify(FuzzInput &in, DEVHANDLE dev) {
  auto key = RsaPublic(in);
  CallerBuffer data = Data(in);
  CallerBuffer signature = Data(in);
  SKF_RSAVerify(dev, key.get(), data.data(), data.size(), signature.data(), signature.size());
}

void ExtRsaPublic(FuzzInput &in, DEVHANDLE dev) {
  auto key = RsaPublic(in);
  CallerBuffer input = Data(in);
  SizeQueryThenFetch(in, [&](BYTE *out, ULONG *len) {
    return SKF_ExtRSAPubKeyOperation(dev, key.get(), input.data(), input.size(), out, len);
  });
}

void ExtRsaPrivate(FuzzInput &in, DEVHANDLE dev) {
  auto key = RsaPrivate(in);
  CallerBuffer input = Data(in);
  SizeQueryThenFetch(in, [&](BYTE *out, ULONG *len) {
    return SKF_ExtRSAPriKeyOperation(dev, key.get(), input.data(), input.size(), out, len);
  });
}

// A hash session, SM3 with a signer identity most of the time, then one
// digest of data from the input.
void DigestWithIdentity(FuzzInput &in, DEVHANDLE dev) {
  static constexpr ULONG kAlgorithms[] = {SGD_SM3, SGD_SM3, SGD_SHA1, SGD_SHA256};
  uint8_t pick = in.U8();
  ULONG alg = pick < 4 * std::size(kAlgorithms) ? kAlgorithms[pick % std::size(kAlgorithms)] : in.U32();
  auto key = EccPublic(in);
  CallerBuffer id = Data(in);
  HANDLE hash = nullptr;
  if (SKF_DigestInit(dev, alg, in.Bool() ? key.get() : nullptr, id.data(), id.size(), &hash) != SAR_OK) return;
  CallerBuffer data = Data(in);
  SizeQueryThenFetch(in, [&](BYTE *out, ULONG *len) { return SKF_Digest(hash, data.data(), data.size(), out, len); });
}

// The blob conversion both ways: whatever a blob of the readable length
// converts to converts back to the same ciphertext, hash and point.
void CipherBlobRoundTrip(FuzzInput &in) {
  uint32_t readable = in.Size() % kMaxCallerBuffer;
  CallerBuffer blob(readable);
  in.Fill(blob.data(), readable);
  std::vector<uint8_t> sm2;
  if (!EccCipherBlobToSm2(blob.data(), blob.size(), &sm2)) return;
  uint32_t cipher_len;
  std::memcpy(&cipher_len, blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof cipher_len);
  SKF_FUZZ_CHECK(sm2.size() == size_t{cipher_len} + kSm2CipherOverhead);
  CallerBuffer back(static_cast<uint32_t>(kEccCipherBlobHeader) + cipher_len);
  SKF_FUZZ_CHECK(Sm2ToEccCipherBlob(sm2.data(), sm2.size(), back.data(), back.size()));
  const auto *a = reinterpret_cast<const ECCCIPHERBLOB *>(blob.data());
  const auto *b = reinterpret_cast<const ECCCIPHERBLOB *>(back.data());
  SKF_FUZZ_CHECK(std::memcmp(a->XCoordinate + 32, b->XCoordinate + 32, 32) == 0);
  SKF_FUZZ_CHECK(std::memcmp(a->YCoordinate + 32, b->YCoordinate + 32, 32) == 0);
  SKF_FUZZ_CHECK(std::memcmp(a->HASH, b->HASH, 32) == 0);
  SKF_FUZZ_CHECK(std::memcmp(a->Cipher, b->Cipher, cipher_len) == 0);
}

// An SM2 string of any length into a blob of any capacity.
void Sm2StringToBlob(FuzzInput &in) {
  CallerBuffer sm2 = Data(in);
  CallerBuffer blob(in.Size() % kMaxCallerBuffer);
  if (Sm2ToEccCipherBlob(sm2.data(), sm2.size(), blob.data(), blob.size())) {
    SKF_FUZZ_CHECK(sm2.size() >= kSm2CipherOverhead);
    SKF_FUZZ_CHECK(blob.size() >= kEccCipherBlobHeader + (sm2.size() - kSm2CipherOverhead));
  }
}

using Call = void (*)(FuzzInput &, DEVHANDLE);
constexpr Call kCalls[] = {
    ExtEccDecrypt, ExtEccVerify, ExtEccEncrypt, ExtEccSign,         RsaVerify,
    ExtRsaPublic,  ExtRsaPrivate, DigestWithIdentity,
    [](FuzzInput &in, DEVHANDLE) { CipherBlobRoundTrip(in); },
    [](FuzzInput &in, DEVHANDLE) { Sm2StringToBlob(in); },
};

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf::fuzz;
  skf::DeviceRegistry().Clear();
  DEVHANDLE dev = nullptr;
  if (skf::DeviceAdd(7, "USBKEY  QRVL01", &dev) != SAR_OK) return 0;
  FuzzInput in(data, size);
  kCalls[in.U8() % std::size(kCalls)](in, dev);
  skf::HashRegistry().Clear();
  skf::DeviceRegistry().Clear();
  return 0;
}
