// Finding, reading, creating and destroying objects, and key-pair generation.
#include <openssl/rand.h>

#include <algorithm>

#include "api.h"
#include "state.h"

namespace vexaskf::pkcs11::api {
namespace {

using skfclient::ContainerHandle;

// A session that may change the token: read-write, the user logged in.
CK_RV NeedWriter(const SessionCall &call) {
  // Checked ahead of the login, so a read-only session gets this answer whoever is logged in.
  if (!call.session->rw()) return CKR_SESSION_READ_ONLY;
  // Any login state other than kUser is refused, whatever other state the token is in.
  if (call.token().login() != LoginState::kUser) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// The SKF calls take a non-const LPSTR. Nothing is copied: the pointer is good only while s lives
// unchanged, so pass a named string and not a temporary.
LPSTR Text(const std::string &s) { return const_cast<LPSTR>(s.c_str()); }

// The key object (either half) of a pair whose public key has this CKA_ID.
std::shared_ptr<Object> KeyWithId(const Token &token, const Bytes &id) {
  // The first match is enough, since both halves of a pair carry the same container and sign_pair,
  // which is what CreateCertificate takes from the result.
  for (auto &[handle, o] : token.Visible()) {
    const Bytes *oid = o->Find(CKA_ID);
    // Certificates carry a CKA_ID too, hence the test of the kind. An object without the attribute
    // gives a null oid and is passed over.
    if ((o->kind == ObjectKind::kPrivateKey || o->kind == ObjectKind::kPublicKey) && oid && *oid == id) return o;
  }
  return nullptr;
}

// Keys and certificates count, data objects do not, because those are files and belong to no
// container. The answer is as fresh as the object list, so DestroyObject refreshes before it asks.
bool ContainerInUse(const Token &token, const std::string &container) {
  auto objects = token.Visible();
  return std::any_of(objects.begin(), objects.end(), [&](const auto &entry) {
    return entry.second->kind != ObjectKind::kData && entry.second->container == container;
  });
}

// Stores a certificate beside the key pair it belongs to, then finds the handle of the object that
// appears. The template, the DER and the pair are all checked before the token is written.
CK_RV CreateCertificate(const SessionCall &call, const Template &tmpl, CK_OBJECT_HANDLE_PTR object) {
  bool bad = false;
  std::optional<CK_ULONG> type = tmpl.Ulong(CKA_CERTIFICATE_TYPE, &bad);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  // A template without a certificate type is accepted as X.509; a type that is given must say so.
  if (type && *type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::optional<Bytes> der = tmpl.Value(CKA_VALUE);
  if (!der || der->empty()) return CKR_TEMPLATE_INCOMPLETE;
  KeyAlg alg;
  Bytes blob;
  // Yields the certificate's public key in the same blob layout the token exports, so hashing it
  // gives the very CKA_ID that ObjectsOfPair put on the matching keys.
  if (!PublicBlobOfCertificate(*der, &alg, &blob)) return CKR_ATTRIBUTE_VALUE_INVALID;
  Token &token = call.token();
  // The pair is looked up in a list read now, not in one left over from an earlier call.
  if (ULONG sar = token.Refresh(); sar != SAR_OK) return call.Outcome(Fn::kCreateObject, sar);
  // The pair of the certificate's own key; else the one the caller names by CKA_ID.
  std::shared_ptr<Object> key = KeyWithId(token, KeyIdOfBlob(alg, blob));
  if (!key) {
    if (std::optional<Bytes> id = tmpl.Value(CKA_ID)) key = KeyWithId(token, *id);
  }
  // A certificate is stored in the container of a key pair, so without a pair there is no place to
  // put it.
  if (!key) return CKR_TEMPLATE_INCONSISTENT;
  ULONG sar = SAR_OK;
  HCONTAINER c = token.Container(key->container, &sar);
  if (c == nullptr) return call.Outcome(Fn::kCreateObject, sar);
  // The flag picks the slot in the container: TRUE for the signing pair, FALSE for the encryption
  // pair. It must follow the key found above, or the certificate would sit beside the other pair.
  sar = SKF_CLIENT_CALL(call.lib(), SKF_ImportCertificate, c, key->sign_pair ? TRUE : FALSE, der->data(),
                        static_cast<ULONG>(der->size()));
  if (sar != SAR_OK) return call.Outcome(Fn::kCreateObject, sar);
  if (sar = token.Refresh(); sar != SAR_OK) return call.Outcome(Fn::kCreateObject, sar);
  // Describes the new object by its place on the token. Its attributes stay empty, as this is a
  // search key and not the object itself.
  Object like;
  like.kind = ObjectKind::kCertificate;
  like.container = key->container;
  like.sign_pair = key->sign_pair;
  *object = token.HandleOf(like);
  // Reached when the import worked but the refreshed list shows no such object. The certificate is
  // not removed again in that case.
  return *object == CK_INVALID_HANDLE ? CKR_GENERAL_ERROR : CKR_OK;
}

// A data object is a file of the application and CKA_LABEL is its file name, so the label cannot
// be left out.
CK_RV CreateData(const SessionCall &call, const Template &tmpl, CK_OBJECT_HANDLE_PTR object) {
  bool bad = false;
  std::optional<std::string> name = tmpl.Text(CKA_LABEL);
  std::optional<Bytes> value = tmpl.Value(CKA_VALUE);
  // Without CKA_PRIVATE the file is readable by anyone.
  bool is_private = tmpl.Bool(CKA_PRIVATE, &bad).value_or(false);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  // An empty value is allowed as long as the attribute is present; an empty label is not.
  if (!name || name->empty() || !value) return CKR_TEMPLATE_INCOMPLETE;
  Token &token = call.token();
  const skfclient::SkfLibrary &lib = call.lib();
  // The file is created with exactly the size of the value. CKA_PRIVATE decides who may read it,
  // while writing needs the user in both cases.
  ULONG sar = SKF_CLIENT_CALL(lib, SKF_CreateFile, token.app(), Text(*name), static_cast<ULONG>(value->size()),
                              is_private ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
  if (sar != SAR_OK) return call.Outcome(Fn::kCreateObject, sar);
  // An empty value is complete once the file exists.
  if (!value->empty()) {
    sar = SKF_CLIENT_CALL(lib, SKF_WriteFile, token.app(), Text(*name), 0, value->data(),
                          static_cast<ULONG>(value->size()));
    if (sar != SAR_OK) {
      // Takes back the file just created, so a failed write leaves no half-made object. The caller
      // gets the error of the write, not that of this deletion.
      SKF_CLIENT_CALL(lib, SKF_DeleteFile, token.app(), Text(*name));
      return call.Outcome(Fn::kCreateObject, sar);
    }
  }
  if (sar = token.Refresh(); sar != SAR_OK) return call.Outcome(Fn::kCreateObject, sar);
  Object like;
  like.kind = ObjectKind::kData;
  like.file = *name;
  *object = token.HandleOf(like);
  return *object == CK_INVALID_HANDLE ? CKR_GENERAL_ERROR : CKR_OK;
}

}  // namespace

// Does the whole search at once and keeps the matching handles in the session. FindObjects just
// walks that list, so objects that appear later are not part of it.
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    // found is an optional: an empty list still means an active search, so one without matches
    // must be ended by FindObjectsFinal as well.
    if (call.session->found) return CKR_OPERATION_ACTIVE;
    if (ULONG sar = call.token().Refresh(); sar != SAR_OK) return call.Outcome(Fn::kAny, sar);
    Template t(tmpl, count);
    std::vector<CK_OBJECT_HANDLE> found;
    // With an empty template every visible object matches.
    for (auto &[handle, o] : call.token().Visible()) {
      if (Matches(*o, t)) found.push_back(handle);
    }
    call.session->found = std::move(found);
    call.session->found_next = 0;
    return CKR_OK;
  });
}

// Hands out the stored handles in portions. With 5 matches and max = 2, successive calls return 2,
// 2, 1 and then 0 handles; the search stays active after the last one.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (objects == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
    Session &s = *call.session;
    if (!s.found) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && s.found_next < s.found->size()) objects[n++] = (*s.found)[s.found_next++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (!call.session->found) return CKR_OPERATION_NOT_INITIALIZED;
    // found_next needs no reset here, since FindObjectsInit sets it to 0 with each new list.
    call.session->found.reset();
    return CKR_OK;
  });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (tmpl == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Object> o = call.token().FindObject(object);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    // The answers come from the bytes kept in the object; there is no Refresh on this path.
    return AnswerAttributes(*o, tmpl, count);
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Object> o = call.token().FindObject(object);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG total = 0;
    // Adds up the lengths of the attribute values. It is a measure of the PKCS#11 view and not of
    // the space taken on the token.
    for (const auto &[type, value] : o->attributes) total += value.size();
    *size = total;
    return CKR_OK;
  });
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if ((tmpl == nullptr && count != 0) || object == nullptr) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = NeedWriter(call); rv != CKR_OK) return rv;
    Template t(tmpl, count);
    // One flag serves both reads: it is set when an attribute is present but malformed, while an
    // absent one just gives an empty optional.
    bool bad = false;
    std::optional<CK_ULONG> cls = t.Ulong(CKA_CLASS, &bad);
    std::optional<bool> on_token = t.Bool(CKA_TOKEN, &bad);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!cls) return CKR_TEMPLATE_INCOMPLETE;
    // Every object lives on the token: there are no session objects.
    if (on_token == false) return CKR_TEMPLATE_INCONSISTENT;
    switch (*cls) {
      case CKO_CERTIFICATE:
        return CreateCertificate(call, t, object);
      case CKO_DATA:
        return CreateData(call, t, object);
      // Keys are made on the token; SKF takes no private key in the clear here.
      case CKO_PRIVATE_KEY:
      case CKO_PUBLIC_KEY:
      case CKO_SECRET_KEY:
        return CKR_FUNCTION_NOT_SUPPORTED;
      default:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (CK_RV rv = NeedWriter(call); rv != CKR_OK) return rv;
    Token &token = call.token();
    // The shared pointer keeps the object alive through the Refresh below, after which its
    // container name is still needed.
    std::shared_ptr<Object> o = token.FindObject(object);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    const skfclient::SkfLibrary &lib = call.lib();
    ULONG sar = SAR_OK;
    if (o->kind == ObjectKind::kData) {
      sar = SKF_CLIENT_CALL(lib, SKF_DeleteFile, token.app(), Text(o->file));
      if (sar != SAR_OK) return call.Outcome(Fn::kDestroyObject, sar);
      sar = token.Refresh();
      return sar == SAR_OK ? CKR_OK : call.Outcome(Fn::kAny, sar);
    }
    HCONTAINER c = token.Container(o->container, &sar);
    if (c == nullptr) return call.Outcome(Fn::kDestroyObject, sar);
    // Two key objects stand for one pair on the token, so destroying either half asks for the
    // deletion of the pair.
    BOOL key_pair = o->kind == ObjectKind::kCertificate ? FALSE : TRUE;
    sar = SKF_CLIENT_CALL(lib, SKF_DeleteKeyPairOrCert, c, o->sign_pair ? TRUE : FALSE, key_pair);
    if (sar != SAR_OK) return call.Outcome(Fn::kDestroyObject, sar);
    if (sar = token.Refresh(); sar != SAR_OK) return call.Outcome(Fn::kAny, sar);
    // A container left with nothing in it goes too.
    if (!ContainerInUse(token, o->container)) {
      // The token's own record of the container is dropped before the container is deleted. The
      // result of that deletion is not reported, because the object the caller named is already
      // gone.
      token.ForgetContainer(o->container);
      SKF_CLIENT_CALL(lib, SKF_DeleteContainer, token.app(), Text(o->container));
    }
    return CKR_OK;
  });
}

