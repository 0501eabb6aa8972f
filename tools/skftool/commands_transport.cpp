// Session keys shared between parties: agree runs the SM2 key agreement
// between two containers (on one token or two) and shows that both sides
// derived the same key; wrap makes a fresh session key wrapped for a
// public key (and may encrypt a file with it); unwrap opens a wrapped key
// with a container's encryption key pair (and may decrypt a file with it).
// No session key is ever printed: a key shows itself only by what it
// encrypts and decrypts.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <optional>

#include "commands.h"

namespace skftool {
namespace {

// The parameters of a session key for one pass over data: no IV, or a
// zero IV for a chaining mode, and the given padding.
BLOCKCIPHERPARAM ZeroIvParam(const CipherName &cipher, ULONG padding) {
  // Value-initialization zeroes the whole struct, so the IV bytes are already zero and only IVLen
  // has to be set. For a mode without an IV, IVLen stays 0.
  BLOCKCIPHERPARAM p{};
  if (cipher.needs_iv) p.IVLen = static_cast<ULONG>(cipher.block);
  // A cipher that takes no padding gets type 0 whatever the caller asks for. Callers pass 0 for
  // data already in whole blocks and 1 for files of any length.
  p.PaddingType = cipher.pads ? padding : 0;
  return p;
}

// Runs one whole buffer through the key in a single init-and-crypt pair. With padding type 0 the
// output is as long as the input, so `out` is sized from `in`, and the length of `in` must be a
// multiple of the cipher's block. The init call comes first on each use because it sets the
// parameters for the pass that follows.
Bytes CryptOnce(const SkfLibrary &lib, HANDLE key, const CipherName &cipher, const Bytes &in, bool encrypt) {
  BLOCKCIPHERPARAM param = ZeroIvParam(cipher, 0);
  Bytes out(in.size());
  ULONG len = static_cast<ULONG>(out.size());
  if (encrypt) {
    SKF_CHECK(lib, SKF_EncryptInit, key, param);
    SKF_CHECK(lib, SKF_Encrypt, key, const_cast<BYTE *>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len);
  } else {
    SKF_CHECK(lib, SKF_DecryptInit, key, param);
    SKF_CHECK(lib, SKF_Decrypt, key, const_cast<BYTE *>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len);
  }
  // The call set len to the bytes it wrote, so the buffer is cut to that.
  out.resize(len);
  return out;
}

// ---- agree ----------------------------------------------------------------

struct AgreeOptions {
  ContainerTarget sponsor;
  std::string id = kDefaultSm2Id;
  // Only peer_id starts with a value here. An empty peer_device or peer_app means "the same as the
  // sponsor's", which Agree resolves; peer_container has no such fallback and is a required
  // option.
  std::string peer_device, peer_app, peer_container, peer_id = kDefaultSm2Id;
  // Used only when the responder's application is not the sponsor's; with one shared application
  // the sponsor's login covers both sides.
  LoginOption peer_login{"peer-", "the responder's"};
  std::string alg = "sm4-ecb";
};

nlohmann::json PartyJson(const std::string &device, const std::string &app, const Container &c, const std::string &id) {
  return {{"device", device}, {"app", app}, {"container", c.name()}, {"id", id}};
}

// Plays both parties of the exchange in one process. Each side needs the other's public key,
// temporary public key and ID, so the three SKF calls must run in this order: the sponsor's
// temporary key, then the responder's temporary key and finished key, then the sponsor's finished
// key. Both applications must be logged in before the call. The result is the command's exit
// status.
int RunAgreement(Context &ctx, const AgreeOptions &o, const CipherName &cipher, const Application &sponsor_app,
                 const Application &responder_app) {
  const SkfLibrary &lib = ctx.lib;
  Container sponsor(sponsor_app, o.sponsor.container()), responder(responder_app, o.peer_container);
  ECCPUBLICKEYBLOB sponsor_pub = Sm2PublicKeyOf(ctx, sponsor, false);
  ECCPUBLICKEYBLOB responder_pub = Sm2PublicKeyOf(ctx, responder, false);
  // The IDs go into the key derivation as raw bytes, so both sides must be given the same two byte
  // strings or their keys will differ.
  Bytes sponsor_id(o.id.begin(), o.id.end()), responder_id(o.peer_id.begin(), o.peer_id.end());
  const auto sponsor_id_len = static_cast<ULONG>(sponsor_id.size());
  const auto responder_id_len = static_cast<ULONG>(responder_id.size());

  ECCPUBLICKEYBLOB sponsor_temp{}, responder_temp{};
  // `agreement` carries the sponsor's state from the first call to the last. It is not a session
  // key to encrypt with; that one arrives in sponsor_key.
  SessionHandle agreement(lib), sponsor_key(lib), responder_key(lib);
  // Fills sponsor_temp, which the responder's call reads next.
  SKF_CHECK(lib, SKF_GenerateAgreementDataWithECC, sponsor.handle(), cipher.alg, &sponsor_temp, sponsor_id.data(),
            sponsor_id_len, agreement.out());
  // The responder already has everything it needs, so this one call yields both its temporary
  // public key and its session key. Its own ID goes first, then the sponsor's.
  SKF_CHECK(lib, SKF_GenerateAgreementDataAndKeyWithECC, responder.handle(), cipher.alg, &sponsor_pub,
            &sponsor_temp, &responder_temp, responder_id.data(), responder_id_len, sponsor_id.data(), sponsor_id_len,
            responder_key.out());
  // Only the responder's values are passed: the sponsor's ID and temporary key were bound to
  // `agreement` by the first call.
  SKF_CHECK(lib, SKF_GenerateKeyWithECC, agreement.get(), &responder_pub, &responder_temp, responder_id.data(),
            responder_id_len, sponsor_key.out());

  // The two keys agree when a random probe encrypted under the sponsor's
  // decrypts under the responder's.
  Bytes probe(2 * cipher.block);
  // The probe is two whole blocks, 32 bytes for a 16-byte block, because CryptOnce runs without
  // padding. RAND_bytes returns 1 on success; anything else stops the run, since a buffer left at
  // zero would not be a random probe.
  if (RAND_bytes(probe.data(), static_cast<int>(probe.size())) != 1) throw ToolError("no random probe");
  Bytes sealed = CryptOnce(lib, sponsor_key.get(), cipher, probe, true);
  // With no padding to check, decrypting under a different key gives other bytes rather than a
  // padding error, so the comparison with the probe is what decides.
  bool agree = CryptOnce(lib, responder_key.get(), cipher, sealed, false) == probe;
  std::string sponsor_dev = o.sponsor.device, responder_dev = o.peer_device.empty() ? sponsor_dev : o.peer_device;
  Report(ctx,
         {{"alg", cipher.name},
          {"sponsor", PartyJson(sponsor_dev, sponsor_app.name(), sponsor, o.id)},
          {"responder", PartyJson(responder_dev, responder_app.name(), responder, o.peer_id)},
          {"agree", agree}},
         [&] {
           fmt::print("sponsor   {} \"{}\" / \"{}\" (ID \"{}\")\n", sponsor_dev, sponsor_app.name(), sponsor.name(),
                      o.id);
           fmt::print("responder {} \"{}\" / \"{}\" (ID \"{}\")\n", responder_dev, responder_app.name(),
                      responder.name(), o.peer_id);
           fmt::print("{}: {}\n", cipher.name,
                      agree ? "both derived the same key: a probe encrypted under the sponsor's key decrypts under "
                              "the responder's"
                            : "the keys differ: a probe encrypted under the sponsor's key does not decrypt under the "
                              "responder's");
         });
  // Differing keys are a reported result, not an exception: the report is still written and the
  // exit status is 1.
  return agree ? 0 : 1;
}

// Opens one or two devices and applications, as the options require, and logs in to each
// application once before handing over to RunAgreement. The locals are destroyed in reverse order,
// so each application goes before the device it was opened on.
int Agree(Context &ctx, AgreeOptions &o) {
  const CipherName &cipher = FindCipher(o.alg);
  std::string sponsor_number = ResolveDevice(ctx, o.sponsor.device);
  const std::string sponsor_app_name = o.sponsor.app();
  o.sponsor.container();  // a usage error before any device is touched
  std::string responder_number = o.peer_device.empty() ? sponsor_number : ResolveDevice(ctx, o.peer_device);
  Device sponsor_device(ctx.lib, sponsor_number);
  std::optional<Device> other_device;
  // The resolved numbers are compared, not the option texts, so a --peer-dev that resolves to the
  // sponsor's device does not open it a second time.
  if (responder_number != sponsor_number) other_device.emplace(ctx.lib, responder_number);
  const Device &responder_device = other_device ? *other_device : sponsor_device;
  const std::string responder_app_name = o.peer_app.empty() ? sponsor_app_name : o.peer_app;
  // One application serves both sides when both name it: one login.
  const bool one_app = !other_device && responder_app_name == sponsor_app_name;
  Application sponsor_app(sponsor_device, sponsor_app_name);
  std::optional<Application> other_app;
  if (!one_app) other_app.emplace(responder_device, responder_app_name);
  const Application &responder_app = one_app ? sponsor_app : *other_app;
  return WithLogin(ctx, sponsor_app, o.sponsor.login, [&](Context &c, const Application &) {
    // The lambda ignores the application it is handed and uses the two captured by reference, so
    // the same body serves with one login or two.
    AppWork run = [&](Context &c2, const Application &) { return RunAgreement(c2, o, cipher, sponsor_app, responder_app); };
    // The second login is nested in the first, so both are in force while the agreement runs. The
    // exit status of RunAgreement passes back through both.
    return one_app ? run(c, responder_app) : WithLogin(c, *other_app, o.peer_login, run);
  });
}

// ---- wrap, unwrap ---------------------------------------------------------

struct WrapOptions {
  ContainerTarget target;
  std::string to;
  std::string out = "-";
  std::string alg = "sm4-cbc";
  // An empty data_in means that only the key is wrapped; data_out is then unused.
  std::string data_in, data_out = "-";
};

// The wrapped key: a DER SM2 ciphertext or a PKCS #1 v1.5 RSA ciphertext.
Bytes WrapFor(const Context &ctx, const Container &ct, const CipherName &cipher, PublicKeyBlob &to, HANDLE *key) {
  if (to.sm2) {
    // ECCCIPHERBLOB ends in a ciphertext of variable length, so the buffer is the part before
    // Cipher plus 32 bytes. An SM2 ciphertext body is as long as its plaintext: 16 bytes for an
    // SM4 key, 32 for an AES-256 key.
    Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + 32);  // room for the longest session key
    auto *cipher_blob = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    // One call makes the session key, wraps it for the recipient and returns its handle, so the
    // key itself never enters this process in the clear.
    SKF_CHECK(ctx.lib, SKF_ECCExportSessionKey, ct.handle(), cipher.alg, &to.ecc, cipher_blob, key);
    return Sm2CipherDer(blob.data(), blob.size());
  }
  ULONG len = 0;
  // The null buffer makes this a length query: len comes back as the room needed, 256 bytes for a
  // 2048-bit RSA key.
  SKF_CHECK(ctx.lib, SKF_RSAExportSessionKey, ct.handle(), cipher.alg, &to.rsa, nullptr, &len, key);
  Bytes wrapped(len);
  SKF_CHECK(ctx.lib, SKF_RSAExportSessionKey, ct.handle(), cipher.alg, &to.rsa, wrapped.data(), &len, key);
  wrapped.resize(len);
  return wrapped;
}

int Wrap(Context &ctx, WrapOptions &o) {
  const CipherName &cipher = FindCipher(o.alg);
  // The PEM key is read and parsed before WithContainer, so a bad key file fails before the
  // container is opened.
  PublicKeyBlob to = PublicKeyFromPem(ReadInput(o.to));
  return WithContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    SessionHandle key(c.lib);
    Bytes wrapped;
    try {
      wrapped = WrapFor(c, ct, cipher, to, key.out());
    } catch (const SkfError &e) {
      // With no hint for this cipher the original error goes on unchanged; otherwise the same
      // error is thrown with the hint added.
      if (CipherRefusalHint(cipher).empty()) throw;
      throw e.WithHint(CipherRefusalHint(cipher));
    }
    // The wrapped key is written before any data is encrypted, because the data can be read again
    // only with it.
    WriteOutput(o.out, wrapped);
    Status(fmt::format("a fresh {} session key from the token, wrapped for the {} public key ({} bytes){}", cipher.name,
                       to.sm2 ? "SM2" : "RSA", wrapped.size(),
                       o.data_in.empty() ? "" : "; the data encrypted under it (zero IV, block padding)"));
    // Padding type 1 lets the file have any length. The zero IV and this padding are not recorded
    // in the output, so Unwrap must use the same values.
    if (!o.data_in.empty()) CryptWithKey(c, key.get(), cipher, ZeroIvParam(cipher, 1), true, o.data_in, o.data_out);
    return 0;
  });
}

