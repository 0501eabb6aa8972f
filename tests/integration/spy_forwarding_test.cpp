// The spy in front of the module: every one of the 90 exports, called
// through the spy, gives what the same call gives the module directly. One
// script of calls runs twice over the software token, once on the module's
// table and once on the spy's, each side on a token of its own; the two
// runs must agree call by call on the result and, where the call is
// deterministic, on the output bytes. The spy's log must name every call.
#include <gtest/gtest.h>
#include <skf.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/skf_library.h"
#include "integration/rsa_openssl.h"
#include "integration/skf_fixture.h"
#include "integration/sm2_openssl.h"

namespace skf::itest {
namespace {

using Bytes = std::vector<uint8_t>;
using skfclient::SkfApi;

std::string SpyPath() { return std::string(SKF_LIB_DIR) + "/" + SKF_SPY_FILE; }
std::string ModulePath() { return std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE; }

// What one call gave: its result and the bytes it wrote.
struct Outcome {
  ULONG rv = 0xFFFFFFFF;
  Bytes out;
};
template <typename T>
Bytes BytesOf(const T &value) {
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  return Bytes(p, p + sizeof value);
}

// Inputs that both runs share, so that deterministic calls give one answer.
struct Shared {
  OpenSslKeyPair sm2 = NewKeyPair();
  Pkey rsa = NewRsaKey(1024);
  RSAPRIVATEKEYBLOB rsa_blob = PrivateBlobOf(rsa.get());
  BYTE digest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  BYTE sm4_key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
  BYTE plain[32] = "the spy forwards this plaintext";
  ECCCIPHERBLOB *sm2_cipher() { return reinterpret_cast<ECCCIPHERBLOB *>(cipher.data()); }
  Bytes cipher = OpenSslEncrypt(sm2.key.get(), Bytes(plain, plain + sizeof plain));
};

// One run's objects: what earlier calls made, for the later ones.
struct Side {
  Side(const SkfApi &table, std::string device, Shared &inputs)
      : api(table), number(std::move(device)), shared(inputs) {}
  const SkfApi &api;
  const std::string number;  // the device number of this run's token
  Shared &shared;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER sm2 = nullptr, peer = nullptr, rsa = nullptr;
  ECCPUBLICKEYBLOB sign_pub{}, enc_pub{}, peer_pub{}, temp_pub{}, peer_temp_pub{};
  RSAPUBLICKEYBLOB rsa_pub{};
  ECCSIGNATUREBLOB sig{};
  Bytes rsa_sig, sm2_blob;
  HANDLE key = nullptr, hash = nullptr, mac = nullptr, agreement = nullptr;
};

Bytes RsaEncryptPkcs1(EVP_PKEY *key, const Bytes &plain) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  Bytes out;
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
    out.resize(len);
    if (EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) != 1) len = 0;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

char *S(const char *s) { return const_cast<char *>(s); }
BYTE *B(const void *p) { return static_cast<BYTE *>(const_cast<void *>(p)); }

ULONG Authenticate(Side &s) {
  BYTE challenge[16] = {};
  ULONG rv = s.api.SKF_GenRandom(s.dev, challenge, 8);
  if (rv != SAR_OK) return rv;
  const Bytes key(reinterpret_cast<const uint8_t *>("1234567812345678"),
                  reinterpret_cast<const uint8_t *>("1234567812345678") + 16);
  Bytes auth = Sm4EcbEncrypt(key, challenge, sizeof challenge);
  return s.api.SKF_DevAuth(s.dev, auth.data(), 16);
}

BLOCKCIPHERPARAM CbcParam() {
  BLOCKCIPHERPARAM p{};
  p.IVLen = 16;
  for (int i = 0; i < 16; ++i) p.IV[i] = static_cast<BYTE>(i);
  return p;
}

// The bytes a call writes with a length pointer.
template <typename Fn>
Outcome Sized(Fn &&fn) {
  Bytes buf(2048);
  ULONG len = static_cast<ULONG>(buf.size());
  Outcome o{fn(buf.data(), &len), {}};
  if (o.rv == SAR_OK) o.out.assign(buf.begin(), buf.begin() + std::min<size_t>(len, buf.size()));
  return o;
}

struct Step {
  const char *function;
  bool same_bytes;  // false: the output is random or depends on a run's own keys
  std::function<Outcome(Side &)> run;
};

const std::vector<Step> &Script() {
  static const std::vector<Step> steps = {
      {"SKF_EnumDev", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_EnumDev(TRUE, reinterpret_cast<char *>(b), l); }); }},
      {"SKF_GetDevState", true, [](Side &s) {
         ULONG state = 9;
         return Outcome{s.api.SKF_GetDevState(S(s.number.c_str()), &state), BytesOf(state)}; }},
      {"SKF_ConnectDev", true, [](Side &s) { return Outcome{s.api.SKF_ConnectDev(S(s.number.c_str()), &s.dev), {}}; }},
      {"SKF_SetLabel", true, [](Side &s) { return Outcome{s.api.SKF_SetLabel(s.dev, S("spy forwarding")), {}}; }},
      {"SKF_GetDevInfo", true, [](Side &s) {
         DEVINFO info{};
         ULONG rv = s.api.SKF_GetDevInfo(s.dev, &info);
         std::memset(info.SerialNumber, 0, sizeof info.SerialNumber);  // each token has its own
         return Outcome{rv, BytesOf(info)}; }},
      {"SKF_LockDev", true, [](Side &s) { return Outcome{s.api.SKF_LockDev(s.dev, 1000), {}}; }},
      {"SKF_UnlockDev", true, [](Side &s) { return Outcome{s.api.SKF_UnlockDev(s.dev), {}}; }},
      {"SKF_Transmit", true, [](Side &s) {
         BYTE query[] = {0x80, 0xE2, 0x0D, 0x00, 0x00};
         return Sized([&](BYTE *b, ULONG *l) { return s.api.SKF_Transmit(s.dev, query, sizeof query, b, l); }); }},
      {"SKF_GenRandom", false, [](Side &s) {
         BYTE r[16];
         return Outcome{s.api.SKF_GenRandom(s.dev, r, sizeof r), {}}; }},
      {"SKF_DevAuth", true, [](Side &s) { return Outcome{Authenticate(s), {}}; }},
      {"SKF_ChangeDevAuthKey", true, [](Side &s) {
         return Outcome{s.api.SKF_ChangeDevAuthKey(s.dev, B("1234567812345678"), 16), {}}; }},
      {"SKF_CreateApplication", true, [](Side &s) {
         return Outcome{s.api.SKF_CreateApplication(s.dev, S("SPY"), S("admin-0001"), 8, S("user-0001"), 8,
                                                    SECURE_USER_ACCOUNT, &s.app), {}}; }},
      {"SKF_EnumApplication", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_EnumApplication(s.dev, reinterpret_cast<char *>(b), l); }); }},
      {"SKF_CloseApplication", true, [](Side &s) { return Outcome{s.api.SKF_CloseApplication(s.app), {}}; }},
      {"SKF_OpenApplication", true, [](Side &s) { return Outcome{s.api.SKF_OpenApplication(s.dev, S("SPY"), &s.app), {}}; }},
      {"SKF_GetPINInfo", true, [](Side &s) {
         ULONG counts[2] = {};
         BOOL is_default = 7;
         ULONG rv = s.api.SKF_GetPINInfo(s.app, USER_TYPE, &counts[0], &counts[1], &is_default);
         Bytes out = BytesOf(counts);
         out.push_back(static_cast<uint8_t>(is_default));
         return Outcome{rv, out}; }},
      {"SKF_VerifyPIN", true, [](Side &s) {
         ULONG retry = 0;
         ULONG wrong = s.api.SKF_VerifyPIN(s.app, USER_TYPE, S("wrong-pin"), &retry);
         Bytes out = BytesOf(retry);
         ULONG rv = s.api.SKF_VerifyPIN(s.app, USER_TYPE, S("user-0001"), &retry);
         out.push_back(static_cast<uint8_t>(wrong == SAR_PIN_INCORRECT));
         return Outcome{rv, out}; }},
      {"SKF_ChangePIN", true, [](Side &s) {
         ULONG retry = 0;
         return Outcome{s.api.SKF_ChangePIN(s.app, USER_TYPE, S("user-0001"), S("user-0002"), &retry), BytesOf(retry)}; }},
      {"SKF_UnblockPIN", true, [](Side &s) {
         ULONG retry = 0;
         return Outcome{s.api.SKF_UnblockPIN(s.app, S("admin-0001"), S("user-0003"), &retry), BytesOf(retry)}; }},
      {"SKF_GetSecureState", true, [](Side &s) {
         ULONG retry = 0, state = 0;
         s.api.SKF_VerifyPIN(s.app, USER_TYPE, S("user-0003"), &retry);
         return Outcome{s.api.SKF_GetSecureState(s.app, &state), BytesOf(state)}; }},
      {"SKF_CreateFile", true, [](Side &s) {
         return Outcome{s.api.SKF_CreateFile(s.app, S("f"), 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), {}}; }},
      {"SKF_WriteFile", true, [](Side &s) { return Outcome{s.api.SKF_WriteFile(s.app, S("f"), 4, B("file data"), 9), {}}; }},
      {"SKF_ReadFile", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_ReadFile(s.app, S("f"), 0, 32, b, l); }); }},
      {"SKF_GetFileInfo", true, [](Side &s) {
         FILEATTRIBUTE info{};
         return Outcome{s.api.SKF_GetFileInfo(s.app, S("f"), &info), BytesOf(info)}; }},
      {"SKF_EnumFiles", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_EnumFiles(s.app, reinterpret_cast<char *>(b), l); }); }},
      {"SKF_DeleteFile", true, [](Side &s) { return Outcome{s.api.SKF_DeleteFile(s.app, S("f")), {}}; }},
      {"SKF_CreateContainer", true, [](Side &s) {
         ULONG rv = s.api.SKF_CreateContainer(s.app, S("rsa"), &s.rsa);
         if (rv == SAR_OK) rv = s.api.SKF_CreateContainer(s.app, S("peer"), &s.peer);
         return Outcome{rv == SAR_OK ? s.api.SKF_CreateContainer(s.app, S("sm2"), &s.sm2) : rv, {}}; }},
      {"SKF_EnumContainer", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_EnumContainer(s.app, reinterpret_cast<char *>(b), l); }); }},
      {"SKF_CloseContainer", true, [](Side &s) { return Outcome{s.api.SKF_CloseContainer(s.sm2), {}}; }},
      {"SKF_OpenContainer", true, [](Side &s) { return Outcome{s.api.SKF_OpenContainer(s.app, S("sm2"), &s.sm2), {}}; }},
      {"SKF_GenECCKeyPair", false, [](Side &s) {
         ULONG rv = s.api.SKF_GenECCKeyPair(s.peer, SGD_SM2_1, &s.peer_pub);
         return Outcome{rv == SAR_OK ? s.api.SKF_GenECCKeyPair(s.sm2, SGD_SM2_1, &s.sign_pub) : rv, {}}; }},
      {"SKF_GetContainerType", true, [](Side &s) {
         ULONG type = 0;
         return Outcome{s.api.SKF_GetContainerType(s.sm2, &type), BytesOf(type)}; }},
      {"SKF_ImportExtECCKeyPair", true, [](Side &s) {
         return Outcome{s.api.SKF_ImportExtECCKeyPair(s.sm2, FALSE, &s.shared.sm2.pub, &s.shared.sm2.pri), {}}; }},
      {"SKF_GenECCKeyPairExVexa", false, [](Side &s) {
         return Outcome{s.api.SKF_GenECCKeyPairExVexa(s.peer, FALSE, SGD_SM2_1, &s.enc_pub), {}}; }},
      {"SKF_ExportPublicKey", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_ExportPublicKey(s.sm2, FALSE, b, l); }); }},
      {"SKF_ECCSignData", false, [](Side &s) {
         return Outcome{s.api.SKF_ECCSignData(s.sm2, s.shared.digest, 32, &s.sig), {}}; }},
      {"SKF_ECCVerify", true, [](Side &s) {
         return Outcome{s.api.SKF_ECCVerify(s.dev, &s.sign_pub, s.shared.digest, 32, &s.sig), {}}; }},
      {"SKF_ECCSignDataExVexa", false, [](Side &s) {
         return Outcome{s.api.SKF_ECCSignDataExVexa(s.sm2, TRUE, s.shared.digest, 32, &s.sig), {}}; }},
      {"SKF_ExtECCSign", false, [](Side &s) {
         return Outcome{s.api.SKF_ExtECCSign(s.dev, &s.shared.sm2.pri, s.shared.digest, 32, &s.sig), {}}; }},
      {"SKF_ExtECCVerify", true, [](Side &s) {
         return Outcome{s.api.SKF_ExtECCVerify(s.dev, &s.shared.sm2.pub, s.shared.digest, 32, &s.sig), {}}; }},
      {"SKF_ExtECCEncrypt", false, [](Side &s) {
         s.sm2_blob.assign(sizeof(ECCCIPHERBLOB) + 64, 0);
         auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(s.sm2_blob.data());
         return Outcome{s.api.SKF_ExtECCEncrypt(s.dev, &s.shared.sm2.pub, s.shared.plain, 32, blob), {}}; }},
      {"SKF_ExtECCDecrypt", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_ExtECCDecrypt(s.dev, &s.shared.sm2.pri, reinterpret_cast<ECCCIPHERBLOB *>(s.sm2_blob.data()),
                                        b, l); }); }},
      {"SKF_ECCDecrypt", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_ECCDecrypt(s.sm2, FALSE, s.shared.sm2_cipher(), b, l); }); }},
      {"SKF_ECCDecryptExVexa", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_ECCDecryptExVexa(s.sm2, FALSE, s.shared.sm2_cipher(), b, l); }); }},
      {"SKF_ImportECCKeyPair", true, [](Side &s) {
         // An envelope for a container with no key pairs yet: refused alike.
         Bytes bytes(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
         auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(bytes.data());
         env->Version = 1;
         env->ulSymmAlgID = SGD_SM4_ECB;
         env->ulBits = 256;
         env->PubKey = s.shared.sm2.pub;
         std::memcpy(&env->ECCCipherBlob, s.shared.cipher.data(), std::min<size_t>(s.shared.cipher.size(), 164 + 16));
         env->ECCCipherBlob.CipherLen = 16;
         return Outcome{s.api.SKF_ImportECCKeyPair(s.rsa, env), {}}; }},
      {"SKF_ImportCertificate", true, [](Side &s) {
         BYTE cert[] = {0x30, 0x03, 0x02, 0x01, 0x01};
         return Outcome{s.api.SKF_ImportCertificate(s.sm2, TRUE, cert, sizeof cert), {}}; }},
      {"SKF_ExportCertificate", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_ExportCertificate(s.sm2, TRUE, b, l); }); }},
      {"SKF_DeleteKeyPairOrCert", true, [](Side &s) { return Outcome{s.api.SKF_DeleteKeyPairOrCert(s.sm2, TRUE, FALSE), {}}; }},
      {"SKF_GenRSAKeyPair", false, [](Side &s) { return Outcome{s.api.SKF_GenRSAKeyPair(s.rsa, 1024, &s.rsa_pub), {}}; }},
      {"SKF_GenRSAKeyPairExVexa", false, [](Side &s) {
         return Outcome{s.api.SKF_GenRSAKeyPairExVexa(s.rsa, TRUE, 1024, &s.rsa_pub), {}}; }},
      {"SKF_RSASignData", false, [](Side &s) {
         Outcome o = Sized([&](BYTE *b, ULONG *l) { return s.api.SKF_RSASignData(s.rsa, s.shared.digest, 32, b, l); });
         s.rsa_sig = o.out;
         return o; }},
      {"SKF_RSAVerify", true, [](Side &s) {
         return Outcome{s.api.SKF_RSAVerify(s.dev, &s.rsa_pub, s.shared.digest, 32, s.rsa_sig.data(),
                                            static_cast<ULONG>(s.rsa_sig.size())), {}}; }},
      {"SKF_RSASignDataExVexa", false, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_RSASignDataExVexa(s.rsa, TRUE, s.shared.digest, 32, b, l); }); }},
      {"SKF_ImportExtRSAKeyPair", true, [](Side &s) {
         return Outcome{s.api.SKF_ImportExtRSAKeyPair(s.rsa, FALSE, &s.shared.rsa_blob), {}}; }},
      {"SKF_ExtRSAPubKeyOperation", true, [](Side &s) {
         RSAPUBLICKEYBLOB pub{};
         std::memcpy(&pub, &s.shared.rsa_blob, sizeof pub);
         BYTE input[128] = {0, 2};
         std::memset(input + 2, 0x55, 100);
         std::memcpy(input + 103, s.shared.digest, 25);
         return Sized([&](BYTE *b, ULONG *l) {
           return s.api.SKF_ExtRSAPubKeyOperation(s.dev, &pub, input, sizeof input, b, l); }); }},
      {"SKF_ExtRSAPriKeyOperation", true, [](Side &s) {
         BYTE input[128] = {0, 1};
         std::memcpy(input + 96, s.shared.digest, 32);
         return Sized([&](BYTE *b, ULONG *l) {
           return s.api.SKF_ExtRSAPriKeyOperation(s.dev, &s.shared.rsa_blob, input, sizeof input, b, l); }); }},
      {"SKF_RSADecrypt", true, [](Side &s) {
         Bytes wrapped = RsaEncryptPkcs1(s.shared.rsa.get(), Bytes(s.shared.plain, s.shared.plain + 16));
         return Sized([&](BYTE *b, ULONG *l) {
           return s.api.SKF_RSADecrypt(s.rsa, FALSE, wrapped.data(), static_cast<ULONG>(wrapped.size()), b, l); }); }},
      {"SKF_RSADecryptExVexa", true, [](Side &s) {
         Bytes wrapped = RsaEncryptPkcs1(s.shared.rsa.get(), Bytes(s.shared.plain, s.shared.plain + 16));
         return Sized([&](BYTE *b, ULONG *l) {
           return s.api.SKF_RSADecryptExVexa(s.rsa, FALSE, wrapped.data(), static_cast<ULONG>(wrapped.size()), b, l); }); }},
      {"SKF_ImportRSAKeyPair", true, [](Side &s) {
         BYTE wrapped[128] = {1}, data[64] = {2};  // opens under no key: refused alike
         return Outcome{s.api.SKF_ImportRSAKeyPair(s.rsa, SGD_SM4_ECB, wrapped, sizeof wrapped, data, sizeof data), {}}; }},
      {"SKF_GenExtRSAKey", false, [](Side &s) {
         RSAPRIVATEKEYBLOB blob{};
         return Outcome{s.api.SKF_GenExtRSAKey(s.dev, 1024, &blob), {}}; }},
      {"SKF_RSAExportSessionKey", false, [](Side &s) {
         HANDLE key = nullptr;
         RSAPUBLICKEYBLOB pub{};
         std::memcpy(&pub, &s.shared.rsa_blob, sizeof pub);
         Outcome o = Sized([&](BYTE *b, ULONG *l) {
           return s.api.SKF_RSAExportSessionKey(s.rsa, SGD_SM4_ECB, &pub, b, l, &key); });
         s.api.SKF_CloseHandle(key);
         return o; }},
      {"SKF_ECCExportSessionKey", false, [](Side &s) {
         HANDLE key = nullptr;
         Bytes blob(sizeof(ECCCIPHERBLOB) + 32);
         Outcome o{s.api.SKF_ECCExportSessionKey(s.sm2, SGD_SM4_ECB, &s.shared.sm2.pub,
                                                 reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), &key), {}};
         s.api.SKF_CloseHandle(key);
         return o; }},
      {"SKF_ImportSessionKey", true, [](Side &s) {
         Bytes wrapped = OpenSslEncrypt(s.shared.sm2.key.get(), Bytes(s.shared.sm4_key, s.shared.sm4_key + 16));
         return Outcome{s.api.SKF_ImportSessionKey(s.sm2, SGD_SM4_ECB, wrapped.data(),
                                                   static_cast<ULONG>(wrapped.size()), &s.key), {}}; }},
      {"SKF_CloseHandle", true, [](Side &s) { return Outcome{s.api.SKF_CloseHandle(s.key), {}}; }},
      {"SKF_GenerateAgreementDataWithECC", false, [](Side &s) {
         return Outcome{s.api.SKF_GenerateAgreementDataWithECC(s.sm2, SGD_SM4_ECB, &s.temp_pub, B("alice"), 5,
                                                               &s.agreement), {}}; }},
      {"SKF_GenerateAgreementDataAndKeyWithECC", false, [](Side &s) {
         HANDLE key = nullptr;
         ULONG rv = s.api.SKF_GenerateAgreementDataAndKeyWithECC(s.peer, SGD_SM4_ECB, &s.shared.sm2.pub, &s.temp_pub,
                                                                 &s.peer_temp_pub, B("bob"), 3, B("alice"), 5, &key);
         s.api.SKF_CloseHandle(key);
         return Outcome{rv, {}}; }},
      {"SKF_GenerateKeyWithECC", false, [](Side &s) {
         HANDLE key = nullptr;
         ULONG rv = s.api.SKF_GenerateKeyWithECC(s.agreement, &s.enc_pub, &s.peer_temp_pub, B("bob"), 3, &key);
         s.api.SKF_CloseHandle(key);
         return Outcome{rv, {}}; }},
      {"SKF_SetSymmKey", true, [](Side &s) { return Outcome{s.api.SKF_SetSymmKey(s.dev, s.shared.sm4_key, SGD_SM4_CBC, &s.key), {}}; }},
      {"SKF_EncryptInit", true, [](Side &s) { return Outcome{s.api.SKF_EncryptInit(s.key, CbcParam()), {}}; }},
      {"SKF_Encrypt", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_Encrypt(s.key, s.shared.plain, 32, b, l); }); }},
      {"SKF_EncryptUpdate", true, [](Side &s) {
         s.api.SKF_EncryptInit(s.key, CbcParam());
         return Sized([&](BYTE *b, ULONG *l) { return s.api.SKF_EncryptUpdate(s.key, s.shared.plain, 32, b, l); }); }},
      {"SKF_EncryptFinal", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_EncryptFinal(s.key, b, l); }); }},
      {"SKF_DecryptInit", true, [](Side &s) { return Outcome{s.api.SKF_DecryptInit(s.key, CbcParam()), {}}; }},
      {"SKF_Decrypt", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_Decrypt(s.key, s.shared.plain, 32, b, l); }); }},
      {"SKF_DecryptUpdate", true, [](Side &s) {
         s.api.SKF_DecryptInit(s.key, CbcParam());
         return Sized([&](BYTE *b, ULONG *l) { return s.api.SKF_DecryptUpdate(s.key, s.shared.plain, 32, b, l); }); }},
      {"SKF_DecryptFinal", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_DecryptFinal(s.key, b, l); }); }},
      {"SKF_MacInit", true, [](Side &s) {
         BLOCKCIPHERPARAM p = CbcParam();
         return Outcome{s.api.SKF_MacInit(s.key, &p, &s.mac), {}}; }},
      {"SKF_Mac", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_Mac(s.mac, s.shared.plain, 32, b, l); }); }},
      {"SKF_MacUpdate", true, [](Side &s) {
         BLOCKCIPHERPARAM p = CbcParam();
         s.api.SKF_MacInit(s.key, &p, &s.mac);
         return Outcome{s.api.SKF_MacUpdate(s.mac, s.shared.plain, 16), {}}; }},
      {"SKF_MacFinal", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_MacFinal(s.mac, b, l); }); }},
      {"SKF_DigestInit", true, [](Side &s) {
         return Outcome{s.api.SKF_DigestInit(s.dev, SGD_SM3, &s.shared.sm2.pub, B("1234567812345678"), 16, &s.hash), {}}; }},
      {"SKF_Digest", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_Digest(s.hash, s.shared.plain, 32, b, l); }); }},
      {"SKF_DigestUpdate", true, [](Side &s) {
         s.api.SKF_DigestInit(s.dev, SGD_SM3, nullptr, nullptr, 0, &s.hash);
         return Outcome{s.api.SKF_DigestUpdate(s.hash, s.shared.plain, 32), {}}; }},
      {"SKF_DigestFinal", true, [](Side &s) { return Sized([&](BYTE *b, ULONG *l) {
         return s.api.SKF_DigestFinal(s.hash, b, l); }); }},
      {"SKF_WaitForDevEvent", true, [](Side &s) {
         auto waiter = std::async(std::launch::async, [&s] {
           char name[64] = {};
           ULONG len = sizeof name, event = 9;
           ULONG rv = s.api.SKF_WaitForDevEvent(name, &len, &event);
           return Outcome{rv, BytesOf(event)};
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(700));
         s.api.SKF_CancelWaitForDevEvent();
         return waiter.get(); }},
      {"SKF_CancelWaitForDevEvent", true, [](Side &s) { return Outcome{s.api.SKF_CancelWaitForDevEvent(), {}}; }},
      {"SKF_ClearSecureState", true, [](Side &s) { return Outcome{s.api.SKF_ClearSecureState(s.app), {}}; }},
      {"SKF_DeleteContainer", true, [](Side &s) {
         ULONG retry = 0;
         s.api.SKF_VerifyPIN(s.app, USER_TYPE, S("user-0003"), &retry);
         return Outcome{s.api.SKF_DeleteContainer(s.app, S("peer")), {}}; }},
      {"SKF_DeleteApplication", true, [](Side &s) {
         s.api.SKF_CloseApplication(s.app);
         Authenticate(s);
         return Outcome{s.api.SKF_DeleteApplication(s.dev, S("SPY")), {}}; }},
      {"SKF_DisConnectDev", true, [](Side &s) { return Outcome{s.api.SKF_DisConnectDev(s.dev), {}}; }},
  };
  return steps;
}

