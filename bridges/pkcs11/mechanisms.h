// The mechanisms the module offers, as data: what each one does with the
// token's keys and what C_GetMechanismInfo says of it.
#pragma once

#include <vector>

#include "config.h"

namespace vexaskf::pkcs11 {

enum class MechanismKind {
  kRsaPkcs,      // PKCS #1 v1.5 of the caller's bytes (a DigestInfo when signing)
  kRsaHashPkcs,  // hash on the host, then the DigestInfo is signed
  kSm2Digest,    // an SM2 signature of the caller's 32-byte digest
  kSm3Sm2,       // e = SM3(Z || message) on the host, then the signature
  kRsaKeyPairGen,
  kSm2KeyPairGen,
  kDigest,
};

enum class KeyAlg { kRsa, kSm2 };

struct Mechanism {
  CK_MECHANISM_TYPE type;
  MechanismKind kind;
  const char *digest;  // OpenSSL's name of the hash, or null
  CK_MECHANISM_INFO info;

  bool ForAlg(KeyAlg alg) const;
};

class MechanismTable {
 public:
  explicit MechanismTable(const Sm2Codes &codes);
  const Mechanism *Find(CK_MECHANISM_TYPE type) const;
  const std::vector<Mechanism> &all() const { return mechanisms_; }

 private:
  std::vector<Mechanism> mechanisms_;
};

}  // namespace vexaskf::pkcs11
