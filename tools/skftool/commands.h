// The command groups of skftool; each adds its subcommands to the parser.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

#include "session.h"

namespace skftool {

// list, info, label, transmit, random, devauth, change-devauth-key, wait
void AddDeviceCommands(CLI::App &app, Dispatch &dispatch);
// app create|list|delete, pin verify|info|change|unblock|logout|state
void AddApplicationCommands(CLI::App &app, Dispatch &dispatch);
// file ..., container ..., cert import|export, pubkey, show
void AddStoreCommands(CLI::App &app, Dispatch &dispatch);
// encrypt, decrypt and mac; decrypt also takes a container's private key
void AddCipherCommands(CLI::App &app, Dispatch &dispatch);
// key gen|import|delete, sign
void AddKeyCommands(CLI::App &app, Dispatch &dispatch);
// The container form of decrypt (--app, --container): adds its options to
// the decrypt command. The returned action runs it; it answers nullopt when
// no --container was given, so that the session-key form runs instead.
using DecryptForm = std::function<std::optional<int>(Context &, const std::string &device, const std::string &in,
                                                     const std::string &out)>;
DecryptForm AddContainerDecrypt(CLI::App *decrypt);
// demo
void AddDemoCommand(CLI::App &app, Dispatch &dispatch);
// agree, wrap, unwrap
void AddTransportCommands(CLI::App &app, Dispatch &dispatch);

// A symmetric algorithm by its skftool name (sm4-cbc, aes256-ecb, ...).
struct CipherName {
  const char *name;
  ULONG alg;
  size_t key_len;
  size_t block;
  bool needs_iv;
  bool pads;  // a block mode (ECB, CBC), padded as openssl enc pads; OFB is not
};
// A UsageError names the known ones when the name is not one of them.
const CipherName &FindCipher(const std::string &name);
// Why a token may refuse the cipher where the cause is known (SM1 and
// SSF33, which the software token does not compute); empty otherwise.
std::string CipherRefusalHint(const CipherName &cipher);
// Streams a file (or standard input, "-") through a session key, encrypting
// or decrypting with the given parameters, into a file (or standard output).
void CryptWithKey(Context &ctx, HANDLE key, const CipherName &cipher, const BLOCKCIPHERPARAM &param, bool encrypt,
                  const std::string &in, const std::string &out);
// The SM2 public key of one of a container's key pairs; a ToolError says
// when the container holds none.
ECCPUBLICKEYBLOB Sm2PublicKeyOf(const Context &ctx, const Container &container, bool sign);

// The certificate stored for one of a container's key pairs (DER); none
// when it holds none or it cannot be read.
std::optional<Bytes> StoredCertificate(const Context &ctx, const Container &container, bool sign);

// Prints a public-key blob: its fields, the blob in hex and the PEM
// SubjectPublicKeyInfo, or the PEM alone (pem_only); JSON with --json.
int PrintPublicKey(Context &ctx, const Bytes &blob, bool pem_only);

}  // namespace skftool
