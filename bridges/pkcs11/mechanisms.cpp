#include "mechanisms.h"

namespace vexaskf::pkcs11 {

namespace {
constexpr CK_FLAGS kHw = CKF_HW;
constexpr CK_ULONG kRsaMin = 1024, kRsaMax = 2048, kSm2Bits = 256;
}  // namespace

bool Mechanism::ForAlg(KeyAlg alg) const {
  switch (kind) {
    case MechanismKind::kRsaPkcs:
    case MechanismKind::kRsaHashPkcs:
    case MechanismKind::kRsaKeyPairGen:
      return alg == KeyAlg::kRsa;
    case MechanismKind::kSm2Digest:
    case MechanismKind::kSm3Sm2:
    case MechanismKind::kSm2KeyPairGen:
      return alg == KeyAlg::kSm2;
    case MechanismKind::kDigest:
      return false;
  }
  return false;
}

MechanismTable::MechanismTable(const Sm2Codes &codes) {
  const CK_FLAGS sign = kHw | CKF_SIGN | CKF_VERIFY;
  mechanisms_ = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN,
       MechanismKind::kRsaKeyPairGen,
       nullptr,
       {kRsaMin, kRsaMax, kHw | CKF_GENERATE_KEY_PAIR}},
      {CKM_RSA_PKCS, MechanismKind::kRsaPkcs, nullptr, {kRsaMin, kRsaMax, sign | CKF_DECRYPT}},
      {CKM_SHA1_RSA_PKCS, MechanismKind::kRsaHashPkcs, "SHA1", {kRsaMin, kRsaMax, sign}},
      {CKM_SHA256_RSA_PKCS, MechanismKind::kRsaHashPkcs, "SHA256", {kRsaMin, kRsaMax, sign}},
      {CKM_SHA384_RSA_PKCS, MechanismKind::kRsaHashPkcs, "SHA384", {kRsaMin, kRsaMax, sign}},
      {CKM_SHA512_RSA_PKCS, MechanismKind::kRsaHashPkcs, "SHA512", {kRsaMin, kRsaMax, sign}},
      {codes.key_pair_gen, MechanismKind::kSm2KeyPairGen, nullptr, {kSm2Bits, kSm2Bits, kHw | CKF_GENERATE_KEY_PAIR}},
      {codes.sign, MechanismKind::kSm2Digest, nullptr, {kSm2Bits, kSm2Bits, sign}},
      {codes.sm3_sm2, MechanismKind::kSm3Sm2, "SM3", {kSm2Bits, kSm2Bits, sign}},
      {CKM_SHA_1, MechanismKind::kDigest, "SHA1", {0, 0, CKF_DIGEST}},
      {CKM_SHA256, MechanismKind::kDigest, "SHA256", {0, 0, CKF_DIGEST}},
      {CKM_SHA384, MechanismKind::kDigest, "SHA384", {0, 0, CKF_DIGEST}},
      {CKM_SHA512, MechanismKind::kDigest, "SHA512", {0, 0, CKF_DIGEST}},
      {codes.sm3, MechanismKind::kDigest, "SM3", {0, 0, CKF_DIGEST}},
  };
}

const Mechanism *MechanismTable::Find(CK_MECHANISM_TYPE type) const {
  for (const Mechanism &m : mechanisms_) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

}  // namespace vexaskf::pkcs11
