// The skf: store: lists the devices, applications and containers a URI
// names and hands out, for each pair, a reference to the private key, the
// public key and the certificate. Private keys stay on the token; the PIN a
// private key will need is taken here (URI, configuration, or the
// passphrase callback of the application loading it).
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>

#include <cstring>
#include <utility>
#include <vector>

#include "client/device_names.h"
#include "client/lookup.h"
#include "client/pin_source.h"
#include "client/sar.h"
#include "provider.h"
#include "uri.h"

namespace vexaskf {
namespace {

// Turns a URI into a list of objects and hands them to OpenSSL one per call. Open only parses the
// URI; the first Load walks devices, applications and containers through ListAll, which fills the
// context's objects or a reason why there are none. Later Loads step through that list, and a
// private key is given its PIN just before Deliver passes it on. Eof reads the same position and
// flags, so they must stay in step with Load. A type expected by the caller has to be set before
// the first Load, since it filters the walk.
constexpr ULONG kContainerRsa = 1;
constexpr ULONG kContainerSm2 = 2;
constexpr ULONG kUserState = 1;
// Longest PIN taken from the passphrase callback; a longer or empty answer is ignored.
constexpr size_t kMaxPinLen = 256;

// Holds either a key or a certificate. Deliver tells them apart by whether key is null.
struct StoreObject {
  std::unique_ptr<TokenKey> key;  // a private or public key
  skfclient::Bytes cert;          // or a DER certificate
  std::string uri;
};

struct StoreContext {
  ProviderContext *provider = nullptr;
  SkfUri uri;
  int expect = 0;  // OSSL_STORE_INFO_* the caller wants, 0 for any
  // Set when the walk starts, so a failed one is not repeated by the next Load.
  bool listed = false;
  std::vector<StoreObject> objects;
  size_t next = 0;
  std::string why_empty;  // what the URI named that is not there
  // A failed load not yet seen by OpenSSL, which counts a failure as an
  // error only when the store is not at its end.
  bool failure_pending = false;
};

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

std::string Joined(const std::vector<std::string> &names) {
  if (names.empty()) return "none";
  std::string text;
  // The separator goes in front of every name but the first: names a and b give "a", "b".
  for (const std::string &n : names) text += (text.empty() ? "" : ", ") + Quoted(n);
  return text;
}

// The device attribute of a URI for a listed device: its token name when
// its number tells it, else its number.
std::string DeviceAttribute(const std::string &listed) {
  std::optional<unsigned> number = skftools::ParseDeviceNumber(listed);
  std::optional<std::string> name = number ? skftools::DeviceNameOfNumber(*number) : std::nullopt;
  // Both forms are percent-encoded, because the result becomes part of the URI shown for each
  // object.
  return name ? "device=" + PercentEncode(*name) : "number=" + PercentEncode(listed);
}

// Two filters must agree: the object kind in the URI and the type the caller expects. A URI for
// private keys with certificates expected yields nothing. An expectation other than the three
// types below, 0 included, filters nothing.
bool Wants(const StoreContext &ctx, ObjectSelect object) {
  if (ctx.uri.object != ObjectSelect::kAll && ctx.uri.object != object) return false;
  switch (ctx.expect) {
    case OSSL_STORE_INFO_PKEY:
      return object == ObjectSelect::kPrivate;
    case OSSL_STORE_INFO_PUBKEY:
      return object == ObjectSelect::kPublic;
    case OSSL_STORE_INFO_CERT:
      return object == ObjectSelect::kCert;
    default:
      return true;
  }
}

// The objects of one pair of an open container.
void ListPair(StoreContext &ctx, HCONTAINER container, ULONG type, bool sign, const ContainerPlace &place) {
  const skfclient::SkfLibrary &lib = *ctx.provider->lib;
  const std::string device_attr = DeviceAttribute(place.listed);
  // A template with the public half filled in, copied into the private and the public object
  // below, so that the token is asked for the key once.
  TokenKey key;
  key.provider = ctx.provider;
  key.type = type == kContainerRsa ? KeyType::kRsa : KeyType::kSm2;
  key.sign_pair = sign;
  key.has_public = true;
  // Goes in as the room in the blob of the chosen key type; the blob pointer must be picked by the
  // same test.
  ULONG len = type == kContainerRsa ? sizeof key.rsa : sizeof key.ecc;
  BYTE *blob = type == kContainerRsa ? reinterpret_cast<BYTE *>(&key.rsa) : reinterpret_cast<BYTE *>(&key.ecc);
  // A failed export means no key objects for this pair, but the certificate is still looked for.
  const bool has_key = SKF_CLIENT_CALL(lib, SKF_ExportPublicKey, container, sign ? TRUE : FALSE, blob, &len) == SAR_OK;
  if (has_key && Wants(ctx, ObjectSelect::kPrivate)) {
    StoreObject object;
    object.key = std::make_unique<TokenKey>(key);
    // The private object carries no private key material: it is the public half plus a session for
    // this container, through which the token does the work.
    object.key->has_private = true;
    object.key->session = ctx.provider->access->SessionFor(place);
    object.uri = SkfUriOf(device_attr, place.application, place.container, sign, ObjectSelect::kPrivate);
    object.key->uri = object.uri;
    ctx.objects.push_back(std::move(object));
  }
  if (has_key && Wants(ctx, ObjectSelect::kPublic)) {
    StoreObject object;
    object.key = std::make_unique<TokenKey>(key);
    object.uri = SkfUriOf(device_attr, place.application, place.container, sign, ObjectSelect::kPublic);
    object.key->uri = object.uri;
    ctx.objects.push_back(std::move(object));
  }
  if (Wants(ctx, ObjectSelect::kCert)) {
    skfclient::Result<skfclient::Bytes> cert = skfclient::FetchSized([&](BYTE *out, ULONG *out_len) {
      return SKF_CLIENT_CALL(lib, SKF_ExportCertificate, container, sign ? TRUE : FALSE, out, out_len);
    });
    // A pair without a certificate is ordinary, so a failure here is not reported.
    if (cert.ok() && !cert.value.empty()) {
      StoreObject object;
      object.cert = std::move(cert.value);
      object.uri = SkfUriOf(device_attr, place.application, place.container, sign, ObjectSelect::kCert);
      ctx.objects.push_back(std::move(object));
    }
  }
}

void ListContainer(StoreContext &ctx, HAPPLICATION app, ContainerPlace place) {
  const skfclient::SkfLibrary &lib = *ctx.provider->lib;
  skfclient::ContainerHandle container(lib);
  if (SKF_CLIENT_CALL(lib, SKF_OpenContainer, app, const_cast<char *>(place.container.c_str()), container.out()) !=
      SAR_OK)
    return;
  ULONG type = 0;
  if (SKF_CLIENT_CALL(lib, SKF_GetContainerType, container.get(), &type) != SAR_OK ||
      (type != kContainerRsa && type != kContainerSm2)) {
    // Reported only when the URI names the container; in a general listing a container without a
    // usable pair is simply passed over.
    if (ctx.uri.container) ctx.why_empty = "container " + Quoted(place.container) + " holds no key pair";
    return;
  }
  // The flag says which pair is meant, true for signing. A URI that names neither pair goes
  // through both lines, signing first.
  if (ctx.uri.pair != PairSelect::kEnc) ListPair(ctx, container.get(), type, true, place);
  if (ctx.uri.pair != PairSelect::kSign) ListPair(ctx, container.get(), type, false, place);
}

// Takes place by value and fills in the container name as it goes, so the caller's copy stays at
// application level. An application that cannot be opened is skipped, and the walk continues with
// the next.
void ListApplication(StoreContext &ctx, DEVHANDLE dev, ContainerPlace place) {
  const skfclient::SkfLibrary &lib = *ctx.provider->lib;
  skfclient::ApplicationHandle app(lib);
  if (SKF_CLIENT_CALL(lib, SKF_OpenApplication, dev, const_cast<char *>(place.application.c_str()), app.out()) !=
      SAR_OK)
    return;
  skfclient::Result<std::vector<std::string>> containers = skfclient::ListContainers(lib, app.get());
  if (!containers.ok()) return;
  for (const std::string &name : containers.value) {
    if (ctx.uri.container && name != *ctx.uri.container) continue;
    place.container = name;
    ListContainer(ctx, app.get(), place);
  }
  if (ctx.uri.container && ctx.objects.empty() && ctx.why_empty.empty()) {
    ctx.why_empty = "no container " + Quoted(*ctx.uri.container) + " in application " + Quoted(place.application) +
                    " (containers: " + Joined(containers.value) + ")";
  }
}

void ListDevice(StoreContext &ctx, const std::string &listed) {
  const skfclient::SkfLibrary &lib = *ctx.provider->lib;
  ULONG sar = SAR_OK;
  DEVHANDLE dev = ctx.provider->access->Device(listed, &sar);
  // A device that cannot be reached is left out, so one of several does not end the listing of the
  // others.
  if (dev == nullptr) return;
  ContainerPlace place;
  place.listed = listed;
  DEVINFO info{};
  // The serial number is only extra information for the place; without it the listing goes on.
  if (SKF_CLIENT_CALL(lib, SKF_GetDevInfo, dev, &info) == SAR_OK)
    place.serial_hex = skfclient::HexOf(info.SerialNumber, skfclient::FieldText(info.SerialNumber).size());
  std::optional<unsigned> number = skftools::ParseDeviceNumber(listed);
  std::optional<std::string> name = number ? skftools::DeviceNameOfNumber(*number) : std::nullopt;
  place.device_name = name ? *name + " (" + listed + ")" : listed;
  skfclient::Result<std::vector<std::string>> apps = skfclient::ListApplications(lib, dev);
  if (!apps.ok()) return;
  for (const std::string &app : apps.value) {
    if (ctx.uri.application && app != *ctx.uri.application) continue;
    place.application = app;
    ListApplication(ctx, dev, place);
  }
  if (ctx.uri.application && ctx.why_empty.empty() && ctx.objects.empty()) {
    bool present = false;
    // Tells an application that is absent from one that is there but yielded nothing; only the
    // absent one gets this message, with the names that do exist.
    for (const std::string &app : apps.value) present = present || app == *ctx.uri.application;
    if (!present)
      ctx.why_empty = "no application " + Quoted(*ctx.uri.application) + " on " + place.device_name +
                      " (applications: " + Joined(apps.value) + ")";
  }
}

// Decides whether an empty result is an error. A URI that names no device, application or
// container asks for whatever is there, and nothing is a valid answer.
bool NamesSomething(const SkfUri &uri) { return uri.device || uri.application || uri.container; }

void ListAll(StoreContext &ctx) {
  ctx.listed = true;
  const skfclient::SkfLibrary &lib = *ctx.provider->lib;
  std::vector<std::string> devices;
  // A named device is resolved to a single listed one, and the reason is kept when that fails;
  // without a name, all listed devices are walked.
  if (ctx.uri.device) {
    std::string why;
    skfclient::Result<std::string> found = skfclient::FindDevice(lib, *ctx.uri.device, &why, ctx.provider->access->InfoReader());
    if (!found.ok()) {
      ctx.why_empty = why;
      return;
    }
    devices.push_back(found.value);
  } else {
    skfclient::Result<std::vector<std::string>> all = skfclient::ListDevices(lib);
    // Unlike an empty list, this failure leaves a reason even for a URI that names nothing, so
    // Load reports it.
    if (!all.ok()) {
      ctx.why_empty = "the devices cannot be listed: " + skfclient::SarText(all.sar);
      return;
    }
    devices = all.value;
  }
  for (const std::string &listed : devices) ListDevice(ctx, listed);
  if (ctx.objects.empty() && NamesSomething(ctx.uri) && ctx.why_empty.empty())
    ctx.why_empty = "no key or certificate of the kind asked for";
}

// The PIN the URI gives, if it gives one.
bool UriPin(StoreContext &ctx, skfclient::Secret *pin) {
  // The order of precedence is the PIN in the URI, then the URI's PIN source, then the configured
  // PIN.
  if (ctx.uri.pin_value) {
    *pin = skfclient::Secret(std::string(*ctx.uri.pin_value));
    return true;
  }
  const std::string *source = ctx.uri.pin_source ? &*ctx.uri.pin_source : nullptr;
  if (source == nullptr && !ctx.provider->configured_pin.empty()) source = &ctx.provider->configured_pin;
  if (source == nullptr) return false;
  skfclient::PinSourceResult read = skfclient::ReadPinSource(*source);
  // False is returned here as when no PIN is given, so after raising the error ProvidePin still
  // goes on to the passphrase callback.
  if (!read.ok()) {
    RaiseError(ctx.provider, kReasonNoPin, "the PIN cannot be read: %s", read.error.c_str());
    return false;
  }
  *pin = std::move(read.pin);
  return true;
}

// Any failure on the way counts as not logged in; the consequence is then at most a question for
// the PIN.
bool UserLoggedIn(const ProviderContext &provider, const ContainerPlace &place) {
  const skfclient::SkfLibrary &lib = *provider.lib;
  ULONG sar = SAR_OK;
  DEVHANDLE dev = provider.access->Device(place.listed, &sar);
  skfclient::ApplicationHandle app(lib);
  ULONG state = 0;
  return dev != nullptr &&
         SKF_CLIENT_CALL(lib, SKF_OpenApplication, dev, const_cast<char *>(place.application.c_str()), app.out()) ==
             SAR_OK &&
         SKF_CLIENT_CALL(lib, SKF_GetSecureState, app.get(), &state) == SAR_OK && state == kUserState;
}

// Gives the session of a private key the PIN it will log in with.
void ProvidePin(StoreContext &ctx, StoreObject &object, OSSL_PASSPHRASE_CALLBACK *pw_cb, void *pw_cbarg) {
  // Valid only for private objects, the ones ListPair gives a session; Load checks this before
  // calling.
  ContainerSession &session = *object.key->session;
  skfclient::Secret pin;
  // A PIN from the URI or the configuration is handed over without asking, and replaces what the
  // session may hold.
  if (UriPin(ctx, &pin)) {
    session.SetPin(std::move(pin));
    return;
  }
  // The user is asked only when the URI points to a container or to private keys. A broad listing
  // over, say, ten containers would otherwise prompt for keys nobody means to use.
  const bool one_key = ctx.uri.NamesContainer() || ctx.uri.object == ObjectSelect::kPrivate;
  if (pw_cb == nullptr || !one_key || session.HasPin() || UserLoggedIn(*ctx.provider, session.place())) return;
  // One byte longer than the limit given to the callback, so the text stays zero-terminated at
  // full length.
  std::vector<char> buffer(kMaxPinLen + 1, 0);
  size_t len = 0;
  const std::string info = "the user PIN of " + session.place().application + " on " + session.place().device_name;
  OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_PASSPHRASE_PARAM_INFO, const_cast<char *>(info.c_str()), 0), OSSL_PARAM_END};
  // The length is set by the application's callback, so it is checked before it bounds the copy.
  if (pw_cb(buffer.data(), kMaxPinLen, &len, params, pw_cbarg) && len > 0 && len <= kMaxPinLen) {
    session.SetPin(skfclient::Secret(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(len))));
  }
  // Freeing a vector does not clear its memory, so the PIN is wiped by hand, also when the
  // callback failed.
  OPENSSL_cleanse(buffer.data(), buffer.size());
}

