// Key pairs in containers: key gen (SM2, or RSA of 1024 or 2048 bits), key
// import and key delete of SM2 pairs, sign and the container form of
// decrypt with either. Signing hashes on the host as signing clients do
// (SM2: SM3 over Z and the message, Z from the signer's public key and ID;
// RSA: the SHA-256 or SHA-1 DigestInfo; both through SKF_DigestInit) and
// has the token sign; the signature and ciphertext forms are OpenSSL's, so
// that `openssl pkeyutl` and `openssl dgst` are the other party.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.h"

namespace skftool {
namespace {


// Copies the struct byte for byte, so the result has the length of an ECCPUBLICKEYBLOB. That
// length is what PrintPublicKey and IsRsaBlob tell the algorithm by, so the bytes must not be
// trimmed to the coordinates in use.
Bytes BlobBytes(const ECCPUBLICKEYBLOB &blob) {
  const auto *p = reinterpret_cast<const uint8_t *>(&blob);
  return Bytes(p, p + sizeof blob);
}

// The SKF error of a container without the named key pair, explained.
SkfError NoKeyPair(const SkfError &e, const std::string &container, const char *pair, bool needed = true) {
  // The hint about key gen suits commands that need the pair in order to work. KeyDelete passes
  // needed as false, since advising someone to make a key pair they were about to delete would be
  // no help.
  return e.WithHint(fmt::format("the container \"{}\" holds no {} key pair{}", container, pair,
                                needed ? " (skftool key gen makes one)" : ""));
}

// The public-key blob of one of the container's key pairs: an
// RSAPUBLICKEYBLOB or an ECCPUBLICKEYBLOB by its size.
Bytes PublicKeyBlobOf(const Context &ctx, const Container &ct, bool sign) {
  try {
    // The flag passed to the token chooses between the container's two pairs: TRUE exports the
    // signature pair's public key, FALSE the encryption pair's. Callers that hold a target pass
    // !encryption() for it.
    return FetchSized("SKF_ExportPublicKey", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(ctx.lib, SKF_ExportPublicKey, ct.handle(), sign ? TRUE : FALSE, out, len);
    });
  } catch (const SkfError &e) {
    throw NoKeyPair(e, ct.name(), sign ? "signature" : "encryption");
  }
}

// The size stands in for a type tag: the blobs carry none, and the two structs differ in length.
// Sign, decrypt, verify and the replace check all branch on this, so a blob must reach them with
// its full struct length.
bool IsRsaBlob(const Bytes &blob) { return blob.size() == sizeof(RSAPUBLICKEYBLOB); }

// The public-key blob of a pair the container holds; empty when it holds none.
Bytes HeldPublicKey(const Context &ctx, const Container &ct, bool sign) {
  try {
    // Turns the exception of PublicKeyBlobOf into an empty result, so that RefuseToReplace can ask
    // about both pairs without a try block for each. An empty blob is not RSA either, which is why
    // callers test empty() before they compare the kind.
    return PublicKeyBlobOf(ctx, ct, sign);
  } catch (const SkfError &) {
    return {};
  }
}

// Refuses to overwrite a key pair the container holds, unless replace: the
// old private key would be lost and a certificate for it would no longer match.
void RefuseToReplace(const Context &ctx, const Container &ct, const ContainerTarget &t, bool rsa, bool replace) {
  // With --replace nothing is read from the container beforehand, so neither of the checks below
  // applies.
  if (replace) return;
  // A container holds keys of one algorithm: a pair of the other replaces
  // both of its pairs.
  const bool sign = t.sign_flag() == TRUE;
  // The pair of the other use is looked at first, because it is the one the user did not name and
  // would not expect to lose. Example: key gen --rsa 2048 for the signature pair, in a container
  // with an SM2 encryption pair: other is an ECC blob, IsRsaBlob gives false while rsa is true,
  // and the command stops here. An other pair of the same algorithm passes, since both can stay
  // side by side.
  Bytes other = HeldPublicKey(ctx, ct, !sign);
  if (!other.empty() && IsRsaBlob(other) != rsa) {
    throw ToolError(fmt::format("the container \"{}\" holds an {} {} key pair, which an {} key pair would replace: "
                                "use another container, or --replace",
                                ct.name(), BlobKind(other), sign ? "encryption" : "signature", rsa ? "RSA" : "SM2"));
  }
  // The pair of the same use is refused whatever its algorithm, as it would be overwritten in
  // either case. An empty blob means the slot is free and the command may go on.
  Bytes held = HeldPublicKey(ctx, ct, sign);
  if (held.empty()) return;
  // The certificate has no say in whether the command is refused; it is fetched so that the
  // message can tell what else would be affected.
  std::optional<Bytes> cert = StoredCertificate(ctx, ct, t.sign_flag() == TRUE);
  std::string with_cert;
  if (cert) {
    std::string subject;
    // A stored certificate need not parse, because cert import --raw takes bytes as they are. In
    // that case the subject stays empty and the message mentions the certificate without a name,
    // rather than failing with a parsing error.
    try {
      subject = fmt::format(" \"{}\"", DescribeCertificate(*cert).subject);
    } catch (const ToolError &) {
    }
    with_cert = fmt::format(" and its certificate{}, which would no longer match", subject);
  }
  throw ToolError(fmt::format("the container \"{}\" already holds an {} {} key pair{}: --replace replaces it (the "
                              "old private key is then lost)",
                              ct.name(), BlobKind(held), t.pair(), with_cert));
}

// Runs a long token call with a progress indication: a line saying what
// runs, and while it runs a dot a second when standard error is a
// terminal.
template <typename Work>
void WithProgress(const std::string &what, Work &&work) {
  // Goes to standard error, so that the public key printed on standard output can still be piped
  // or redirected. The flush is needed because the line has no newline yet and would otherwise
  // stay in a buffer if the stream has one.
  std::fprintf(stderr, "%s", what.c_str());
  std::fflush(stderr);
  std::mutex m;
  std::condition_variable done_cv;
  // Guarded by m, and written once, by finish. The dots thread reads it through the wait
  // predicate.
  bool done = false;
  std::thread dots;
  // Without a terminal no thread is started and dots stays not joinable, which finish checks
  // before it joins. A log file thus gets the line and its newline without dots.
  if (isatty(STDERR_FILENO)) {
    dots = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      // wait_for with a predicate returns the predicate's value: false after a second without
      // done, which prints a dot, and true once done is set, which ends the loop. The predicate
      // also covers a spurious wakeup and a notification sent before the thread began to wait, so
      // neither can leave the loop running. A call of about 3.5 seconds prints three dots.
      while (!done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
        std::fputc('.', stderr);
        std::fflush(stderr);
      }
    });
  }
  // Must run on both ways out of work. A std::thread destroyed while joinable ends the process
  // through std::terminate, and the thread uses m, done_cv and done by reference, so it has to be
  // joined before they go out of scope. The lock is released before the join, since the thread
  // needs it to wake up and see done.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    done_cv.notify_one();
    if (dots.joinable()) dots.join();
    std::fputc('\n', stderr);
  };
  // The exception is passed on unchanged after the line has been ended, so the error message
  // starts on a line of its own.
  try {
    work();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// ---- key gen, import, delete ----------------------------------------------

struct GenOptions {
  ContainerTarget target;
  // Set by --rsa, which accepts 1024 or 2048. The validator runs on values given on the command
  // line, so the default 0 passes and remains the mark for SM2.
  ULONG rsa_bits = 0;  // 0: SM2
  bool pem = false;
  bool replace = false;
};

Bytes GenerateRsa(Context &c, const GenOptions &o, const Container &ct) {
  // Zeroed first, then filled by the token. The whole struct is returned, not just the modulus in
  // use, so that PrintPublicKey recognizes it by its size.
  RSAPUBLICKEYBLOB pub{};
  WithProgress(fmt::format("generating an RSA {}-bit {} key pair on the token", o.rsa_bits, o.target.pair()), [&] {
    // The standard call has no argument for the pair and is used for the signature pair. The
    // encryption pair goes through the ExVexa variant, which takes a flag for it: FALSE, as in the
    // export calls. The same split appears in KeyGen and in both signing functions.
    if (o.target.encryption()) {
      SKF_CHECK(c.lib, SKF_GenRSAKeyPairExVexa, ct.handle(), FALSE, o.rsa_bits, &pub);
    } else {
      SKF_CHECK(c.lib, SKF_GenRSAKeyPair, ct.handle(), o.rsa_bits, &pub);
    }
  });
  Status(fmt::format("RSA {}-bit {} key pair generated in container \"{}\"", o.rsa_bits, o.target.pair(), ct.name()));
  const auto *p = reinterpret_cast<const uint8_t *>(&pub);
  return Bytes(p, p + sizeof pub);
}

int KeyGen(Context &ctx, GenOptions &o) {
  return WithContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    // Has to come before the generation: once the token has made the new pair, the old private key
    // cannot be brought back. The fourth argument is the algorithm about to be made, true for RSA.
    RefuseToReplace(c, ct, o.target, o.rsa_bits != 0, o.replace);
    if (o.rsa_bits != 0) return PrintPublicKey(c, GenerateRsa(c, o, ct), o.pem);
    ECCPUBLICKEYBLOB pub{};
    if (o.target.encryption()) {
      SKF_CHECK(c.lib, SKF_GenECCKeyPairExVexa, ct.handle(), FALSE, SGD_SM2_1, &pub);
    } else {
      SKF_CHECK(c.lib, SKF_GenECCKeyPair, ct.handle(), SGD_SM2_1, &pub);
    }
    Status(fmt::format("SM2 {} key pair generated in container \"{}\"", o.target.pair(), ct.name()));
    return PrintPublicKey(c, BlobBytes(pub), o.pem);
  });
}

