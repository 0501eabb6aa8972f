// Signing and decryption with the token's keys, verification with their
// public halves on the host, digests on the host, and the token's random
// numbers. Hashes run on the host; the token signs a DigestInfo (RSA) or a
// 32-byte digest (SM2) and decrypts PKCS #1 v1.5.
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "api.h"
#include "client/openssl_forms.h"
#include "state.h"

namespace vexaskf::pkcs11::api {
namespace {

using skfclient::kSm2Len;

// What an operation is for. It picks the session's slot, the mechanism flag required and the key
// attribute checked. Each purpose has its own slot, so a digest and a signature can be under way
// in one session at the same time.
enum class Purpose { kSign, kVerify, kDecrypt, kDigest };

// The most a mechanism that does not hash keeps of the caller's data.
constexpr size_t kMaxRawData = 4096;

std::optional<Operation> &SlotOf(Session &s, Purpose p) {
  switch (p) {
    case Purpose::kSign:
      return s.sign;
    case Purpose::kVerify:
      return s.verify;
    case Purpose::kDecrypt:
      return s.decrypt;
    case Purpose::kDigest:
      return s.digest;
  }
  return s.digest;
}

// The 0 after the switch would match no mechanism flag, so Start would answer
// CKR_MECHANISM_INVALID.
CK_FLAGS FlagOf(Purpose p) {
  switch (p) {
    case Purpose::kSign:
      return CKF_SIGN;
    case Purpose::kVerify:
      return CKF_VERIFY;
    case Purpose::kDecrypt:
      return CKF_DECRYPT;
    case Purpose::kDigest:
      return CKF_DIGEST;
  }
  return 0;
}

// Whether a key may serve: its kind and the attribute that allows the use.
CK_RV CheckKey(const Object &key, const Mechanism &mech, Purpose p) {
  // Signing and decrypting need the private key. Verifying takes either half, because HostVerify
  // reads only the public blob, which private key objects carry as well.
  bool wants_private = p == Purpose::kSign || p == Purpose::kDecrypt;
  if (wants_private ? key.kind != ObjectKind::kPrivateKey
                    : key.kind != ObjectKind::kPublicKey && key.kind != ObjectKind::kPrivateKey)
    return CKR_KEY_TYPE_INCONSISTENT;
  if (!mech.ForAlg(key.alg)) return CKR_KEY_TYPE_INCONSISTENT;
  CK_ATTRIBUTE_TYPE allows = p == Purpose::kSign ? CKA_SIGN : p == Purpose::kDecrypt ? CKA_DECRYPT : CKA_VERIFY;
  // The attribute check is skipped in one case, a private key used to verify: CKA_VERIFY belongs
  // to public keys, so asking a private key for it would tell nothing.
  if (key.kind == ObjectKind::kPublicKey || p != Purpose::kVerify) {
    if (!key.Flag(allows)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  return CKR_OK;
}

// Gives the operation a digest context of its own. From then on a non-null md is what tells Feed
// and ToBeSigned that the data is hashed rather than kept.
bool StartHash(Operation *op, const char *name) {
  const EVP_MD *md = skfclient::FetchedDigest(name);
  op->md.reset(EVP_MD_CTX_new());
  return md != nullptr && op->md && EVP_DigestInit_ex(op->md.get(), md, nullptr) == 1;
}

// Starts SM3 over Z of the key's public key and the signer's ID (the
// mechanism parameter, else the default ID).
CK_RV StartSm3Sm2(Operation *op, const CK_MECHANISM &m) {
  ECCPUBLICKEYBLOB blob;
  // The stored blob is raw bytes, so its size is checked before the copy into the struct; a
  // shorter one would be read past its end.
  if (op->key->public_blob.size() < sizeof blob) return CKR_KEY_HANDLE_INVALID;
  std::memcpy(&blob, op->key->public_blob.data(), sizeof blob);
  std::string id = skfclient::kDefaultSm2Id;
  if (m.pParameter != nullptr && m.ulParameterLen != 0)
    id.assign(static_cast<const char *>(m.pParameter), m.ulParameterLen);
  uint8_t z[32];
  if (!skfclient::Sm2Z(blob, id, z)) return CKR_MECHANISM_PARAM_INVALID;
  // Z goes in before any of the caller's data, so later updates simply continue the hash and the
  // result is SM3 of Z followed by the message.
  if (!StartHash(op, "SM3") || EVP_DigestUpdate(op->md.get(), z, sizeof z) != 1) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

// The common start of all four purposes. The operation is built in a local variable and moved into
// the session's slot only after every check has passed, so a failed start leaves the slot empty
// and the caller may try again at once.
CK_RV Start(CK_SESSION_HANDLE session, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, Purpose p) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    std::optional<Operation> &slot = SlotOf(*call.session, p);
    // A running operation is left untouched; it has to end before another of the same purpose can
    // start.
    if (slot) return CKR_OPERATION_ACTIVE;
    const Mechanism *mech = call.module->mechanisms().Find(m->mechanism);
    // A known mechanism is still refused when it does not carry the flag of this purpose.
    if (mech == nullptr || (mech->info.flags & FlagOf(p)) == 0) return CKR_MECHANISM_INVALID;
    Operation op;
    op.mechanism = mech;
    if (p != Purpose::kDigest) {
      op.key = call.token().FindObject(key);
      if (!op.key) return CKR_KEY_HANDLE_INVALID;
      if (CK_RV rv = CheckKey(*op.key, *mech, p); rv != CKR_OK) return rv;
    }
    // This kind is handled apart because its hash must begin with Z, which needs the key; other
    // hashing mechanisms start with an empty hash.
    if (mech->kind == MechanismKind::kSm3Sm2) {
      if (CK_RV rv = StartSm3Sm2(&op, *m); rv != CKR_OK) return rv;
    } else if (mech->digest != nullptr && !StartHash(&op, mech->digest)) {
      return CKR_GENERAL_ERROR;
    }
    slot = std::move(op);
    return CKR_OK;
  });
}

// Takes data into the operation, from an update or a one-shot call. A zero length returns first,
// so a null pointer that comes with it is not touched.
CK_RV Feed(Operation &op, const CK_BYTE *part, CK_ULONG len) {
  if (len == 0) return CKR_OK;
  if (op.md) return EVP_DigestUpdate(op.md.get(), part, len) == 1 ? CKR_OK : CKR_GENERAL_ERROR;
  // The limit is on the total across updates: with 4000 bytes held, 96 more are taken and 97 are
  // refused. Hashing mechanisms have returned above and do not meet it.
  if (op.data.size() + len > kMaxRawData) return CKR_DATA_LEN_RANGE;
  op.data.insert(op.data.end(), part, part + len);
  return CKR_OK;
}

CK_RV Update(CK_SESSION_HANDLE session, Purpose p, CK_BYTE_PTR part, CK_ULONG len) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (part == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    std::optional<Operation> &slot = SlotOf(*call.session, p);
    if (!slot) return CKR_OPERATION_NOT_INITIALIZED;
    // Set even for an empty part, so a one-shot call is refused after any update that got this
    // far.
    slot->updated = true;
    CK_RV rv = Feed(*slot, part, len);
    // After a failure the hash or the kept data may lack this part, so the operation is dropped
    // rather than finished over incomplete input.
    if (rv != CKR_OK) slot.reset();
    return rv;
  });
}

