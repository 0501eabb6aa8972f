// Session-key commands: encrypt, decrypt and mac. The key is set on the
// device's library as a session key (SKF_SetSymmKey) and the data streamed
// through SKF_EncryptUpdate / SKF_DecryptUpdate or SKF_MacUpdate, so files
// of any size pass in pieces; the output is that of `openssl enc` with the
// same key, IV and padding.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"

namespace skftool {
namespace {

// Each row holds the name, the SKF algorithm, the key length and block length in bytes, whether an
// IV is needed and whether the mode pads. For example, aes256-cbc has a 32-byte key, 16-byte
// blocks, an IV and padding; sm4-ofb has an IV but no padding, so its input may have any length. A
// new row becomes available to --alg at once, but the help text in CipherOptions is a separate
// list.
constexpr CipherName kCiphers[] = {
    {"sm4-ecb", SGD_SM4_ECB, 16, 16, false, true},      {"sm4-cbc", SGD_SM4_CBC, 16, 16, true, true},
    {"sm4-ofb", SGD_SM4_OFB, 16, 16, true, false},      {"aes256-ecb", SGD_AES256_ECB, 32, 16, false, true},
    {"aes256-cbc", SGD_AES256_CBC, 32, 16, true, true}, {"des-ecb", SGD_DES_ECB, 8, 8, false, true},
    {"des-cbc", SGD_DES_CBC, 8, 8, true, true},         {"3des-ecb", SGD_3DES_ECB, 24, 8, false, true},
    {"3des-cbc", SGD_3DES_CBC, 24, 8, true, true},      {"sm1-ecb", SGD_SM1_ECB, 16, 16, false, true},
    {"sm1-cbc", SGD_SM1_CBC, 16, 16, true, true},       {"ssf33-ecb", SGD_SSF33_ECB, 16, 16, false, true},
    {"ssf33-cbc", SGD_SSF33_CBC, 16, 16, true, true},
};

// A multiple of both block sizes in the table, 8 and 16, so each full piece is whole blocks and
// just the last one can end inside a block.
constexpr size_t kPiece = 64 * 1024;

// The options the three session-key commands have in common. The padding flags are registered by
// encrypt and decrypt themselves; mac does without them.
struct CipherOptions {
  std::string device;
  std::string alg;
  PinOption key{"key", "session key (hex)"};
  std::string iv;
  bool pad = false;
  bool nopad = false;
  std::string in = "-";
  std::string out = "-";