// Filled by the options of key import. An empty in is what ReadInput gets when --in is left out,
// which the option's help describes as standard input.
struct ImportOptions {
  ContainerTarget target;
  std::string in;
  bool envelope = false;
  bool pem = false;
  bool replace = false;
};

// An RSA key pair from a PEM file, imported in the clear.
int ImportRsa(Context &ctx, ImportOptions &o, const Bytes &file) {
  // Checked before the key is parsed and before the container is opened, so the mistake is
  // reported without touching the token.
  if (o.envelope) throw UsageError("--envelope takes SM2 keys; an RSA key is imported in the clear");
  RsaKeyPairBlob pair;
  RsaPrivateKeyFromPem(file, pair);
  // The key file has been parsed by now, so a PEM file that cannot be read as an RSA key fails
  // before the container is opened and leaves its keys as they were.
  return WithContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    RefuseToReplace(c, ct, o.target, true, o.replace);
    SKF_CHECK(c.lib, SKF_ImportExtRSAKeyPair, ct.handle(), o.target.sign_flag(), &pair.pri);
    Status(fmt::format("RSA {}-bit {} key pair imported into container \"{}\"", Unpacked(pair.pri.BitLen),
                       o.target.pair(), ct.name()));
    // The public half is derived from the imported blob, not read back from the token, so what is
    // printed describes the key in the file.
    RSAPUBLICKEYBLOB pub = pair.Public();
    const auto *p = reinterpret_cast<const uint8_t *>(&pub);
    return PrintPublicKey(c, Bytes(p, p + sizeof pub), o.pem);
  });
}