// What the key signs or verifies against: the DigestInfo or the caller's
// bytes for RSA, the 32-byte digest for SM2.
CK_RV ToBeSigned(Operation &op, Bytes *out) {
  // Uses the operation up: it finalises the hash or moves the kept data out, so it can run only
  // once for each operation.
  if (op.md) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(op.md.get(), digest, &n) != 1) return CKR_GENERAL_ERROR;
    if (op.mechanism->kind == MechanismKind::kSm3Sm2) {
      // SM2 signs the bare digest, whereas RSA with PKCS #1 v1.5 needs the digest wrapped with its
      // algorithm identifier, as the other branch does.
      out->assign(digest, digest + n);
    } else {
      *out = skfclient::DigestInfoOf(op.mechanism->digest, digest, n);
      if (out->empty()) return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
  }
  if (op.mechanism->kind == MechanismKind::kSm2Digest) {
    if (op.data.size() != kSm2Len) return CKR_DATA_LEN_RANGE;
  } else if (op.data.empty() || op.data.size() + 11 > op.key->SignatureLen()) {
    // PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte signature length leaves room for
    // at most 245 bytes of data. Empty data is refused too.
    return CKR_DATA_LEN_RANGE;
  }
  *out = std::move(op.data);
  return CKR_OK;
}

