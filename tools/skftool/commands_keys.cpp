// SM2 key pairs in containers: key gen, key import, key delete, sign and
// the container form of decrypt. Signing hashes on the host as signing
// clients do (SM3 over Z and the message, Z from the signer's public key
// and ID, through SKF_DigestInit) and has the token sign the digest; the
// signature and ciphertext forms are OpenSSL's, so that `openssl pkeyutl`
// is the other party.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "commands.h"

namespace skftool {
namespace {


// The container a key command works on, which of its key pairs, and an
// optional user login for the command.
struct KeyTarget {
  std::string device;
  std::string app;
  std::string container;
  bool encryption = false;
  LoginOption login;
  CLI::Option *container_option = nullptr;

  // Adds --app, --container, --encryption and the login options (and DEV
  // with with_device). Optional ones need --container.
  void AddTo(CLI::App *command, bool with_device, bool required) {
    if (with_device) AddDeviceArgument(command, device);
    CLI::Option *a = command->add_option("--app", app, "application name");
    container_option = command->add_option("--container", container, "container name");
    CLI::Option *e = command->add_flag("--encryption", encryption,
                                       "the container's encryption key pair (default: the signature key pair)");
    login.AddTo(command);
    if (required) {
      a->required();
      container_option->required();
      return;
    }
    container_option->needs(a);
    for (CLI::Option *option : {a, e, command->get_option("--pin"), command->get_option("--pin-stdin"),
                                command->get_option("--stay-logged-in")}) {
      option->needs(container_option);
    }
  }
  BOOL sign_flag() const { return encryption ? FALSE : TRUE; }
  const char *pair() const { return encryption ? "encryption" : "signature"; }
};

using KeyWork = std::function<int(Context &, const Application &, const Container &)>;

// Connects, opens the application, logs in if asked, opens the container
// and runs the work; everything is closed again (and the login ended) after.
int WithKeyContainer(Context &ctx, KeyTarget &t, const KeyWork &work) {
  return WithApplication(ctx, AppTarget{t.device, t.app}, [&](Context &c, const Application &app) {
    return WithLogin(c, app, t.login, [&](Context &c2, const Application &a) {
      Container container(a, t.container);
      return work(c2, a, container);
    });
  });
}

Bytes BlobBytes(const ECCPUBLICKEYBLOB &blob) {
  const auto *p = reinterpret_cast<const uint8_t *>(&blob);
  return Bytes(p, p + sizeof blob);
}

// The SKF error of a container without the named key pair, explained.
SkfError NoKeyPair(const SkfError &e, const std::string &container, const char *pair, bool needed = true) {
  return e.WithHint(fmt::format("the container \"{}\" holds no {} key pair{}", container, pair,
                                needed ? " (skftool key gen makes one)" : ""));
}

// ---- key gen, import, delete ----------------------------------------------

struct GenOptions {
  KeyTarget target;
  bool pem = false;
};

int KeyGen(Context &ctx, GenOptions &o) {
  return WithKeyContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    ECCPUBLICKEYBLOB pub{};
    if (o.target.encryption) {
      SKF_CHECK(c.lib, SKF_GenECCKeyPairExVexa, ct.handle(), FALSE, SGD_SM2_1, &pub);
    } else {
      SKF_CHECK(c.lib, SKF_GenECCKeyPair, ct.handle(), SGD_SM2_1, &pub);
    }
    Status(fmt::format("SM2 {} key pair generated in container \"{}\"", o.target.pair(), ct.name()));
    return PrintPublicKey(c, BlobBytes(pub), o.pem);
  });
}

struct ImportOptions {
  KeyTarget target;
  std::string in;
  bool envelope = false;
  bool pem = false;
};

int KeyImport(Context &ctx, ImportOptions &o) {
  if (o.envelope) o.target.encryption = true;  // an envelope always holds the encryption key pair
  Sm2KeyPairBlobs pair;
  {
    Bytes file = ReadInput(o.in);
    WipeOnExit wipe(file);
    Sm2PrivateKeyFromPem(file, pair);
  }
  return WithKeyContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    if (o.envelope) {
      // Built for the container: only its signature private key opens it.
      Bytes envelope = EnvelopeFor(Sm2PublicKeyOf(c, ct, true), pair);
      SKF_CHECK(c.lib, SKF_ImportECCKeyPair, ct.handle(), reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data()));
    } else {
      SKF_CHECK(c.lib, SKF_ImportExtECCKeyPair, ct.handle(), o.target.sign_flag(), &pair.pub, &pair.pri);
    }
    Status(fmt::format("SM2 {} key pair imported into container \"{}\"{}", o.target.pair(), ct.name(),
                       o.envelope ? " from an envelope" : ""));
    return PrintPublicKey(c, BlobBytes(pair.pub), o.pem);
  });
}