int KeyImport(Context &ctx, ImportOptions &o) {
  // Must precede WithContainer and RefuseToReplace, which go by the target. Otherwise the check
  // would protect the signature pair while the envelope replaced the encryption pair. It overrides
  // whatever pair the command line named.
  if (o.envelope) o.target.set_encryption(true);  // an envelope always holds the encryption key pair
  Sm2KeyPairBlobs pair;
  {
    // The block limits how long the PEM text stays in memory. The guard is declared after file and
    // so is destroyed before it, while the buffer still exists. For an SM2 key that happens before
    // the container is opened; for an RSA key the return runs ImportRsa first, which uses file by
    // reference, and the guard acts afterwards.
    Bytes file = ReadInput(o.in);
    WipeOnExit wipe(file);
    if (IsRsaPrivateKeyPem(file)) return ImportRsa(ctx, o, file);
    Sm2PrivateKeyFromPem(file, pair);
  }
  return WithContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    RefuseToReplace(c, ct, o.target, false, o.replace);
    if (o.envelope) {
      // Built for the container: only its signature private key opens it.
      Bytes envelope = EnvelopeFor(Sm2PublicKeyOf(c, ct, true), pair);
      SKF_CHECK(c.lib, SKF_ImportECCKeyPair, ct.handle(), reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data()));
    } else {
      // The clear import works for either pair: sign_flag() tells the token which one the two
      // blobs become.
      SKF_CHECK(c.lib, SKF_ImportExtECCKeyPair, ct.handle(), o.target.sign_flag(), &pair.pub, &pair.pri);
    }
    Status(fmt::format("SM2 {} key pair imported into container \"{}\"{}", o.target.pair(), ct.name(),
                       o.envelope ? " from an envelope" : ""));
    return PrintPublicKey(c, BlobBytes(pair.pub), o.pem);
  });
}

int KeyDelete(Context &ctx, ContainerTarget &t) {
  return WithContainer(ctx, t, [&](Context &c, const Application &, const Container &ct) {
    // SKF_CALL hands back the code where SKF_CHECK would throw, so a missing pair can be told from
    // other failures and get a message naming the container and the pair. The remaining codes go
    // through CheckSar.
    ULONG rv = SKF_CALL(c.lib, SKF_DeleteKeyPairOrCert, ct.handle(), t.sign_flag(), TRUE);
    if (rv == SAR_KEYNOTFOUNTERR) throw NoKeyPair(SkfError("SKF_DeleteKeyPairOrCert", rv), ct.name(), t.pair(), false);
    CheckSar("SKF_DeleteKeyPairOrCert", rv);
    Status(fmt::format("the {} key pair of container \"{}\" deleted", t.pair(), ct.name()));
    return 0;
  });
}

// ---- sign ---------------------------------------------------------------

struct SignOptions {
  ContainerTarget target;
  std::string in = "-";
  std::string out = "-";
  std::string id = kDefaultSm2Id;
  std::string hash = "sha256";
  // Null until AddDigestOptions fills them in. CheckDigestOptions dereferences both, so a command
  // that uses SignOptions has to register its options that way before Sign can run.
  CLI::Option *hash_option = nullptr;
  CLI::Option *id_option = nullptr;
  bool der = false;
};