// Signs with the token: the signature goes straight into the caller's buffer.
CK_RV TokenSign(const SessionCall &call, const Object &key, const Bytes &tbs, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  // FinishSign has already compared the buffer with SignatureLen; the SM2 branch below writes
  // without a check of its own.
  ULONG sar = SAR_OK;
  HCONTAINER c = call.token().Container(key.container, &sar);
  if (c == nullptr) return call.Outcome(Fn::kSign, sar);
  const skfclient::SkfLibrary &lib = call.lib();
  if (key.alg == KeyAlg::kRsa) {
    // ULONG may be narrower than CK_ULONG. Capping the length keeps a huge one large, where a
    // plain cast to 32 bits would turn 0x100000000 into 0.
    ULONG len = static_cast<ULONG>(std::min<CK_ULONG>(*sig_len, 0xFFFFFFFFu));
    sar = SKF_CLIENT_CALL(lib, SKF_RSASignData, c, const_cast<BYTE *>(tbs.data()), static_cast<ULONG>(tbs.size()), sig,
                          &len);
    if (sar != SAR_OK) return call.Outcome(Fn::kSign, sar);
    *sig_len = len;
    return CKR_OK;
  }
  ECCSIGNATUREBLOB blob{};
  sar = SKF_CLIENT_CALL(lib, SKF_ECCSignData, c, const_cast<BYTE *>(tbs.data()), static_cast<ULONG>(tbs.size()), &blob);
  if (sar != SAR_OK) return call.Outcome(Fn::kSign, sar);
  // PKCS #11 callers get r and s side by side, 32 bytes each and 64 in all, not the SKF blob or a
  // DER sequence.
  std::memcpy(sig, skfclient::Sm2Part(blob.r), kSm2Len);
  std::memcpy(sig + kSm2Len, skfclient::Sm2Part(blob.s), kSm2Len);
  *sig_len = 2 * kSm2Len;
  return CKR_OK;
}