namespace {

// What the two templates and the mechanism come down to. ReadKeyRequest fills it before anything
// is created on the token.
struct KeyRequest {
  KeyAlg alg = KeyAlg::kRsa;
  ULONG bits = 0;
  bool sign_pair = true;
  std::string container;
};

// Works on the templates alone, so a refusal here leaves nothing to undo.
CK_RV ReadKeyRequest(const Mechanism &mech, const Template &pub, const Template &priv, KeyRequest *out) {
  bool bad = false;
  // GenerateKeyPair lets just the two key-pair mechanisms through, so what is not RSA is SM2.
  out->alg = mech.kind == MechanismKind::kRsaKeyPairGen ? KeyAlg::kRsa : KeyAlg::kSm2;
  if (out->alg == KeyAlg::kRsa) {
    std::optional<CK_ULONG> bits = pub.Ulong(CKA_MODULUS_BITS, &bad);
    if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!bits) return CKR_TEMPLATE_INCOMPLETE;
    if (*bits != 1024 && *bits != 2048) return CKR_KEY_SIZE_RANGE;
    out->bits = static_cast<ULONG>(*bits);
    if (std::optional<Bytes> e = pub.Value(CKA_PUBLIC_EXPONENT)) {
      // The exponent is big-endian and may have leading zeros: 00 01 00 01 is trimmed to 01 00 01,
      // which is 65537 and passes, while 03 is refused. The SKF generation call has no exponent
      // argument, so another value could not be passed on.
      Bytes trimmed(std::find_if(e->begin(), e->end(), [](uint8_t b) { return b != 0; }), e->end());
      if (trimmed != Bytes{0x01, 0x00, 0x01}) return CKR_TEMPLATE_INCONSISTENT;
    }
  } else {
    out->bits = 256;
    if (std::optional<Bytes> params = pub.Value(CKA_EC_PARAMS); params && *params != kSm2EcParams)
      return CKR_TEMPLATE_INCONSISTENT;
  }
  // The encryption pair only when the key is asked to decrypt and not to sign.
  std::optional<bool> sign = priv.Bool(CKA_SIGN, &bad);
  std::optional<bool> decrypt = priv.Bool(CKA_DECRYPT, &bad);
  std::optional<bool> unwrap = priv.Bool(CKA_UNWRAP, &bad);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  // An optional equals false only when it holds false. CKA_DECRYPT true without any CKA_SIGN
  // therefore still gives the signing pair; CKA_SIGN false must be stated.
  out->sign_pair = !(sign == false && (decrypt == true || unwrap == true));
  // The private template's label wins over the public one. It becomes the container name, which
  // ObjectsOfPair later shows as the CKA_LABEL of both keys.
  std::optional<std::string> label = priv.Text(CKA_LABEL);
  if (!label || label->empty()) label = pub.Text(CKA_LABEL);
  if (label && !label->empty()) {
    out->container = *label;
  } else {
    // Without a label the name is made up from four random bytes written as eight hex digits; a
    // byte 0x3f adds "3" and "f".
    uint8_t r[4];
    if (RAND_bytes(r, sizeof r) != 1) return CKR_GENERAL_ERROR;
    static const char kHex[] = "0123456789abcdef";
    out->container = "key-";
    for (uint8_t b : r) {
      out->container.push_back(kHex[b >> 4]);
      out->container.push_back(kHex[b & 15]);
    }
  }
  return CKR_OK;
}