// --hash belongs to RSA keys and --id to SM2 keys: the other is a usage
// mistake, said so rather than ignored.
void CheckDigestOptions(bool rsa, const CLI::Option *hash, const CLI::Option *id) {
  // The test is on count(), the times the option was given, not on the value. The value would not
  // do: hash holds "sha256" and id its default even if the user typed neither, and each signature
  // would then be refused for one or the other.
  if (!rsa && hash->count() != 0)
    throw UsageError("--hash is for RSA keys; an SM2 signature is made over SM3 with Z (--id)");
  if (rsa && id->count() != 0)
    throw UsageError("--id is for SM2 keys; an RSA signature is made over the DigestInfo of --hash");
}

// Writes a signature: the JSON report, the bytes as OpenSSL takes them
// (--der), or hex.
void WriteSignature(const Context &c, const SignOptions &o, const Bytes &binary, const std::string &hex,
                    nlohmann::json report) {
  // JSON output comes first and carries the signature in hex whatever --der says. Of the other two
  // forms, --der writes the bytes with nothing added, as a trailing newline would become part of
  // the signature file, while the hex text ends in one.
  if (c.json) {
    Report(c, std::move(report), [] {});
  } else if (o.der) {
    WriteOutput(o.out, binary);
  } else {
    std::string line = hex + "\n";
    WriteOutput(o.out, Bytes(line.begin(), line.end()));
  }
}

void SignRsa(Context &c, const SignOptions &o, const Application &app, const Container &ct, const Bytes &message) {
  Bytes info = DigestInfoOf(app.device(), o.hash, message);
  // Sized for the largest modulus, since the key's length is not looked up here. len goes in as
  // the room available and comes back as the signature's length.
  Bytes sig(MAX_RSA_MODULUS_LEN);
  ULONG len = static_cast<ULONG>(sig.size());
  if (o.target.encryption()) {
    SKF_CHECK(c.lib, SKF_RSASignDataExVexa, ct.handle(), FALSE, info.data(), static_cast<ULONG>(info.size()),
              sig.data(), &len);
  } else {
    SKF_CHECK(c.lib, SKF_RSASignData, ct.handle(), info.data(), static_cast<ULONG>(info.size()), sig.data(), &len);
  }
  // Cuts the buffer to what was written: a 1024-bit key gives 128 bytes, and the rest of the
  // buffer would otherwise be written out as part of the signature. The minimum keeps a larger len
  // from growing the vector with zeros.
  sig.resize(std::min<size_t>(len, sig.size()));
  WriteSignature(c, o, sig, ToHex(sig),
                 {{"container", ct.name()},
                  {"pair", o.target.pair()},
                  {"hash", o.hash},
                  {"digest_info", ToHex(info)},
                  {"signature", ToHex(sig)}});
}

void SignSm2(Context &c, const SignOptions &o, const Application &app, const Container &ct, const Bytes &blob,
             const Bytes &message) {
  // Z depends on the signer's public key, so the key exported from the container goes into the
  // digest. A verifier has to use the same key and the same ID, or its digest differs and the
  // signature does not verify.
  ECCPUBLICKEYBLOB pub{};
  std::memcpy(&pub, blob.data(), std::min(blob.size(), sizeof pub));
  Bytes digest = Sm3WithZ(app.device(), pub, o.id, message);
  ECCSIGNATUREBLOB sig{};
  if (o.target.encryption()) {
    SKF_CHECK(c.lib, SKF_ECCSignDataExVexa, ct.handle(), FALSE, digest.data(), static_cast<ULONG>(digest.size()),
              &sig);
  } else {
    SKF_CHECK(c.lib, SKF_ECCSignData, ct.handle(), digest.data(), static_cast<ULONG>(digest.size()), &sig);
  }
  // One signature in two forms: raw is r followed by s, printed as hex, and der is what --der
  // writes. With 64 raw bytes half is 32, so r is bytes 0 to 31 and s bytes 32 to 63.
  Bytes raw = SignatureRaw(sig), der = SignatureDer(sig);
  const size_t half = raw.size() / 2;
  WriteSignature(c, o, der, ToHex(raw),
                 {{"container", ct.name()},
                  {"pair", o.target.pair()},
                  {"id", o.id},
                  {"digest", ToHex(digest)},
                  {"r", ToHex(raw.data(), half)},
                  {"s", ToHex(raw.data() + half, half)},
                  {"der", ToHex(der)}});
}

int Sign(Context &ctx, SignOptions &o) {
  // Read before the container is opened, so a file that cannot be read fails without a session on
  // the token.
  Bytes message = ReadInput(o.in);
  return WithContainer(ctx, o.target, [&](Context &c, const Application &app, const Container &ct) {
    // The algorithm is not asked of the user: the exported public key decides it. A container
    // without the pair stops here with the hint of NoKeyPair, before anything is hashed. The
    // option check has to wait for this blob, because which of --hash and --id is wrong depends on
    // it.
    Bytes blob = PublicKeyBlobOf(c, ct, !o.target.encryption());
    CheckDigestOptions(IsRsaBlob(blob), o.hash_option, o.id_option);
    if (IsRsaBlob(blob)) {
      SignRsa(c, o, app, ct, message);
    } else {
      SignSm2(c, o, app, ct, blob, message);
    }
    return 0;
  });
}