struct UnwrapOptions {
  ContainerTarget target;
  std::string in = "-";
  // Read only for an SM2 container; for RSA the input is taken as it is.
  std::string form = "der";
  // The wrapped key does not name its algorithm, so this must match the one given to wrap. The two
  // defaults agree.
  std::string alg = "sm4-cbc";
  std::string data_in, data_out = "-";
};

int Unwrap(Context &ctx, UnwrapOptions &o) {
  const CipherName &cipher = FindCipher(o.alg);
  Bytes input = ReadInput(o.in);
  return WithContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    ULONG type = 0;
    SKF_CHECK(c.lib, SKF_GetContainerType, ct.handle(), &type);
    // An SM2 container unwraps an ECCCIPHERBLOB; an RSA container the ciphertext as it is.
    Bytes wrapped = type == 2 ? CipherBlobOf(input, Sm2CipherFormNamed(o.form)) : input;
    SessionHandle key(c.lib);
    // SKF_CALL hands back the return code instead of throwing, so that a wrapping the container
    // cannot open gets its own explanation below, apart from a refused algorithm.
    ULONG rv = SKF_CALL(c.lib, SKF_ImportSessionKey, ct.handle(), cipher.alg, wrapped.data(),
                        static_cast<ULONG>(wrapped.size()), key.out());
    if (rv == SAR_INDATAERR) {
      throw SkfError("SKF_ImportSessionKey", rv)
          .WithHint(fmt::format("the key was not wrapped for the encryption key pair of container \"{}\": unwrap it "
                                "with the container whose public key wrap --to was given, or it was changed",
                                ct.name()));
    }
    if (rv != SAR_OK) throw SkfError("SKF_ImportSessionKey", rv).WithHint(CipherRefusalHint(cipher));
    Status(fmt::format("the {} session key opened with the encryption key pair of container \"{}\"{}", cipher.name,
                       ct.name(), o.data_in.empty() ? "" : "; the data decrypted under it"));
    // The same zero IV and padding type 1 as in Wrap, with `false` for decryption.
    if (!o.data_in.empty()) CryptWithKey(c, key.get(), cipher, ZeroIvParam(cipher, 1), false, o.data_in, o.data_out);
    return 0;
  });
}