// The plain calls make the signing pair, the other two take FALSE to make the encryption pair. The
// returned blob is dropped, as the public key is read back by the next Refresh.
ULONG GenerateInContainer(const skfclient::SkfLibrary &lib, HCONTAINER c, const KeyRequest &req) {
  if (req.alg == KeyAlg::kRsa) {
    RSAPUBLICKEYBLOB blob{};
    if (req.sign_pair) return SKF_CLIENT_CALL(lib, SKF_GenRSAKeyPair, c, req.bits, &blob);
    return SKF_CLIENT_CALL(lib, SKF_GenRSAKeyPairExVexa, c, FALSE, req.bits, &blob);
  }
  ECCPUBLICKEYBLOB blob{};
  if (req.sign_pair) return SKF_CLIENT_CALL(lib, SKF_GenECCKeyPair, c, SGD_SM2_1, &blob);
  return SKF_CLIENT_CALL(lib, SKF_GenECCKeyPairExVexa, c, FALSE, SGD_SM2_1, &blob);
}

}  // namespace

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pub_tmpl,
                      CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv_tmpl, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub,
                      CK_OBJECT_HANDLE_PTR priv) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (mechanism == nullptr || pub == nullptr || priv == nullptr || (pub_tmpl == nullptr && pub_count != 0) ||
        (priv_tmpl == nullptr && priv_count != 0))
      return CKR_ARGUMENTS_BAD;
    const Mechanism *mech = call.module->mechanisms().Find(mechanism->mechanism);
    if (mech == nullptr || (mech->kind != MechanismKind::kRsaKeyPairGen && mech->kind != MechanismKind::kSm2KeyPairGen))
      return CKR_MECHANISM_INVALID;
    if (CK_RV rv = NeedWriter(call); rv != CKR_OK) return rv;
    KeyRequest req;
    if (CK_RV rv = ReadKeyRequest(*mech, Template(pub_tmpl, pub_count), Template(priv_tmpl, priv_count), &req);
        rv != CKR_OK)
      return rv;
    Token &token = call.token();
    const skfclient::SkfLibrary &lib = call.lib();
    auto names = skfclient::ListContainers(lib, token.app());
    if (!names.ok()) return call.Outcome(Fn::kGenerateKeyPair, names.sar);
    // Remembers whether this call makes the container, since only then may a failure delete it.
    bool created = std::find(names.value.begin(), names.value.end(), req.container) == names.value.end();
    if (created) {
      // This handle lives for the block alone; the work below uses the one that token.Container
      // returns.
      ContainerHandle fresh(lib);
      ULONG sar = SKF_CLIENT_CALL(lib, SKF_CreateContainer, token.app(), Text(req.container), fresh.out());
      if (sar != SAR_OK) return call.Outcome(Fn::kGenerateKeyPair, sar);
    }
    ULONG sar = SAR_OK;
    HCONTAINER c = token.Container(req.container, &sar);
    if (c != nullptr) {
      // A pair that already holds a key is not replaced.
      BYTE probe[sizeof(RSAPUBLICKEYBLOB)];
      // The buffer fits the RSA blob, the larger of the two kinds, so it serves for an SM2 key
      // too.
      ULONG probe_len = sizeof probe;
      // Asks about the requested slot only, so a container that has a signing pair can still
      // receive an encryption pair under the same label.
      if (!created &&
          SKF_CLIENT_CALL(lib, SKF_ExportPublicKey, c, req.sign_pair ? TRUE : FALSE, probe, &probe_len) == SAR_OK)
        return CKR_ATTRIBUTE_VALUE_INVALID;
      sar = GenerateInContainer(lib, c, req);
    }
    // Catches both a container that could not be opened and a failed generation.
    if (sar != SAR_OK) {
      if (created) {
        token.ForgetContainer(req.container);
        SKF_CLIENT_CALL(lib, SKF_DeleteContainer, token.app(), Text(req.container));
      }
      return call.Outcome(Fn::kGenerateKeyPair, sar);
    }
    if (sar = token.Refresh(); sar != SAR_OK) return call.Outcome(Fn::kAny, sar);
    // One description serves for both lookups, with just the kind changed in between.
    Object like;
    like.container = req.container;
    like.sign_pair = req.sign_pair;
    like.kind = ObjectKind::kPublicKey;
    *pub = token.HandleOf(like);
    like.kind = ObjectKind::kPrivateKey;
    *priv = token.HandleOf(like);
    return *pub == CK_INVALID_HANDLE || *priv == CK_INVALID_HANDLE ? CKR_GENERAL_ERROR : CKR_OK;
  });
}

}  // namespace vexaskf::pkcs11::api