// ---- decrypt with a container's key ---------------------------------------

struct DecryptOptions {
  // The form matters for SM2 ciphertexts; RsaDecrypt does not look at it. Its values are limited
  // by the --form validator to the names that are passed to Sm2CipherFormNamed.
  ContainerTarget target;
  std::string form = "der";
};

// The hint for a ciphertext that the key pair does not take.
SkfError NotForThisKey(const char *function, ULONG rv, const DecryptOptions &o, const Container &ct) {
  // The function name is more than a label for the error: the hint about PKCS #1 v1.5 padding is
  // added when it equals "SKF_RSADecrypt", so the string here and the one in RsaDecrypt have to
  // stay the same. "(--enc?)" is added when the signature pair was used, as the ciphertext may
  // have been made for the container's other pair.
  return SkfError(function, rv)
      .WithHint(fmt::format("the ciphertext does not decrypt with the {} key pair of container \"{}\": it was "
                            "made for another key{}, or it was changed{}",
                            o.target.pair(), ct.name(), o.target.encryption() ? "" : " (--enc?)",
                            std::string(function) == "SKF_RSADecrypt"
                                ? "; only PKCS #1 v1.5 ciphertexts are taken (openssl pkeyutl -encrypt without "
                                  "-pkeyopt rsa_padding_mode:oaep)"
                                : ""));
}

// An RSA ciphertext is the PKCS #1 v1.5 block as openssl pkeyutl -encrypt
// writes it.
Bytes RsaDecrypt(Context &c, const DecryptOptions &o, const Container &ct, Bytes &input) {
  // PKCS #1 v1.5 padding takes at least 11 bytes, so the plaintext is shorter than the modulus and
  // a buffer of the largest modulus length is enough.
  Bytes plain(MAX_RSA_MODULUS_LEN);
  ULONG len = static_cast<ULONG>(plain.size());
  ULONG rv = SKF_CALL(c.lib, SKF_RSADecrypt, ct.handle(), o.target.sign_flag(), input.data(),
                      static_cast<ULONG>(input.size()), plain.data(), &len);
  // Told apart from the codes below because a ciphertext of the wrong length has a plainer cause
  // than a wrong key, for instance a file that holds hex or base64 text instead of the bytes.
  if (rv == SAR_INVALIDPARAMERR) {
    throw SkfError("SKF_RSADecrypt", rv)
        .WithHint(fmt::format("an RSA ciphertext is as long as the modulus (128 or 256 bytes), not {}", input.size()));
  }
  // A buffer that is too small says nothing about the ciphertext, so that code skips the hint and
  // is reported by CheckSar as it stands.
  if (rv != SAR_OK && rv != SAR_BUFFER_TOO_SMALL) throw NotForThisKey("SKF_RSADecrypt", rv, o, ct);
  CheckSar("SKF_RSADecrypt", rv);
  // len now holds the plaintext's length. Without the cut the output would be filled up with zeros
  // to the full buffer size.
  plain.resize(std::min<size_t>(len, plain.size()));
  return plain;
}

Bytes Sm2Decrypt(Context &c, const DecryptOptions &o, const Container &ct, const Bytes &input) {
  // The input is brought into the token's cipher struct first, so a ciphertext that does not fit
  // the chosen form is dealt with before the token is called. The bytes stay owned by blob, and
  // cipher points into them, so blob must live until the call returns.
  Bytes blob = CipherBlobOf(input, Sm2CipherFormNamed(o.form));
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  ULONG len = Unpacked(cipher->CipherLen);  // the plaintext is as long as C2
  Bytes plain(len);
  ULONG rv = SKF_CALL(c.lib, SKF_ECCDecrypt, ct.handle(), o.target.sign_flag(), cipher, plain.data(), &len);
  // This code is taken as the sign of a ciphertext that does not fit the key. Other codes keep
  // their own text.
  if (rv == SAR_INDATAERR) throw NotForThisKey("SKF_ECCDecrypt", rv, o, ct);
  CheckSar("SKF_ECCDecrypt", rv);
  plain.resize(std::min<size_t>(len, plain.size()));
  return plain;
}