int KeyDelete(Context &ctx, KeyTarget &t) {
  return WithKeyContainer(ctx, t, [&](Context &c, const Application &, const Container &ct) {
    ULONG rv = SKF_CALL(c.lib, SKF_DeleteKeyPairOrCert, ct.handle(), t.sign_flag(), TRUE);
    if (rv == SAR_KEYNOTFOUNTERR) throw NoKeyPair(SkfError("SKF_DeleteKeyPairOrCert", rv), ct.name(), t.pair(), false);
    CheckSar("SKF_DeleteKeyPairOrCert", rv);
    Status(fmt::format("the {} key pair of container \"{}\" deleted", t.pair(), ct.name()));
    return 0;
  });
}

// ---- sign ---------------------------------------------------------------

struct SignOptions {
  KeyTarget target;
  std::string in = "-";
  std::string out = "-";
  std::string id = kDefaultSm2Id;
  bool der = false;
};

int Sign(Context &ctx, SignOptions &o) {
  Bytes message = ReadInput(o.in);
  return WithKeyContainer(ctx, o.target, [&](Context &c, const Application &app, const Container &ct) {
    ECCPUBLICKEYBLOB pub = Sm2PublicKeyOf(c, ct, !o.target.encryption);
    Bytes digest = Sm3WithZ(app.device(), pub, o.id, message);
    ECCSIGNATUREBLOB sig{};
    if (o.target.encryption) {
      SKF_CHECK(c.lib, SKF_ECCSignDataExVexa, ct.handle(), FALSE, digest.data(), static_cast<ULONG>(digest.size()),
                &sig);
    } else {
      SKF_CHECK(c.lib, SKF_ECCSignData, ct.handle(), digest.data(), static_cast<ULONG>(digest.size()), &sig);
    }
    Bytes raw = SignatureRaw(sig), der = SignatureDer(sig);
    if (c.json) {
      const size_t half = raw.size() / 2;
      Report(c,
             {{"container", ct.name()},
              {"pair", o.target.pair()},
              {"id", o.id},
              {"digest", ToHex(digest)},
              {"r", ToHex(raw.data(), half)},
              {"s", ToHex(raw.data() + half, half)},
              {"der", ToHex(der)}},
             [] {});
      return 0;
    }
    if (o.der) {
      WriteOutput(o.out, der);
    } else {
      std::string hex = ToHex(raw) + "\n";
      WriteOutput(o.out, Bytes(hex.begin(), hex.end()));
    }
    return 0;
  });
}

// ---- decrypt with a container's key ---------------------------------------

struct DecryptOptions {
  KeyTarget target;
  std::string form = "der";
};

int ContainerDecrypt(Context &ctx, DecryptOptions &o, const std::string &in, const std::string &out) {
  Bytes blob = CipherBlobOf(ReadInput(in), Sm2CipherFormNamed(o.form));
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  return WithKeyContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    ULONG len = Unpacked(cipher->CipherLen);  // the plaintext is as long as C2
    Bytes plain(len);
    WipeOnExit wipe(plain);
    ULONG rv = SKF_CALL(c.lib, SKF_ECCDecrypt, ct.handle(), o.target.sign_flag(), cipher, plain.data(), &len);
    if (rv == SAR_INDATAERR) {
      throw SkfError("SKF_ECCDecrypt", rv)
          .WithHint(fmt::format("the ciphertext does not decrypt with the {} key pair of container \"{}\": it was "
                                "made for another key{}, or it was changed",
                                o.target.pair(), ct.name(), o.target.encryption ? "" : " (--encryption?)"));
    }
    CheckSar("SKF_ECCDecrypt", rv);
    WriteOutput(out, Bytes(plain.begin(), plain.begin() + std::min<size_t>(len, plain.size())));
    return 0;
  });
}

}  // namespace