// Describes the object to OpenSSL's callback. The parameters hold addresses of locals and of the
// object's own buffers, so they are good only during the call.
int Deliver(StoreObject &object, OSSL_CALLBACK *object_cb, void *object_cbarg) {
  if (!object.key) {
    int type = OSSL_OBJECT_CERT;
    OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
        OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_DATA, object.cert.data(), object.cert.size()),
        OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DESC, object.uri.data(), 0), OSSL_PARAM_END};
    return object_cb(params, object_cbarg);
  }
  int type = OSSL_OBJECT_PKEY;
  TokenKey *reference = object.key.get();
  char *data_type = const_cast<char *>(reference->type == KeyType::kSm2 ? "SM2" : "RSA");
  // The reference is the address of the TokenKey, as many bytes as a pointer, not the structure
  // itself. The data type tells OpenSSL which key management is to load it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type), OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, data_type, 0),
      OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &reference, sizeof reference),
      OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DESC, object.uri.data(), 0), OSSL_PARAM_END};
  return object_cb(params, object_cbarg);
}

// Touches no device: a malformed URI fails here, a missing token only at the first Load.
void *Open(void *provctx, const char *uri) {
  return Guarded<void *>(nullptr, [&]() -> void * {
    auto *provider = static_cast<ProviderContext *>(provctx);
    std::string why;
    std::optional<SkfUri> parsed = ParseSkfUri(uri != nullptr ? uri : "", &why);
    if (!parsed) {
      RaiseError(provider, kReasonBadUri, "%s", why.c_str());
      return nullptr;
    }
    auto ctx = std::make_unique<StoreContext>();
    ctx->provider = provider;
    ctx->uri = std::move(*parsed);
    // OpenSSL holds the context from here on and gives it back through Close.
    return ctx.release();
  });
}