// Shared by the three commands. The help text shows the value `alg` holds when this is called, so
// each command's default must be set beforehand. `alg` is bound by reference and must outlive the
// parse.
void AddAlgOption(CLI::App *command, std::string &alg) {
  command->add_option("--alg", alg, "the session key's algorithm: sm4-ecb, sm4-cbc, aes256-ecb, aes256-cbc, "
                                    "3des-ecb, 3des-cbc, des-ecb, des-cbc (sm1 and ssf33 where the token computes "
                                    "them)")
      ->capture_default_str();
}

}  // namespace

// Each command's options live in a shared_ptr captured by its handler. The parser writes into them
// after this function has returned, and the handler's copy keeps them alive until then.
void AddTransportCommands(CLI::App &app, Dispatch &dispatch) {
  auto agree = std::make_shared<AgreeOptions>();
  CLI::App *agree_cmd = dispatch.Add(
      &app, "agree",
      "Run the SM2 key agreement between the encryption key pairs of two containers (the sponsor, and the responder "
      "--peer-container, on the same or another device and application) and show that both derived the same key",
      [agree](Context &ctx) { return Agree(ctx, *agree); });
  agree->sponsor.AddTo(agree_cmd, true, false);
  agree_cmd->add_option("--id", agree->id, "the sponsor's ID")->capture_default_str();
  agree_cmd->add_option("--peer-dev", agree->peer_device, "the responder's device (default: the sponsor's)");
  agree_cmd->add_option("--peer-app", agree->peer_app, "the responder's application (default: the sponsor's)");
  agree_cmd->add_option("--peer-container", agree->peer_container, "the responder's container")->required();
  agree_cmd->add_option("--peer-id", agree->peer_id, "the responder's ID")->capture_default_str();
  agree->peer_login.AddTo(agree_cmd);
  agree->alg = "sm4-ecb";
  AddAlgOption(agree_cmd, agree->alg);
  for (const char *id : {"--id", "--peer-id"}) {
    // In CLI11 an empty string from a validator means the value is accepted. The limit counts
    // bytes, not characters: 11 Chinese characters in UTF-8 make 33 bytes and are refused.
    agree_cmd->get_option(id)->check(
        CLI::Validator([](std::string &v) { return v.empty() || v.size() > 32 ? "an ID has 1 to 32 bytes" : ""; }, ""));
  }

  auto wrap = std::make_shared<WrapOptions>();
  CLI::App *wrap_cmd = dispatch.Add(&app, "wrap",
                                    "Make a fresh session key on the token and write it wrapped for a public key "
                                    "(SM2: DER as openssl pkeyutl -decrypt reads it; RSA: PKCS #1 v1.5); "
                                    "--data encrypts a file under it",
                                    [wrap](Context &ctx) { return Wrap(ctx, *wrap); });
  wrap->target.AddTo(wrap_cmd, true, false);
  wrap_cmd->add_option("--to", wrap->to, "the recipient's PEM public key, SM2 or RSA")->required();
  wrap_cmd->add_option("--out", wrap->out, "where to write the wrapped key, - for standard output")
      ->capture_default_str();
  AddAlgOption(wrap_cmd, wrap->alg);
  CLI::Option *data = wrap_cmd->add_option("--data", wrap->data_in, "a file to encrypt under the new key");
  // needs() makes --data-out without --data a usage error, instead of an option silently ignored.
  wrap_cmd->add_option("--data-out", wrap->data_out, "where to write the encrypted file")->needs(data);

  auto unwrap = std::make_shared<UnwrapOptions>();
  CLI::App *unwrap_cmd = dispatch.Add(&app, "unwrap",
                                      "Open a wrapped session key with a container's encryption key pair; --data "
                                      "decrypts a file under it",
                                      [unwrap](Context &ctx) { return Unwrap(ctx, *unwrap); });
  unwrap->target.AddTo(unwrap_cmd, true, false);
  unwrap_cmd->add_option("--in", unwrap->in, "the wrapped key, - for standard input")->capture_default_str();
  // IsMember limits the names to these three, so Sm2CipherFormNamed receives no other from the
  // command line.
  unwrap_cmd
      ->add_option("--form", unwrap->form,
                   "an SM2 wrapping's form: der (as openssl pkeyutl -encrypt writes it), c1c3c2 or c1c2c3")
      ->capture_default_str()
      ->check(CLI::IsMember({"der", "c1c3c2", "c1c2c3"}));
  AddAlgOption(unwrap_cmd, unwrap->alg);
  CLI::Option *udata = unwrap_cmd->add_option("--data", unwrap->data_in, "a file to decrypt under the key");
  // As with wrap, an output place for data is accepted only together with --data.
  unwrap_cmd->add_option("--data-out", unwrap->data_out, "where to write the decrypted file")->needs(udata);
}

}  // namespace skftool