class SpyForwarding : public SoftTokenTest {
 protected:
  void SetUp() override {
    SoftTokenTest::SetUp();
    log_ = TokenHome() + "/spy-forwarding.log";
    std::remove(log_.c_str());
    // Read by the spy on its first call in this process.
    setenv("SKF_SPY_LIBRARY", ModulePath().c_str(), 1);
    setenv("SKF_SPY_OUTPUT", log_.c_str(), 1);
  }
  std::string log_;
};

TEST_F(SpyForwarding, EveryExportGivesWhatTheModuleGives) {
  std::string why;
  auto direct = skfclient::SkfLibrary::Load(ModulePath(), &why);
  ASSERT_NE(direct, nullptr) << why;
  auto spy = skfclient::SkfLibrary::Load(SpyPath(), &why);
  ASSERT_NE(spy, nullptr) << why;
  ASSERT_EQ(spy->BoundCount(), 90);
  ASSERT_NE(spy->api().SKF_EnumDev, direct->api().SKF_EnumDev);

  InitToken("USBKEY  QRVL61");
  InitToken("USBKEY  QRVL62");
  Shared shared;
  Side a{direct->api(), "829", shared};
  Side b{spy->api(), "830", shared};

  std::set<std::string> covered;
  size_t succeeded = 0;
  for (const Step &step : Script()) {
    SCOPED_TRACE(step.function);
    covered.insert(step.function);
    const Outcome by_module = step.run(a);
    const Outcome by_spy = step.run(b);
    EXPECT_EQ(by_spy.rv, by_module.rv);
    if (step.same_bytes) {
      EXPECT_EQ(by_spy.out, by_module.out);
    }
    succeeded += by_spy.rv == SAR_OK ? 1 : 0;
  }
  // The script is more than refusals: most of its calls do their work.
  EXPECT_GT(succeeded, Script().size() * 3 / 4);

  std::set<std::string> all;
#define SKF_SPY_TEST_NAME(name) all.insert(#name);
  SKF_CLIENT_FUNCTIONS(SKF_SPY_TEST_NAME)
#undef SKF_SPY_TEST_NAME
  EXPECT_EQ(covered, all) << "the script calls every export";

  // Every export the spy forwarded has its record, with its result.
  const Bytes raw = ReadAll(log_);
  const std::string text(raw.begin(), raw.end());
  for (const std::string &name : all) {
    EXPECT_NE(text.find(" " + name + "\n"), std::string::npos) << name << " has no record";
  }
  EXPECT_NE(text.find("szPIN = <9 bytes, hidden>"), std::string::npos);
  EXPECT_EQ(text.find("user-0001"), std::string::npos) << "a PIN is in the log";
}

}  // namespace
}  // namespace skf::itest