int Load(void *vctx, OSSL_CALLBACK *object_cb, void *object_cbarg, OSSL_PASSPHRASE_CALLBACK *pw_cb, void *pw_cbarg) {
  return Guarded(0, [&] {
    auto *ctx = static_cast<StoreContext *>(vctx);
    if (!ctx->listed) {
      ListAll(*ctx);
      // Empty with a reason is an error; empty without one falls through to the end-of-list test
      // and is a plain end.
      if (ctx->objects.empty() && !ctx->why_empty.empty()) {
        RaiseError(ctx->provider, kReasonNotFound, "%s", ctx->why_empty.c_str());
        ctx->failure_pending = true;
        return 0;
      }
    }
    if (ctx->next >= ctx->objects.size()) return 0;
    // The position moves on before delivery, so an object the callback refuses is not offered
    // again. The list no longer grows at this point, which keeps the reference valid.
    StoreObject &object = ctx->objects[ctx->next++];
    if (object.key && object.key->has_private) ProvidePin(*ctx, object, pw_cb, pw_cbarg);
    return Deliver(object, object_cb, object_cbarg);
  });
}

int Eof(void *vctx) {
  auto *ctx = static_cast<StoreContext *>(vctx);
  // Before the first Load the answer is no, or OpenSSL would stop without loading. After a failed
  // listing the first call also says no and clears the flag; the second finds 0 >= 0 and reports
  // the end.
  if (!ctx->listed || std::exchange(ctx->failure_pending, false)) return 0;
  return ctx->next >= ctx->objects.size() ? 1 : 0;
}