  // Sets alg before the option is added, because capture_default_str records the value found at
  // that moment for the help. The object must outlive parsing, as the options write straight into
  // its fields.
  void AddTo(CLI::App *command, const std::string &default_alg) {
    AddDeviceArgument(command, device);
    alg = default_alg;
    command->add_option("--alg", alg, "algorithm: sm4-ecb, sm4-cbc, sm4-ofb, aes256-ecb, aes256-cbc, des-ecb, "
                                      "des-cbc, 3des-ecb, 3des-cbc (sm1 and ssf33 where the token computes them)")
        ->capture_default_str();
    key.AddTo(command);
    command->add_option("--iv", iv, "IV in hex, one block (CBC and OFB)");
    command->add_option("--in", in, "input file, - for standard input")->capture_default_str();
    command->add_option("--out", out, "output file, - for standard output")->capture_default_str();
  }
};

// A file or a standard stream; closed when it goes.
class Stream {
 public:
  // The path "-" picks the standard stream for the direction and leaves owned_ false, so the
  // destructor does not close it. Files are opened in binary mode, which keeps Windows from
  // translating line ends in ciphertext.
  Stream(const std::string &path, bool write) {
    if (path == "-") {
      file_ = write ? stdout : stdin;
      return;
    }
    file_ = std::fopen(path.c_str(), write ? "wb" : "rb");
    if (!file_) throw ToolError(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    owned_ = true;
  }
  ~Stream() {
    // The result of fclose is dropped, since a destructor has no good way to report it. Call Flush
    // before an output stream goes, or a late write error passes unnoticed.
    if (owned_) std::fclose(file_);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  // Returns fewer than n bytes at the end of the input and 0 once nothing is left, which is what
  // ends the callers' loops. A short read caused by an error throws instead, so it is not mistaken
  // for the end.
  size_t Read(uint8_t *buf, size_t n) {
    size_t got = std::fread(buf, 1, n, file_);
    if (got < n && std::ferror(file_)) throw ToolError("reading the input failed");
    return got;
  }
  // Zero bytes are accepted, because an update may have nothing to give out yet.
  void Write(const uint8_t *buf, size_t n) {
    if (n && std::fwrite(buf, 1, n, file_) != n) throw ToolError("writing the output failed");
  }
  // fwrite may have done no more than fill a buffer, so a full disk can show up here for the first
  // time.
  void Flush() {
    if (std::fflush(file_) != 0) throw ToolError("writing the output failed");
  }

 private:
  FILE *file_ = nullptr;
  bool owned_ = false;
};

// A session key on the device; closed quietly when it goes.
class SessionKey {
 public:
  // Compares the key length with the table before calling the library: sm4-cbc wants 16 bytes, and
  // the message says 32 hex digits because that is how the user types it. If the constructor
  // throws, handle_ is already built and is still destroyed.
  SessionKey(const Device &device, const CipherName &cipher, Secret key) : handle_(device.lib()) {
    if (key.size() != cipher.key_len) {
      throw ToolError(fmt::format("{} takes a key of {} bytes ({} hex digits)", cipher.name, cipher.key_len,
                                  2 * cipher.key_len));
    }
    ULONG rv = SKF_CALL(device.lib(), SKF_SetSymmKey, device.handle(), const_cast<uint8_t *>(key.data()), cipher.alg,
                        handle_.out());
    // The hint is empty except for SM1 and SSF33, where the usual reason is a token that does not
    // compute them.
    if (rv != SAR_OK) throw SkfError("SKF_SetSymmKey", rv).WithHint(CipherRefusalHint(cipher));
  }
  HANDLE handle() const { return handle_.get(); }

 private:
  SessionHandle handle_;
};

// Builds the parameters from the options. Padding needs both the request and a mode that pads, so
// OFB gets 0 even when pad is true. A mode without an IV returns before the hex text is looked at.
BLOCKCIPHERPARAM Param(const CipherName &cipher, const std::string &iv_hex, bool pad) {
  BLOCKCIPHERPARAM p{};
  p.PaddingType = pad && cipher.pads ? 1 : 0;
  if (!cipher.needs_iv) return p;
  Bytes iv = FromHex(iv_hex);
  // The IV must be exactly one block: 32 hex digits for SM4 or AES, 16 for DES and 3DES. This also
  // bounds the copy below to 16 bytes.
  if (iv.size() != cipher.block) {
    throw UsageError(fmt::format("{} needs --iv of one block ({} hex digits)", cipher.name, 2 * cipher.block));
  }
  std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  return p;
}

// Checks the algorithm and the IV first, so a mistake on the command line is reported before the
// key is asked for, and the key is read before the device is opened. session is declared after
// device, so the key handle is closed while the device is still open.
int CryptCommand(Context &ctx, CipherOptions &o, bool encrypt) {
  const CipherName &cipher = FindCipher(o.alg);
  // Padding is on unless --nopad was given, hence the negation.
  BLOCKCIPHERPARAM param = Param(cipher, o.iv, !o.nopad);
  Secret key = HexKey(o.key.Take());
  Device device(ctx, o.device);
  SessionKey session(device, cipher, std::move(key));
  CryptWithKey(ctx, session.handle(), cipher, param, encrypt, o.in, o.out);
  return 0;
}

// Takes the same steps as CryptCommand up to the session key, then runs the input through a MAC
// object and prints the tag in hex.
int MacCommand(Context &ctx, CipherOptions &o) {
  const CipherName &cipher = FindCipher(o.alg);
  // Without --iv a zero block is spelled out in hex, two digits a byte: 32 zeros for a 16-byte
  // block, 16 for an 8-byte one. Padding is off, so the data has to be whole blocks already.
  BLOCKCIPHERPARAM param = Param(cipher, o.iv.empty() ? std::string(2 * cipher.block, '0') : o.iv, false);
  Secret key = HexKey(o.key.Take());
  Device device(ctx, o.device);
  SessionKey session(device, cipher, std::move(key));
  // Declared after session, so the MAC object is closed before the key it was started with.
  SessionHandle mac(ctx.lib);
  SKF_CHECK(ctx.lib, SKF_MacInit, session.handle(), &param, mac.out());
  Stream in(o.in, false);
  Bytes piece(kPiece);
  for (size_t n; (n = in.Read(piece.data(), piece.size())) != 0;) {
    SKF_CHECK(ctx.lib, SKF_MacUpdate, mac.get(), piece.data(), static_cast<ULONG>(n));
  }
  uint8_t tag[16];
  // Holds the room in tag on the way in and the length of the MAC on the way out, and just that
  // many bytes are printed.
  ULONG len = sizeof tag;
  SKF_CHECK(ctx.lib, SKF_MacFinal, mac.get(), tag, &len);
  std::string hex = ToHex(tag, len);
  Report(ctx, {{"mac", hex}}, [&] { fmt::print("{}\n", hex); });
  return 0;
}

// A block mode without padding takes whole blocks only, and a padded
// ciphertext is whole blocks: said before the token refuses the rest.
void CheckWholeBlocks(const CipherName &cipher, const BLOCKCIPHERPARAM &param, bool encrypt, size_t total) {
  // Modes that do not pad, here OFB, take any length and leave at once. An empty input passes too,
  // since 0 is a multiple of any block. For sm4-cbc, 20 bytes leave a remainder of 4: that is an
  // error when encrypting with --nopad and when decrypting, but fine when encrypting with padding,
  // which fills the last block up.
  if (!cipher.pads || total % cipher.block == 0) return;
  if (encrypt && param.PaddingType == 0) {
    throw ToolError(fmt::format("{} bytes is not a multiple of {}: leave out --nopad to pad it (as openssl enc does)",
                                total, cipher.block));
  }
  if (!encrypt) {
    throw ToolError(fmt::format("{} bytes is not a multiple of {}: not a whole {} ciphertext", total, cipher.block,
                                cipher.name));
  }
}

}  // namespace

// The match is exact, including case. The reference points into the static table, so callers may
// keep it. The error lists the names in table order, with a comma before each but the first.
const CipherName &FindCipher(const std::string &name) {
  for (const CipherName &c : kCiphers) {
    if (name == c.name) return c;
  }
  std::string known;
  for (const CipherName &c : kCiphers) known += std::string(known.empty() ? "" : ", ") + c.name;
  throw UsageError(fmt::format("unknown algorithm \"{}\" (known: {})", name, known));
}

// An empty string means there is nothing to add. For other algorithms a refusal has some other
// cause, and this text would mislead.
std::string CipherRefusalHint(const CipherName &cipher) {
  if (cipher.alg != SGD_SM1_ECB && cipher.alg != SGD_SM1_CBC && cipher.alg != SGD_SSF33_ECB &&
      cipher.alg != SGD_SSF33_CBC)
    return {};
  return fmt::format("{} is computed only by tokens that have it (the software token has no SM1 or SSF33; "
                     "skftool info DEV lists what a token computes)",
                     cipher.name);
}

// Runs Init, one Update per piece and then Final on a key the caller owns and closes. It works
// with any key handle that fits the cipher, and param must have been made for the same cipher.
// Init comes before the files are opened, so a refused algorithm does not create or empty the
// output file.
void CryptWithKey(Context &ctx, HANDLE key, const CipherName &cipher, const BLOCKCIPHERPARAM &param, bool encrypt,
                  const std::string &in_path, const std::string &out_path) {
  if (encrypt) {
    SKF_CHECK(ctx.lib, SKF_EncryptInit, key, param);
  } else {
    SKF_CHECK(ctx.lib, SKF_DecryptInit, key, param);
  }
  auto update = encrypt ? "SKF_EncryptUpdate" : "SKF_DecryptUpdate";
  // Both functions have the same type, so one pointer serves the loop for either direction; the
  // name goes along for the error messages.
  auto update_fn = encrypt ? ctx.lib.Function<&skfclient::SkfApi::SKF_EncryptUpdate>(update)
                           : ctx.lib.Function<&skfclient::SkfApi::SKF_DecryptUpdate>(update);
  // The input is opened first: if it does not exist, the output file is left as it was.
  Stream in(in_path, false), out(out_path, true);
  // The result buffer is two blocks larger than a piece, because an update can give out a block
  // kept back from an earlier piece as well.
  Bytes piece(kPiece), result(kPiece + 2 * cipher.block);
  size_t total = 0;
  for (size_t n; (n = in.Read(piece.data(), piece.size())) != 0;) {
    // Set anew each time round: the call takes the room in result from it and overwrites it with
    // the number of bytes produced, which may be 0.
    ULONG len = static_cast<ULONG>(result.size());
    CheckSar(update, update_fn(key, piece.data(), static_cast<ULONG>(n), result.data(), &len));
    out.Write(result.data(), len);
    total += n;
  }
  // The total length of a stream is known at its end, so the check has to wait until here. It must
  // stay ahead of Final, where the token would refuse with a far less helpful code.
  CheckWholeBlocks(cipher, param, encrypt, total);
  ULONG len = static_cast<ULONG>(result.size());
  if (encrypt) {
    SKF_CHECK(ctx.lib, SKF_EncryptFinal, key, result.data(), &len);
  } else {
    SKF_CHECK(ctx.lib, SKF_DecryptFinal, key, result.data(), &len);
  }
  // With padding, the last block comes out of Final, so this write is part of the data and not a
  // formality.
  out.Write(result.data(), len);
  out.Flush();
}

void AddCipherCommands(CLI::App &app, Dispatch &dispatch) {
  // Each pass makes its own CipherOptions, so encrypt and decrypt share no state. The handler
  // copies encrypt and the shared_ptr, which keeps both valid after the loop.
  for (bool encrypt : {true, false}) {
    auto o = std::make_shared<CipherOptions>();
    CLI::App *command = dispatch.Add(&app, encrypt ? "encrypt" : "decrypt",
                                     encrypt ? "Encrypt a file or stream with a session key; ECB and CBC are padded "
                                               "(PKCS #7) unless --nopad, as openssl enc does"
                                             : "Decrypt a file or stream with a session key, or an SM2 ciphertext "
                                               "with a container's private key (--app, --container)");
    o->AddTo(command, "sm4-cbc");
    // Excluded together with --nopad below, so giving both is a usage error and not a question of
    // which came last.
    CLI::Option *pad = command->add_flag("--pad", o->pad, "PKCS #7 block padding: the default, as with openssl enc");
    command
        ->add_flag("--nopad", o->nopad,
                   encrypt ? "no padding (as openssl enc -nopad): the input must be a whole number of blocks"
                           : "no padding was added (as openssl enc -d -nopad)")
        ->excludes(pad);
    // Adds the container options to decrypt. For encrypt the function stays empty, and the handler
    // tests for that before calling it.
    DecryptForm container_form = encrypt ? nullptr : AddContainerDecrypt(command);
    dispatch.Set(command, [=](Context &ctx) {
      if (container_form) {
        // An empty result means the container form was not asked for, and the command goes on with
        // the session key. A value is the exit code of a decryption already done, so nothing more
        // may run.
        if (std::optional<int> status = container_form(ctx, o->device, o->in, o->out)) return *status;
      }
      return CryptCommand(ctx, *o, encrypt);
    });
  }
  auto o = std::make_shared<CipherOptions>();
  CLI::App *mac = dispatch.Add(&app, "mac", "CBC-MAC of a file or stream with a session key (data a whole number of "
                                            "blocks; IV zero unless --iv)",
                               [=](Context &ctx) { return MacCommand(ctx, *o); });
  o->AddTo(mac, "sm4-cbc");
}

}  // namespace skftool