int ContainerDecrypt(Context &ctx, DecryptOptions &o, const std::string &in, const std::string &out) {
  Bytes input = ReadInput(in);
  return WithContainer(ctx, o.target, [&](Context &c, const Application &, const Container &ct) {
    // The public key of the pair decides the algorithm, as in Sign. A container without that pair
    // fails in PublicKeyBlobOf, before a decryption is tried.
    Bytes plain = IsRsaBlob(PublicKeyBlobOf(c, ct, !o.target.encryption())) ? RsaDecrypt(c, o, ct, input)
                                                                            : Sm2Decrypt(c, o, ct, input);
    // Declared after plain, so it is destroyed first, while the buffer still exists, and it also
    // runs when WriteOutput throws.
    WipeOnExit wipe(plain);
    WriteOutput(out, plain);
    return 0;
  });
}

}  // namespace

ECCPUBLICKEYBLOB Sm2PublicKeyOf(const Context &ctx, const Container &ct, bool sign) {
  Bytes blob = PublicKeyBlobOf(ctx, ct, sign);
  // The size check has to come before the memcpy, which reads a full ECCPUBLICKEYBLOB. It also
  // turns an RSA pair into a clear message instead of a struct filled with pieces of a modulus.
  if (blob.size() != sizeof(ECCPUBLICKEYBLOB)) {
    throw ToolError(fmt::format("the {} key pair of container \"{}\" is not an SM2 key pair",
                                sign ? "signature" : "encryption", ct.name()));
  }
  ECCPUBLICKEYBLOB pub{};
  std::memcpy(&pub, blob.data(), sizeof pub);
  return pub;
}

DecryptForm AddContainerDecrypt(CLI::App *decrypt) {
  // Shared with the returned function: CLI11 writes the parsed values into this object after
  // AddContainerDecrypt has returned, so it must not live on the stack.
  auto o = std::make_shared<DecryptOptions>();
  o->target.AddTo(decrypt, false, true);
  decrypt
          ->add_option("--form", o->form,
                       "with a container and an SM2 key: the ciphertext's form, der (as openssl pkeyutl -encrypt "
                       "writes it), c1c3c2 or c1c2c3 (raw, C1 = 04 || x || y); an RSA ciphertext is the PKCS #1 v1.5 "
                       "block openssl pkeyutl -encrypt writes")
          ->capture_default_str()
          ->check(CLI::IsMember({"der", "c1c3c2", "c1c2c3"}));
  return [o, decrypt](Context &ctx, const std::string &device, const std::string &in,
                            const std::string &out) -> std::optional<int> {
    // Without a container named, the command belongs to the session-key form. Options that make
    // sense with a container are refused first, and nullopt then tells the caller to do the work
    // itself. An int is the exit code of a finished decryption.
    if (!o->target.named()) {
      for (const char *container_only : {"--form", "--sign", "--enc", "--pin", "--pin-stdin", "--stay-logged-in"}) {
        // get_option throws when the name is not registered, so each name in these two lists must
        // exist on the decrypt command. A flag that is renamed or removed has to be changed here
        // as well. Counting occurrences, as in CheckDigestOptions, keeps the default of --form
        // from being taken for user input.
        if (decrypt->get_option(container_only)->count() != 0)
          throw UsageError(fmt::format("{} is for a container's key: name APP and NAME", container_only));
      }
      return std::nullopt;
    }
    for (const char *session_only : {"--alg", "--key", "--key-stdin", "--iv", "--pad", "--nopad"}) {
      if (decrypt->get_option(session_only)->count() != 0)
        throw UsageError(fmt::format("{} is for a session key: leave out APP and NAME", session_only));
    }
    // The device is parsed by the caller's command, not by this target, so it is copied in before
    // WithContainer uses the target.
    o->target.device = device;
    return ContainerDecrypt(ctx, *o, in, out);
  };
}