ECCPUBLICKEYBLOB Sm2PublicKeyOf(const Context &ctx, const Container &ct, bool sign) {
  const char *pair = sign ? "signature" : "encryption";
  Bytes blob;
  try {
    blob = FetchSized("SKF_ExportPublicKey", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(ctx.lib, SKF_ExportPublicKey, ct.handle(), sign ? TRUE : FALSE, out, len);
    });
  } catch (const SkfError &e) {
    throw NoKeyPair(e, ct.name(), pair);
  }
  if (blob.size() != sizeof(ECCPUBLICKEYBLOB)) {
    throw ToolError(fmt::format("the {} key pair of container \"{}\" is not an SM2 key pair", pair, ct.name()));
  }
  ECCPUBLICKEYBLOB pub{};
  std::memcpy(&pub, blob.data(), sizeof pub);
  return pub;
}

DecryptForm AddContainerDecrypt(CLI::App *decrypt) {
  auto o = std::make_shared<DecryptOptions>();
  o->target.AddTo(decrypt, false, false);
  CLI::Option *container = o->target.container_option;
  decrypt
      ->add_option("--form", o->form,
                   "with --container: the ciphertext's form, der (as openssl pkeyutl -encrypt writes it), c1c3c2 "
                   "or c1c2c3 (raw, C1 = 04 || x || y)")
      ->capture_default_str()
      ->check(CLI::IsMember({"der", "c1c3c2", "c1c2c3"}))
      ->needs(container);
  for (const char *session_only : {"--alg", "--key", "--key-stdin", "--iv", "--pad"}) {
    container->excludes(decrypt->get_option(session_only));
  }
  return [o](Context &ctx, const std::string &device, const std::string &in,
             const std::string &out) -> std::optional<int> {
    if (o->target.container_option->count() == 0) return std::nullopt;
    o->target.device = device;
    return ContainerDecrypt(ctx, *o, in, out);
  };
}

void AddKeyCommands(CLI::App &app, Dispatch &dispatch) {
  CLI::App *key = app.add_subcommand("key", "Generate, import and delete the SM2 key pairs of a container");
  key->require_subcommand(1);

  auto gen = std::make_shared<GenOptions>();
  CLI::App *gen_cmd = dispatch.Add(key, "gen", "Generate an SM2 key pair on the token and print its public key",
                                   [gen](Context &ctx) { return KeyGen(ctx, *gen); });
  gen->target.AddTo(gen_cmd, true, true);
  gen_cmd->add_flag("--pem", gen->pem, "print only the public key as PEM");

  auto imp = std::make_shared<ImportOptions>();
  CLI::App *imp_cmd =
      dispatch.Add(key, "import", "Import an SM2 private key from a PEM file (--in FILE or standard input)",
                   [imp](Context &ctx) { return KeyImport(ctx, *imp); });
  imp->target.AddTo(imp_cmd, true, true);
  imp_cmd->add_option("--in", imp->in, "the PEM private key file (default: standard input)");
  imp_cmd->add_flag("--envelope", imp->envelope,
                    "import as the encryption key pair in an envelope built for the container (the key encrypted "
                    "under an SM4 key wrapped for its signature key pair), not in the clear");
  imp_cmd->add_flag("--pem", imp->pem, "print only the public key as PEM");

  auto del = std::make_shared<KeyTarget>();
  CLI::App *del_cmd = dispatch.Add(key, "delete", "Delete a key pair of a container",
                                   [del](Context &ctx) { return KeyDelete(ctx, *del); });
  del->AddTo(del_cmd, true, true);

  auto sign = std::make_shared<SignOptions>();
  CLI::App *sign_cmd = dispatch.Add(&app, "sign",
                                    "Sign a file with a container's SM2 key: SM3 with Z on the host, the signature "
                                    "on the token; r || s in hex, or --der",
                                    [sign](Context &ctx) { return Sign(ctx, *sign); });
  sign->target.AddTo(sign_cmd, true, true);
  sign_cmd->add_option("--in", sign->in, "the file to sign, - for standard input")->capture_default_str();
  sign_cmd->add_option("--out", sign->out, "where to write the signature, - for standard output")
      ->capture_default_str();
  sign_cmd->add_option("--id", sign->id, "the signer's ID that Z is computed with")
      ->capture_default_str()
      ->check(CLI::Validator([](std::string &v) { return v.empty() ? "the ID must not be empty" : ""; }, ""));
  sign_cmd->add_flag("--der", sign->der, "the DER ECDSA-Sig-Value, as openssl pkeyutl -verify takes it");
}

}  // namespace skftool