// Frees the listed objects along with the context, so a key address passed out by Deliver must not
// be relied on through the store after this.
int Close(void *vctx) {
  delete static_cast<StoreContext *>(vctx);
  return 1;
}

const OSSL_PARAM kSettable[] = {OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr), OSSL_PARAM_END};
const OSSL_PARAM *Settable(void *) { return kSettable; }

// The expectation is read by Wants during the walk, so a change after the first Load has no effect
// on the list.
int SetParams(void *vctx, const OSSL_PARAM params[]) {
  auto *ctx = static_cast<StoreContext *>(vctx);
  const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
  if (p != nullptr && !OSSL_PARAM_get_int(p, &ctx->expect)) return 0;
  return 1;
}

#define FN(id, fn) {id, reinterpret_cast<void (*)()>(fn)}

}  // namespace

// No callback for exporting objects is registered; what leaves the store goes through Load.
const OSSL_DISPATCH kStoreFunctions[] = {
    FN(OSSL_FUNC_STORE_OPEN, Open),
    FN(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, Settable),
    FN(OSSL_FUNC_STORE_SET_CTX_PARAMS, SetParams),
    FN(OSSL_FUNC_STORE_LOAD, Load),
    FN(OSSL_FUNC_STORE_EOF, Eof),
    FN(OSSL_FUNC_STORE_CLOSE, Close),
    {0, nullptr}};

}  // namespace vexaskf