namespace {

// ---- verify -------------------------------------------------------------

struct VerifyOptions {
  // Names either a container whose public key is used or, together with pubkey, just the device
  // that does the verification.
  ContainerTarget target;
  std::string in = "-";
  std::string sig;
  std::string pubkey;
  std::string id = kDefaultSm2Id;
  std::string hash = "sha256";
  CLI::Option *hash_option = nullptr;
  CLI::Option *id_option = nullptr;
};

// A signature file: the bytes as sign --der writes them, or the hex text
// sign prints.
Bytes SignatureBytes(const Bytes &file) {
  // The text is a trimmed copy used to test for hex. If the test fails the untouched file is
  // returned, since a binary signature may well end in a byte such as 0x0A or 0x20 that the
  // trimming would take away.
  std::string text(file.begin(), file.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  bool hex = !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  return hex ? FromHex(text) : file;
}

// The answers of a verification that mean "not this signature", as
// opposed to a failure to verify at all.
bool NotVerified(ULONG rv) {
  // These codes lead to "Verification failure" and exit code 1; a code outside the list is thrown
  // as an error. Adding a code here therefore turns an error into a verdict about the signature.
  return rv == SAR_FAIL || rv == SAR_INDATAERR || rv == SAR_HASHNOTEQUALERR || rv == SAR_RSADECERR ||
         rv == SAR_INVALIDPARAMERR;
}

// pub is taken by value because the token call wants a pointer to a non-const key, and the
// caller's copy should not be exposed to it. VerifyRsa does the same with its key and its
// signature.
bool VerifySm2(const Device &device, const VerifyOptions &o, ECCPUBLICKEYBLOB pub, const Bytes &message,
               const Bytes &signature) {
  ECCSIGNATUREBLOB sig{};
  // Both forms that sign can produce are accepted here, DER from --der and r || s from the hex
  // text after SignatureBytes. Something else is an error, not a failed verification, because no
  // signature could be read from it.
  if (!skfclient::Sm2SignatureBlobOf(signature, &sig))
    throw ToolError("the signature is neither a DER ECDSA-Sig-Value nor r || s (64 bytes)");
  Bytes digest = Sm3WithZ(device, pub, o.id, message);
  ULONG rv = SKF_CALL(device.lib(), SKF_ECCVerify, device.handle(), &pub, digest.data(),
                      static_cast<ULONG>(digest.size()), &sig);
  if (rv == SAR_OK) return true;
  if (NotVerified(rv)) return false;
  // What is left is neither success nor a verdict, for example a trouble with the device, and is
  // raised as an error. The return after it satisfies the compiler.
  CheckSar("SKF_ECCVerify", rv);
  return false;
}

bool VerifyRsa(const Device &device, const VerifyOptions &o, RSAPUBLICKEYBLOB pub, const Bytes &message,
               Bytes signature) {
  // The hash has to be the one used for signing: a signature made with --hash sha1 does not verify
  // against the default sha256, because the DigestInfo differs.
  Bytes info = DigestInfoOf(device, o.hash, message);
  ULONG rv = SKF_CALL(device.lib(), SKF_RSAVerify, device.handle(), &pub, info.data(), static_cast<ULONG>(info.size()),
                      signature.data(), static_cast<ULONG>(signature.size()));
  if (rv == SAR_OK) return true;
  if (NotVerified(rv)) return false;
  CheckSar("SKF_RSAVerify", rv);
  return false;
}

int VerifyWithKey(Context &ctx, const Device &device, const VerifyOptions &o, const Bytes &blob, const Bytes &message,
                  const Bytes &signature) {
  const bool rsa = IsRsaBlob(blob);
  // Comes after the key is known and before the digest is computed, as in Sign. Verify reaches
  // this function from both of its branches, so --pubkey and a container's key follow the same
  // rule.
  CheckDigestOptions(rsa, o.hash_option, o.id_option);
  bool ok = false;
  if (rsa) {
    RSAPUBLICKEYBLOB pub{};
    std::memcpy(&pub, blob.data(), sizeof pub);
    ok = VerifyRsa(device, o, pub, message, signature);
  } else {
    ECCPUBLICKEYBLOB pub{};
    std::memcpy(&pub, blob.data(), std::min(blob.size(), sizeof pub));
    ok = VerifySm2(device, o, pub, message, signature);
  }
  Report(ctx, {{"verified", ok}, {"key", BlobKind(blob)}}, [&] { fmt::print("{}\n", ok ? "Verified OK" : "Verification failure"); });
  // The exit code carries the verdict, so scripts can test it without reading the output.
  return ok ? 0 : 1;
}

Bytes BlobOfPem(const Bytes &pem) {
  PublicKeyBlob key = PublicKeyFromPem(pem);
  // Returns the full struct of the kind that was read, so that IsRsaBlob can tell the two apart by
  // size, just as with a blob exported by the token.
  const auto *p = key.sm2 ? reinterpret_cast<const uint8_t *>(&key.ecc) : reinterpret_cast<const uint8_t *>(&key.rsa);
  return Bytes(p, p + (key.sm2 ? sizeof key.ecc : sizeof key.rsa));
}

int Verify(Context &ctx, VerifyOptions &o) {
  Bytes message = ReadInput(o.in);
  Bytes signature = SignatureBytes(ReadInput(o.sig));
  // With --pubkey no application or container is opened: the device is enough, as it gets the
  // public key with the call. Naming a container as well would leave open which key is meant, so
  // that is refused.
  if (!o.pubkey.empty()) {
    if (o.target.named()) throw UsageError("--pubkey or a container, not both");
    Bytes blob = BlobOfPem(ReadInput(o.pubkey));
    Device device(ctx, o.target.device);
    return VerifyWithKey(ctx, device, o, blob, message, signature);
  }
  return WithContainer(ctx, o.target, [&](Context &c, const Application &app, const Container &ct) {
    Bytes blob = PublicKeyBlobOf(c, ct, !o.target.encryption());
    return VerifyWithKey(c, app.device(), o, blob, message, signature);
  });
}

void AddDigestOptions(CLI::App *command, std::string &id, std::string &hash, CLI::Option **id_option,
                      CLI::Option **hash_option) {
  *id_option = command->add_option("--id", id, "SM2 keys: the signer's ID that Z is computed with")
                   ->capture_default_str()
                   ->check(CLI::Validator([](std::string &v) { return v.empty() ? "the ID must not be empty" : ""; }, ""));
  *hash_option = command->add_option("--hash", hash, "RSA keys: the hash signed")
                     ->capture_default_str()
                     ->check(CLI::IsMember({"sha256", "sha1"}));
}

}  // namespace

void AddKeyCommands(CLI::App &app, Dispatch &dispatch) {
  CLI::App *key = app.add_subcommand("key", "Generate, import and delete the key pairs of a container");
  key->require_subcommand(1);

  // The options live in a shared_ptr captured by the command's function, because CLI11 stores
  // references to the fields and fills them during parsing, after this function has returned. The
  // other commands below follow the same pattern, each with its own object.
  auto gen = std::make_shared<GenOptions>();
  CLI::App *gen_cmd = dispatch.Add(
      key, "gen", "Generate an SM2 key pair (or with --rsa an RSA one) on the token and print its public key",
      [gen](Context &ctx) { return KeyGen(ctx, *gen); });
  gen->target.AddTo(gen_cmd);
  gen_cmd->add_option("--rsa", gen->rsa_bits, "an RSA key pair of this many bits instead of SM2 (1024 or 2048)")
      ->check(CLI::IsMember({1024, 2048}));
  gen_cmd->add_flag("--pem", gen->pem, "print only the public key as PEM");
  gen_cmd->add_flag("--replace", gen->replace,
                    "replace a key pair the container holds (its private key is lost; a certificate for it no "
                    "longer matches)");

  auto imp = std::make_shared<ImportOptions>();
  CLI::App *imp_cmd =
      dispatch.Add(key, "import",
                   "Import an SM2 or RSA (1024, 2048 bits) private key from a PEM file (--in FILE or standard input)",
                   [imp](Context &ctx) { return KeyImport(ctx, *imp); });
  imp->target.AddTo(imp_cmd);
  imp_cmd->add_option("--in", imp->in, "the PEM private key file (default: standard input)");
  imp_cmd->add_flag("--envelope", imp->envelope,
                    "import as the encryption key pair in an envelope built for the container (the key encrypted "
                    "under an SM4 key wrapped for its signature key pair), not in the clear");
  imp_cmd->add_flag("--pem", imp->pem, "print only the public key as PEM");
  imp_cmd->add_flag("--replace", imp->replace, "replace a key pair the container holds (its private key is lost)");

  auto del = std::make_shared<ContainerTarget>();
  CLI::App *del_cmd = dispatch.Add(key, "delete", "Delete a key pair of a container",
                                   [del](Context &ctx) { return KeyDelete(ctx, *del); });
  del->AddTo(del_cmd);

  auto sign = std::make_shared<SignOptions>();
  CLI::App *sign_cmd = dispatch.Add(&app, "sign",
                                    "Sign a file with a container's key, hashed on the host and signed on the token: "
                                    "SM2 over SM3 with Z (r || s in hex, or --der), RSA PKCS #1 v1.5 over the "
                                    "DigestInfo of --hash (hex, or --der for the signature bytes)",
                                    [sign](Context &ctx) { return Sign(ctx, *sign); });
  sign->target.AddTo(sign_cmd);
  sign_cmd->add_option("--in", sign->in, "the file to sign, - for standard input")->capture_default_str();
  sign_cmd->add_option("--out", sign->out, "where to write the signature, - for standard output")
      ->capture_default_str();
  // Also stores the two option pointers in the options object, which CheckDigestOptions reads
  // later. The object must be the one the command's function captured.
  AddDigestOptions(sign_cmd, sign->id, sign->hash, &sign->id_option, &sign->hash_option);
  sign_cmd->add_flag("--der", sign->der,
                     "the signature as OpenSSL takes it: SM2 the DER ECDSA-Sig-Value, RSA the signature bytes");

  auto verify = std::make_shared<VerifyOptions>();
  CLI::App *verify_cmd = dispatch.Add(&app, "verify",
                                      "Verify a signature with a container's public key (or --pubkey PEM) on the "
                                      "device: SM2 over SM3 with Z (--id), RSA PKCS #1 v1.5 over --hash; prints "
                                      "\"Verified OK\" (exit 0) or \"Verification failure\" (exit 1)",
                                      [verify](Context &ctx) { return Verify(ctx, *verify); });
  verify->target.AddTo(verify_cmd);
  verify_cmd->add_option("--in", verify->in, "the signed file, - for standard input")->capture_default_str();
  verify_cmd->add_option("--sig", verify->sig, "the signature: DER, r || s, RSA bytes, or the hex sign prints")
      ->required();
  verify_cmd->add_option("--pubkey", verify->pubkey,
                         "a PEM public key (SM2 or RSA) to verify with instead of a container's");
  AddDigestOptions(verify_cmd, verify->id, verify->hash, &verify->id_option, &verify->hash_option);
}

}  // namespace skftool
