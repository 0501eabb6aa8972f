// The file, container and certificate exports as fuzz steps over an open
// application, shared by the harnesses that drive them (token_answers over
// scripted token answers, store_records over an in-memory token store).
// Names come from short lists most of the time, so that later calls meet
// what earlier calls made; every caller buffer has exactly the size the
// caller states.
#pragma once

#include <skf.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace skf::fuzz {

inline const std::vector<std::string> kFileNames = {"file", "f2", "data"};
inline const std::vector<std::string> kContainerNames = {"con", "c2", "keys"};

struct StoreCalls {
  FuzzInput &in;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  HANDLE agreement = nullptr;

  template <typename Call>
  void SizeQueryThenFetch(Call call) {
    fuzz::SizeQueryThenFetch(in, call);
  }
  ULONG Flag() { return in.U8() & 1; }

  void EnumFiles() {
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_EnumFiles(app, reinterpret_cast<LPSTR>(buf), len); });
  }
  void GetFileInfo() {
    CallerText name(in.Text(kFileNames));
    auto info = std::make_unique<FILEATTRIBUTE>();
    SKF_GetFileInfo(app, name.get(), info.get());
  }
  void ReadFile() {
    CallerText name(in.Text(kFileNames));
    ULONG offset = in.Size();
    CallerBuffer out(in.Size() % kMaxCallerBuffer);
    ULONG len = out.size();
    if (SKF_ReadFile(app, name.get(), offset, out.size(), out.data(), &len) == SAR_OK) {
      SKF_FUZZ_CHECK(len <= out.size());
    }
  }
  void WriteFile() {
    CallerText name(in.Text(kFileNames));
    ULONG offset = in.Size();
    std::vector<uint8_t> data = in.Bytes(in.Size());
    SKF_WriteFile(app, name.get(), offset, data.data(), static_cast<ULONG>(data.size()));
  }
  void CreateFile() {
    CallerText name(in.Text(kFileNames));
    ULONG size = in.Size(), read_rights = in.U32(), write_rights = in.U32();
    SKF_CreateFile(app, name.get(), size, read_rights, write_rights);
  }
  void DeleteFile() {
    CallerText name(in.Text(kFileNames));
    SKF_DeleteFile(app, name.get());
  }
  void EnumContainer() {
    SizeQueryThenFetch(
        [&](BYTE *buf, ULONG *len) { return SKF_EnumContainer(app, reinterpret_cast<LPSTR>(buf), len); });
  }
  void OpenContainer() {
    CallerText name(in.Text(kContainerNames));
    SKF_OpenContainer(app, name.get(), &con);
  }
  void CreateContainer() {
    CallerText name(in.Text(kContainerNames));
    SKF_CreateContainer(app, name.get(), &con);
  }
  void DeleteContainer() {
    CallerText name(in.Text(kContainerNames));
    SKF_DeleteContainer(app, name.get());
  }
  void CloseContainer() { SKF_CloseContainer(con); }
  void GetContainerType() {
    ULONG type = 0;
    SKF_GetContainerType(con, &type);
  }
  void ImportCertificate() {
    std::vector<uint8_t> cert = in.Bytes(in.Size());
    SKF_ImportCertificate(con, Flag(), cert.data(), static_cast<ULONG>(cert.size()));
  }
  void ExportCertificate() {
    BOOL sign = Flag();
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_ExportCertificate(con, sign, buf, len); });
  }
  void ExportPublicKey() {
    BOOL sign = Flag();
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_ExportPublicKey(con, sign, buf, len); });
  }
  void DeleteKeyPairOrCert() { SKF_DeleteKeyPairOrCert(con, Flag(), Flag()); }

  // The SM2 key-pair calls on the open container. Blobs are heap blocks of
  // their header and exactly CipherLen bytes of ciphertext; a CipherLen
  // beyond kMaxCipherLen is one near the 32-bit limit with no ciphertext
  // behind it, which must be refused before anything is read.
  static constexpr uint32_t kMaxCipherLen = 1024;
  uint32_t CipherLen() {
    uint32_t len = in.Size();
    return len <= kMaxCipherLen ? len : UINT32_MAX - (in.U8() % 160);
  }
  ULONG BitLen() { return in.U8() < 0xC0 ? 256 : in.U32(); }
  // An RSA bit length: 1024 or 2048 mostly, else any word.
  ULONG RsaBits() { return in.U8() < 0xC0 ? 1024 + 1024 * (in.U8() & 1) : in.U32(); }

  void GenECCKeyPair() {
    auto blob = std::make_unique<ECCPUBLICKEYBLOB>();
    SKF_GenECCKeyPair(con, in.U32(), blob.get());
  }
  // The variant that names the key pair (signing or encryption).
  void GenECCKeyPairEx() {
    BOOL sign = Flag();
    auto blob = std::make_unique<ECCPUBLICKEYBLOB>();
    SKF_GenECCKeyPairExVexa(con, sign, in.U32(), blob.get());
  }
  void ImportECCKeyPair() {
    constexpr size_t kHeader = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher);
    uint32_t cipher_len = CipherLen();
    CallerBuffer blob(kHeader + (cipher_len <= kMaxCipherLen ? cipher_len : 0));
    in.Fill(blob.data(), blob.size());
    auto *envelope = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data());
    envelope->ulSymmAlgID = in.U8() < 0xC0 ? kEnvelopeAlgorithms[in.U8() % std::size(kEnvelopeAlgorithms)] : in.U32();
    envelope->ulBits = BitLen();
    envelope->ECCCipherBlob.CipherLen = cipher_len;
    SKF_ImportECCKeyPair(con, envelope);
  }
  void ImportExtECCKeyPair() {
    BOOL sign = Flag();
    auto pub = std::make_unique<ECCPUBLICKEYBLOB>();
    auto pri = std::make_unique<ECCPRIVATEKEYBLOB>();
    in.Fill(pub.get(), sizeof *pub);
    in.Fill(pri.get(), sizeof *pri);
    pub->BitLen = BitLen();
    pri->BitLen = BitLen();
    if (in.U8() < 0x80) PutMatchingPair(pub.get(), pri.get());
    SKF_ImportExtECCKeyPair(con, sign, pub.get(), pri.get());
  }
  void ECCSignData() { SignData(false); }
  void ECCSignDataEx() { SignData(true); }
  void ECCDecrypt() {
    BOOL sign = Flag();
    uint32_t cipher_len = CipherLen();
    CallerBuffer blob(offsetof(ECCCIPHERBLOB, Cipher) + (cipher_len <= kMaxCipherLen ? cipher_len : 0));
    in.Fill(blob.data(), blob.size());
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    cipher->CipherLen = cipher_len;
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_ECCDecrypt(con, sign, cipher, buf, len); });
  }

  // Session-key transport and agreement on the open container. Wrapped
  // keys sit in heap blocks of exactly their stated length; the keys the
  // calls open are closed again at once, the agreement when a step says so.
  ULONG SessionAlgorithm() { return in.U8() < 0xE0 ? kEnvelopeAlgorithms[in.U8() % std::size(kEnvelopeAlgorithms)] : in.U32(); }
  void CloseKey(HANDLE key) {
    if (key != nullptr) SKF_CloseHandle(key);
  }
  void RSAExportSessionKey() {
    auto pub = std::make_unique<RSAPUBLICKEYBLOB>();
    in.Fill(pub.get(), sizeof *pub);
    pub->BitLen = RsaBits();
    CallerBuffer out(in.Size() % 512);
    ULONG len = out.size();
    HANDLE key = nullptr;
    SKF_RSAExportSessionKey(con, SessionAlgorithm(), pub.get(), in.Bool() ? out.data() : nullptr, &len, &key);
    CloseKey(key);
  }
  void ECCExportSessionKey() {
    auto pub = std::make_unique<ECCPUBLICKEYBLOB>();
    in.Fill(pub.get(), sizeof *pub);
    if (in.U8() < 0x80) {
      ECCPRIVATEKEYBLOB unused{};
      PutMatchingPair(pub.get(), &unused);
    }
    pub->BitLen = BitLen();
    CallerBuffer out(offsetof(ECCCIPHERBLOB, Cipher) + 32);  // room for the longest session key
    HANDLE key = nullptr;
    SKF_ECCExportSessionKey(con, SessionAlgorithm(), pub.get(), reinterpret_cast<ECCCIPHERBLOB *>(out.data()), &key);
    CloseKey(key);
  }
  void ImportSessionKey() {
    uint32_t cipher_len = CipherLen();
    CallerBuffer wrapped(in.U8() < 0x80 ? offsetof(ECCCIPHERBLOB, Cipher) + (cipher_len <= kMaxCipherLen ? cipher_len : 0)
                                        : in.Size() % 600);
    in.Fill(wrapped.data(), wrapped.size());
    if (wrapped.size() >= offsetof(ECCCIPHERBLOB, Cipher)) {
      std::memcpy(wrapped.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipher_len, sizeof cipher_len);
    }
    HANDLE key = nullptr;
    SKF_ImportSessionKey(con, SessionAlgorithm(), wrapped.data(), wrapped.size(), &key);
    CloseKey(key);
  }
  // An identity of 0 to 33 bytes in a block of exactly that size.
  CallerBuffer Identity() {
    CallerBuffer id(in.U8() % 34);
    in.Fill(id.data(), id.size());
    return id;
  }
  std::unique_ptr<ECCPUBLICKEYBLOB> PublicBlob() {
    auto blob = std::make_unique<ECCPUBLICKEYBLOB>();
    in.Fill(blob.get(), sizeof *blob);
    blob->BitLen = BitLen();
    return blob;
  }
  void GenerateAgreementData() {
    auto temp = std::make_unique<ECCPUBLICKEYBLOB>();
    CallerBuffer id = Identity();
    if (agreement != nullptr) SKF_CloseHandle(agreement);
    agreement = nullptr;
    SKF_GenerateAgreementDataWithECC(con, SessionAlgorithm(), temp.get(), id.data(), id.size(), &agreement);
  }
  void GenerateAgreementDataAndKey() {
    auto sponsor = PublicBlob(), sponsor_temp = PublicBlob();
    auto temp = std::make_unique<ECCPUBLICKEYBLOB>();
    CallerBuffer id = Identity(), sponsor_id = Identity();
    HANDLE key = nullptr;
    SKF_GenerateAgreementDataAndKeyWithECC(con, SessionAlgorithm(), sponsor.get(), sponsor_temp.get(), temp.get(),
                                           id.data(), id.size(), sponsor_id.data(), sponsor_id.size(), &key);
    CloseKey(key);
  }
  void GenerateKey() {
    auto responder = PublicBlob(), responder_temp = PublicBlob();
    CallerBuffer id = Identity();
    HANDLE key = nullptr;
    SKF_GenerateKeyWithECC(agreement, responder.get(), responder_temp.get(), id.data(), id.size(), &key);
    CloseKey(key);
  }
  void CloseAgreement() { SKF_CloseHandle(agreement); }

 private:
  // SKF_ECCSignData, or the variant that names the key pair.
  void SignData(bool named_pair) {
    BOOL sign = named_pair ? Flag() : TRUE;
    CallerBuffer data(in.Size() % kMaxCallerBuffer);
    in.Fill(data.data(), data.size());
    auto signature = std::make_unique<ECCSIGNATUREBLOB>();
    if (named_pair)
      SKF_ECCSignDataExVexa(con, sign, data.data(), data.size(), signature.get());
    else
      SKF_ECCSignData(con, data.data(), data.size(), signature.get());
  }

  // The shared SM2 vectors' key pair (right-aligned in the blobs' fields),
  // so that the import's self-test can pass and the key files get written.
  static void PutMatchingPair(ECCPUBLICKEYBLOB *pub, ECCPRIVATEKEYBLOB *pri) {
    static constexpr uint8_t kD[32] = {0x39, 0x45, 0x20, 0x8f, 0x7b, 0x21, 0x44, 0xb1, 0x3f, 0x36, 0xe3,
                                       0x8a, 0xc6, 0xd3, 0x9f, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                       0xb5, 0x1a, 0x42, 0xfb, 0x81, 0xef, 0x4d, 0xf7, 0xc5, 0xb8};
    static constexpr uint8_t kX[32] = {0x09, 0xf9, 0xdf, 0x31, 0x1e, 0x54, 0x21, 0xa1, 0x50, 0xdd, 0x7d,
                                       0x16, 0x1e, 0x4b, 0xc5, 0xc6, 0x72, 0x17, 0x9f, 0xad, 0x18, 0x33,
                                       0xfc, 0x07, 0x6b, 0xb0, 0x8f, 0xf3, 0x56, 0xf3, 0x50, 0x20};
    static constexpr uint8_t kY[32] = {0xcc, 0xea, 0x49, 0x0c, 0xe2, 0x67, 0x75, 0xa5, 0x2d, 0xc6, 0xea,
                                       0x71, 0x8c, 0xc1, 0xaa, 0x60, 0x0a, 0xed, 0x05, 0xfb, 0xf3, 0x5e,
                                       0x08, 0x4a, 0x66, 0x32, 0xf6, 0x07, 0x2d, 0xa9, 0xad, 0x13};
    std::memset(pub, 0, sizeof *pub);
    std::memset(pri, 0, sizeof *pri);
    pub->BitLen = pri->BitLen = 256;
    std::memcpy(pub->XCoordinate + 32, kX, 32);
    std::memcpy(pub->YCoordinate + 32, kY, 32);
    std::memcpy(pri->PrivateKey + 32, kD, 32);
  }
  // The symmetric algorithms an envelope may name (ECB and CBC of each).
  static constexpr ULONG kEnvelopeAlgorithms[] = {0x101, 0x102, 0x201, 0x202, 0x401, 0x402, 0x801, 0x802, 0x2001, 0x2002};
};

}  // namespace skf::fuzz