// The end of a signature: a size query or a short buffer leaves the
// operation as it was; anything else ends it.
CK_RV FinishSign(const SessionCall &call, const CK_BYTE *data, CK_ULONG len, bool one_shot, CK_BYTE_PTR sig,
                 CK_ULONG_PTR sig_len) {
  std::optional<Operation> &slot = call.session->sign;
  if (!slot) return CKR_OPERATION_NOT_INITIALIZED;
  if (sig_len == nullptr || (one_shot && data == nullptr && len != 0)) {
    slot.reset();
    return CKR_ARGUMENTS_BAD;
  }
  // The length depends on the key alone, so a size query can be answered without finalising the
  // hash, and more updates may still follow it.
  size_t size = slot->key->SignatureLen();
  if (sig == nullptr) {
    *sig_len = size;
    return CKR_OK;
  }
  if (*sig_len < size) {
    *sig_len = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Moving the operation out and clearing the slot before the work starts means that each return
  // below ends it, whether the token signs or fails.
  Operation op = std::move(*slot);
  slot.reset();
  if (one_shot) {
    // A one-shot call cannot close a series of updates; the operation is already out of the slot,
    // so this refusal ends it as well.
    if (op.updated) return CKR_OPERATION_ACTIVE;
    if (CK_RV rv = Feed(op, data, len); rv != CKR_OK) return rv;
  }
  Bytes tbs;
  if (CK_RV rv = ToBeSigned(op, &tbs); rv != CKR_OK) return rv;
  return TokenSign(call, *op.key, tbs, sig, sig_len);
}

// Anything that keeps the check from running, such as a short public blob or a key OpenSSL does
// not accept, returns false, and the caller reports it as an invalid signature.
bool HostVerify(const Object &key, const Bytes &tbs, const CK_BYTE *sig, CK_ULONG sig_len) {
  skfclient::PkeyPtr pkey;
  Bytes signature(sig, sig + sig_len);
  if (key.alg == KeyAlg::kRsa) {
    RSAPUBLICKEYBLOB blob;
    if (key.public_blob.size() < sizeof blob) return false;
    std::memcpy(&blob, key.public_blob.data(), sizeof blob);
    pkey = skfclient::RsaPublicKeyOf(blob);
  } else {
    ECCPUBLICKEYBLOB blob;
    ECCSIGNATUREBLOB sig_blob;
    if (key.public_blob.size() < sizeof blob || !skfclient::Sm2SignatureBlobOf(signature, &sig_blob)) return false;
    std::memcpy(&blob, key.public_blob.data(), sizeof blob);
    pkey = skfclient::Sm2PublicKeyOf(blob);
    // OpenSSL verifies SM2 signatures in DER form, so the raw r and s are re-encoded before the
    // check.
    signature = skfclient::Sm2SignatureDer(sig_blob);
  }
  if (!pkey) return false;
  skf::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // No digest is set on the context, so OpenSSL compares the recovered block with tbs as it
  // stands. That is why ToBeSigned must supply the complete DigestInfo for hashing mechanisms.
  if (key.alg == KeyAlg::kRsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
}

CK_RV FinishVerify(const SessionCall &call, const CK_BYTE *data, CK_ULONG len, bool one_shot, CK_BYTE_PTR sig,
                   CK_ULONG sig_len) {
  std::optional<Operation> &slot = call.session->verify;
  if (!slot) return CKR_OPERATION_NOT_INITIALIZED;
  // Verification has no size query to survive, so the slot is cleared before the arguments are
  // looked at, and even a null sig ends the operation.
  Operation op = std::move(*slot);
  slot.reset();
  if (sig == nullptr || (one_shot && data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  if (one_shot) {
    if (op.updated) return CKR_OPERATION_ACTIVE;
    if (CK_RV rv = Feed(op, data, len); rv != CKR_OK) return rv;
  }
  // The length is compared before the hash is finalised and before HostVerify runs, so HostVerify
  // sees only signatures of the right length.
  if (sig_len != op.key->SignatureLen()) return CKR_SIGNATURE_LEN_RANGE;
  Bytes tbs;
  if (CK_RV rv = ToBeSigned(op, &tbs); rv != CKR_OK) return rv;
  return HostVerify(*op.key, tbs, sig, sig_len) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// A kept or fresh plaintext answered by the size protocol; wiped once given.
CK_RV AnswerPlaintext(std::optional<Operation> &slot, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // Both out and out_len must be non-null here. plain refers to memory inside the slot, so it must
  // not be used after the reset below.
  Bytes &plain = slot->result;
  // The plaintext stays in the slot, so the caller can return with a larger buffer without a
  // second decryption on the token.
  if (*out_len < plain.size()) {
    *out_len = plain.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
  *out_len = plain.size();
  // The wipe comes before the reset, since the reset frees the memory and would leave the
  // plaintext in it.
  OPENSSL_cleanse(plain.data(), plain.size());
  slot.reset();
  return CKR_OK;
}

}  // namespace

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Start(session, mechanism, key, Purpose::kSign);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  return InSession(session,
                   [&](const SessionCall &call) -> CK_RV { return FinishSign(call, data, len, true, sig, sig_len); });
}

CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG len) {
  return Update(session, Purpose::kSign, part, len);
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  return InSession(session,
                   [&](const SessionCall &call) -> CK_RV { return FinishSign(call, nullptr, 0, false, sig, sig_len); });
}

CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Start(session, mechanism, key, Purpose::kVerify);
}

CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len) {
  return InSession(session,
                   [&](const SessionCall &call) -> CK_RV { return FinishVerify(call, data, len, true, sig, sig_len); });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG len) {
  return Update(session, Purpose::kVerify, part, len);
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR sig, CK_ULONG sig_len) {
  return InSession(
      session, [&](const SessionCall &call) -> CK_RV { return FinishVerify(call, nullptr, 0, false, sig, sig_len); });
}

CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Start(session, mechanism, key, Purpose::kDecrypt);
}

CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    std::optional<Operation> &slot = call.session->decrypt;
    if (!slot) return CKR_OPERATION_NOT_INITIALIZED;
    // Unlike a size query, a null input or a missing length pointer ends the operation, even when
    // a plaintext is waiting.
    if (in == nullptr || out_len == nullptr) {
      slot.reset();
      return CKR_ARGUMENTS_BAD;
    }
    // An earlier call decrypted but its buffer was too short. The answer comes from the kept
    // result, and the input is not decrypted again. Emptiness can stand for "nothing kept" because
    // an empty plaintext fits any buffer and is therefore given out at once.
    if (!slot->result.empty()) {
      if (out != nullptr) return AnswerPlaintext(slot, out, out_len);
      *out_len = slot->result.size();
      return CKR_OK;
    }
    // For RSA the ciphertext is exactly as long as a signature, that is, as long as the modulus.
    size_t k = slot->key->SignatureLen();
    if (in_len != k) {
      slot.reset();
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    // The real length is unknown until the token decrypts, so the ciphertext length is given as an
    // upper bound: 256 for a 2048-bit key, though the padding leaves at most 245 bytes of
    // plaintext.
    if (out == nullptr) {
      *out_len = k;
      return CKR_OK;
    }
    ULONG sar = SAR_OK;
    HCONTAINER c = call.token().Container(slot->key->container, &sar);
    if (c == nullptr) {
      slot.reset();
      return call.Outcome(Fn::kDecrypt, sar);
    }
    BYTE plain[512];
    ULONG plain_len = sizeof plain;
    sar = SKF_CLIENT_CALL(call.lib(), SKF_RSADecrypt, c, slot->key->sign_pair ? TRUE : FALSE, in,
                          static_cast<ULONG>(in_len), plain, &plain_len);
    // The reported length is checked before it is used to copy from plain, so a token that claims
    // more than 512 bytes cannot cause a read past the buffer.
    if (sar != SAR_OK || plain_len > sizeof plain) {
      OPENSSL_cleanse(plain, sizeof plain);
      slot.reset();
      return sar != SAR_OK ? call.Outcome(Fn::kDecrypt, sar) : CKR_DEVICE_ERROR;
    }
    slot->result.assign(plain, plain + plain_len);
    // The stack copy is wiped on success as well as on failure; from here the plaintext lives only
    // in the slot until AnswerPlaintext hands it out.
    OPENSSL_cleanse(plain, sizeof plain);
    return AnswerPlaintext(slot, out, out_len);
  });
}

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  // Start skips the key lookup for this purpose, so the invalid handle is never looked up.
  return Start(session, mechanism, CK_INVALID_HANDLE, Purpose::kDigest);
}

namespace {

// Follows the same rules as FinishSign: a size query or a short buffer keeps the operation, and
// everything after the move ends it.
CK_RV FinishDigest(const SessionCall &call, const CK_BYTE *data, CK_ULONG len, bool one_shot, CK_BYTE_PTR out,
                   CK_ULONG_PTR out_len) {
  std::optional<Operation> &slot = call.session->digest;
  if (!slot) return CKR_OPERATION_NOT_INITIALIZED;
  if (out_len == nullptr || (one_shot && data == nullptr && len != 0)) {
    slot.reset();
    return CKR_ARGUMENTS_BAD;
  }
  size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(slot->md.get()));
  if (out == nullptr) {
    *out_len = size;
    return CKR_OK;
  }
  if (*out_len < size) {
    *out_len = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  Operation op = std::move(*slot);
  slot.reset();
  if (one_shot) {
    if (op.updated) return CKR_OPERATION_ACTIVE;
    if (CK_RV rv = Feed(op, data, len); rv != CKR_OK) return rv;
  }
  unsigned int n = 0;
  // The digest is written straight into out, which the length check above has shown to be large
  // enough.
  if (EVP_DigestFinal_ex(op.md.get(), out, &n) != 1) return CKR_GENERAL_ERROR;
  *out_len = n;
  return CKR_OK;
}

}  // namespace

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return InSession(session,
                   [&](const SessionCall &call) -> CK_RV { return FinishDigest(call, data, len, true, out, out_len); });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG len) {
  return Update(session, Purpose::kDigest, part, len);
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // The false tells FinishDigest that the data came through updates, so the null pointer is
  // neither checked nor fed. With no update at all, the result is the digest of the empty message.
  return InSession(
      session, [&](const SessionCall &call) -> CK_RV { return FinishDigest(call, nullptr, 0, false, out, out_len); });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG len) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (out == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
    constexpr CK_ULONG kChunk = 256;
    for (CK_ULONG done = 0; done < len;) {
      // Each request to the token is at most 256 bytes: a len of 600 is fetched as 256, 256 and
      // 88. The small chunk also makes the cast to ULONG exact for any len.
      ULONG n = static_cast<ULONG>(std::min(kChunk, len - done));
      ULONG sar = SKF_CLIENT_CALL(call.lib(), SKF_GenRandom, call.token().dev(), out + done, n);
      if (sar != SAR_OK) return call.Outcome(Fn::kAny, sar);
      done += n;
    }
    return CKR_OK;
  });
}

}  // namespace vexaskf::pkcs11::api
