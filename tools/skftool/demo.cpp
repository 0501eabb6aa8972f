// skftool demo: the whole library at work on a fresh software token, step
// by step. The token lives in a temporary token home that is removed at the
// end, also after a failure or Ctrl-C.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "commands.h"

// POSIX leaves this declaration to the program. RunProcess hands it to the child, which is how
// lumotoken gets the LUMO_TOKEN_HOME that DemoToken sets.
extern char **environ;

namespace skftool {
namespace {

// The spaces are part of the name. It reaches lumotoken as one argument because no shell splits
// it.
constexpr char kTokenName[] = "USBKEY  QRVL01";
// The number under which the library must list the token named above; a change to the name has to
// keep the two matched.
constexpr char kDeviceNumber[] = "769";
constexpr char kLabel[] = "skftool demo";
constexpr char kAppName[] = "DEMO";
constexpr char kAdminPin[] = "admin-pin-1234";
constexpr char kUserPin[] = "12345678";
// Used both to create the application and to work out the expected counts, so the PIN steps follow
// when it changes.
constexpr DWORD kUserRetries = 5;
constexpr char kFileName[] = "hello.txt";
constexpr char kContainerName[] = "demo-keys";

// The handler does nothing but set this flag, which is about all a signal handler may do portably.
// Steps::Run looks at it between steps and throws, so that the destructors still run and clean up.
volatile sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

struct ProcessResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program without a shell and collects what it prints.
ProcessResult RunProcess(const std::string &path, const std::vector<std::string> &args) {
  // The argument list borrows the strings' own memory, so path and args must stay unchanged until
  // the spawn. By convention the program's path comes first, and a null pointer ends the list.
  std::vector<char *> argv{const_cast<char *>(path.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw ToolError("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard input on /dev/null the child cannot sit waiting for the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  // posix_spawn returns the error number itself and does not promise to set errno, so the message
  // below is made from rc.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading. While it stayed open, the read loop
  // would never see the end of the output.
  close(out[1]);
  ProcessResult result;
  if (rc == 0) {
    // The output is drained before waiting: a child that prints more than the pipe holds would
    // block, and waiting for it first would never end.
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    // A signal may interrupt the wait, as the demo's handlers are installed without SA_RESTART.
    // Trying again makes sure the child is collected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as shells do it: SIGTERM, number 15, gives 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Closed before the throw below, so a failed start leaves no descriptor open.
  close(out[0]);
  if (rc != 0) throw ToolError(fmt::format("cannot run {}: {}", path, std::strerror(rc)));
  return result;
}

// A temporary token home with one software token in it; removed when it goes.
class DemoToken {
 public:
  DemoToken() : lumotoken_(skfclient::OwnDirectory() + "/lumotoken") {
    char tmpl[] = "/tmp/skftool-demo-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw ToolError("cannot create a temporary token home");
    home_ = tmpl;
    setenv("LUMO_TOKEN_HOME", home_.c_str(), 1);  // before the token library's first use
  }
  ~DemoToken() {
    try {
      if (created_) RunProcess(lumotoken_, {"delete", kTokenName});
    } catch (const ToolError &) {
      // the directory goes below in any case
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  DemoToken(const DemoToken &) = delete;
  DemoToken &operator=(const DemoToken &) = delete;

  std::string Create() {
    ProcessResult r = RunProcess(lumotoken_, {"init", kTokenName, "--label", kLabel});
    if (r.status != 0) throw ToolError(fmt::format("lumotoken init failed ({}): {}", r.status, r.output));
    // Set only after init succeeded, so the destructor does not ask lumotoken to delete a token
    // that was never made.
    created_ = true;
    return fmt::format("token \"{}\" in {}", kTokenName, home_);
  }

 private:
  std::string lumotoken_;
  std::string home_;
  bool created_ = false;
};

// A self-signed certificate to store in the container.
Bytes MakeCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw ToolError("cannot make a certificate");
  // The field counts from zero, so 2 stands for an X.509 version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from now for 24 hours, long enough for a certificate that only has to survive one run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("skftool demo"), -1, -1,
                             0);
  // Issuer equal to subject makes it self-signed. All fields have to be in place before X509_sign,
  // because the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw ToolError("cannot sign the certificate");
  // The first call only measures. The second writes and moves its pointer past the end, so it is
  // given p, a copy of the buffer's address. A failed measurement makes an empty buffer and is
  // caught by the check below.
  int len = i2d_X509(cert.get(), nullptr);
  Bytes der(static_cast<size_t>(len > 0 ? len : 0));
  unsigned char *p = der.data();
  if (len <= 0 || i2d_X509(cert.get(), &p) != len) throw ToolError("cannot encode the certificate");
  return der;
}

// Being a ToolError, it takes the same way out as a failed step; the exit status is then chosen by
// the flag, not by this type.
class Interrupted : public ToolError {
 public:
  Interrupted() : ToolError("interrupted") {}
};

// Prints each step with its explanation and result; stops at the first
// step that does not give the expected result.
class Steps {
 public:
  explicit Steps(int total) : total_(total) {}
  // The heading is flushed before the work starts, so it can be seen while a slow step runs. When
  // the work throws, the ok line is not printed and the exception leaves RunDemo, which skips the
  // remaining steps.
  void Run(const std::string &what, const std::function<std::string()> &work) {
    if (g_interrupted) throw Interrupted();
    fmt::print("[{:>2}/{}] {}\n", ++done_, total_, what);
    std::fflush(stdout);
    std::string detail = work();
    fmt::print("        ok: {}\n", detail);
    std::fflush(stdout);
  }

 private:
  int total_;
  int done_ = 0;
};

void Expect(bool condition, const std::string &what) {
  if (!condition) throw ToolError(fmt::format("unexpected result: {}", what));
}

// Asks the token for its own count, which lets a step check the number that SKF_VerifyPIN returned
// against a second source.
ULONG UserTriesLeft(const Application &app) {
  ULONG max = 0, left = 0;
  BOOL is_default = FALSE;
  SKF_CHECK(app.lib(), SKF_GetPINInfo, app.handle(), USER_TYPE, &max, &left, &is_default);
  return left;
}

// The steps build on each other: each uses handles, logins or keys left by earlier ones, so they
// cannot be reordered freely. Handles that later steps need are declared outside the lambdas.
void RunDemo(Context &ctx, DemoToken &token) {
  const SkfLibrary &lib = ctx.lib;
  // The total is written by hand and must equal the number of Run calls below, or the counter will
  // not end at 16/16.
  Steps steps(16);
  steps.Run("Create a fresh software token with lumotoken", [&] { return token.Create(); });

  steps.Run("List the devices (SKF_EnumDev): the token appears as a short device number", [&] {
    std::vector<std::string> devices = ListDevices(lib);
    Expect(std::find(devices.begin(), devices.end(), kDeviceNumber) != devices.end(),
           fmt::format("device {} is not listed", kDeviceNumber));
    return fmt::format("devices: {}", fmt::join(devices, ", "));
  });

  // Opened only after the listing has shown the device, and kept open to the end of the function.
  Device device(lib, kDeviceNumber);
  steps.Run("Read the device information (SKF_GetDevInfo)", [&] {
    DEVINFO info{};
    SKF_CHECK(lib, SKF_GetDevInfo, device.handle(), &info);
    Expect(FieldText(info.Label) == kLabel, "the label is not the one the token was made with");
    return fmt::format("label \"{}\", manufacturer {}, serial {}, {} of {} bytes free", FieldText(info.Label),
                       FieldText(info.Manufacturer), FieldText(info.SerialNumber), Unpacked(info.FreeSpace),
                       Unpacked(info.TotalSpace));
  });

  steps.Run("Authenticate to the device: SM4-ECB of a device challenge under the factory key (SKF_DevAuth)", [&] {
    // SKF asks for device authentication before an application may be created, so this has to come
    // before the next step.
    AuthenticateDevice(device, Secret(std::string(kFactoryDevAuthKey)));
    return std::string("the device accepted the authentication");
  });

  // Optional, because the handle appears only inside the step and has to be given up before the
  // application is deleted.
  std::optional<Application> app;
  steps.Run("Create an application with an administrator PIN and a user PIN (SKF_CreateApplication)", [&] {
    HAPPLICATION handle = nullptr;
    SKF_CHECK(lib, SKF_CreateApplication, device.handle(), const_cast<char *>(kAppName), const_cast<char *>(kAdminPin),
              10, const_cast<char *>(kUserPin), kUserRetries, SECURE_USER_ACCOUNT, &handle);
    app.emplace(device, handle);
    return fmt::format("application \"{}\", user PIN with {} tries", kAppName, kUserRetries);
  });

  steps.Run("Log in with a wrong user PIN: the token refuses it and counts the try (SKF_VerifyPIN)", [&] {
    ULONG left = 0;
    // SKF_CALL hands back the return code, where SKF_CHECK would treat it as a failure; here the
    // error is the expected result.
    ULONG rv = SKF_CALL(lib, SKF_VerifyPIN, app->handle(), USER_TYPE, const_cast<char *>("00000000"), &left);
    Expect(rv == SAR_PIN_INCORRECT, fmt::format("the wrong PIN gave {}", SarText(rv)));
    // One wrong try out of 5 must leave 4, both in the value returned by the call and in the
    // token's own PIN information.
    Expect(left == kUserRetries - 1 && UserTriesLeft(*app) == left,
           fmt::format("{} tries left after one wrong PIN", left));
    return fmt::format("{}, {} tries left", SarText(rv), left);
  });

  steps.Run("Log in with the right user PIN: the tries are restored", [&] {
    Secret pin(std::string{kUserPin});
    // The count goes from 4 back to 5. The login stays in force for the steps that follow; writing
    // the file, for one, needs the user's rights.
    ULONG left = VerifyPin(*app, USER_TYPE, pin);
    Expect(left == kUserRetries, fmt::format("{} tries left after the right PIN", left));
    return fmt::format("logged in, {} tries left", left);
  });

  steps.Run("Create a file, write it and read it back (SKF_CreateFile, SKF_WriteFile, SKF_ReadFile)", [&] {
    const std::string text = "Hello from the SKF library!";
    // The file has room for 64 bytes, anyone may read it and only the user may write. The text
    // takes 27 bytes, so the read below asks for 27 and not for the whole file.
    SKF_CHECK(lib, SKF_CreateFile, app->handle(), const_cast<char *>(kFileName), 64, SECURE_ANYONE_ACCOUNT,
              SECURE_USER_ACCOUNT);
    Bytes data(text.begin(), text.end());
    SKF_CHECK(lib, SKF_WriteFile, app->handle(), const_cast<char *>(kFileName), 0, data.data(),
              static_cast<ULONG>(data.size()));
    Bytes back = ReadWholeFile(*app, kFileName, 0, static_cast<ULONG>(data.size()));
    Expect(back == data, "the file does not read back as written");
    return fmt::format("\"{}\" holds \"{}\"", kFileName, text);
  });

  std::optional<Container> container;
  steps.Run("Create a container for keys and certificates (SKF_CreateContainer)", [&] {
    HCONTAINER handle = nullptr;
    SKF_CHECK(lib, SKF_CreateContainer, app->handle(), const_cast<char *>(kContainerName), &handle);
    container.emplace(*app, handle);
    std::vector<std::string> names = ListContainers(*app);
    // Compares the whole list, which works because the application is new and can hold only this
    // one container.
    Expect(names == std::vector<std::string>{kContainerName}, "the container is not listed");
    return fmt::format("container \"{}\"", kContainerName);
  });

  steps.Run("Import a certificate and export it again (SKF_ImportCertificate, SKF_ExportCertificate)", [&] {
    Bytes cert = MakeCertificate();
    // TRUE selects the signature certificate; the export has to pass the same flag to find it
    // again.
    SKF_CHECK(lib, SKF_ImportCertificate, container->handle(), TRUE, cert.data(), static_cast<ULONG>(cert.size()));
    Bytes back = FetchSized("SKF_ExportCertificate", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(lib, SKF_ExportCertificate, container->handle(), TRUE, out, len);
    });
    Expect(back == cert, "the exported certificate differs from the imported one");
    return fmt::format("a self-signed certificate of {} bytes went in and came out unchanged", cert.size());
  });

  ECCPUBLICKEYBLOB sign_pub{};
  steps.Run("Generate an SM2 signature key pair on the token, in the container (SKF_GenECCKeyPair)", [&] {
    SKF_CHECK(lib, SKF_GenECCKeyPair, container->handle(), SGD_SM2_1, &sign_pub);
    ULONG type = 0;
    SKF_CHECK(lib, SKF_GetContainerType, container->handle(), &type);
    Expect(type == 2, fmt::format("the container's key type is {}, not SM2 (2)", type));
    // The coordinate field is wider than the number and holds it right-aligned. In a 64-byte field
    // the 32-byte value starts at offset 32, and its first 8 bytes are shown.
    return fmt::format("the private key stays on the token; public key x = {}...",
                       ToHex(sign_pub.XCoordinate + sizeof sign_pub.XCoordinate - 32, 8));
  });

  const std::string text = "Pay 100 to Alice";
  const Bytes message(text.begin(), text.end());
  // Filled by the signing step and read by the verifying step, so it has to live outside both.
  Bytes signature;
  steps.Run("Sign a message: SM3 with Z on the host (SKF_DigestInit with the public key and the ID), the signature "
            "on the token (SKF_ECCSignData)",
            [&] {
              // Z ties the signer's ID and public key into the digest, so the verifier must be
              // given the same ID and key. The token then signs the finished digest, not the
              // message.
              Bytes digest = Sm3WithZ(device, sign_pub, kDefaultSm2Id, message);
              ECCSIGNATUREBLOB sig{};
              SKF_CHECK(lib, SKF_ECCSignData, container->handle(), digest.data(), static_cast<ULONG>(digest.size()),
                        &sig);
              signature = SignatureDer(sig);
              return fmt::format("\"{}\" signed with ID \"{}\": r || s = {}...", text, kDefaultSm2Id,
                                 ToHex(SignatureRaw(sig)).substr(0, 16));
            });

  steps.Run("Verify the signature with OpenSSL's SM2 against the exported public key (SKF_ExportPublicKey)", [&] {
    Bytes blob = FetchSized("SKF_ExportPublicKey", [&](BYTE *out, ULONG *len) {
      return SKF_CALL(lib, SKF_ExportPublicKey, container->handle(), TRUE, out, len);
    });
    // Compares the complete structure, bit length included, with what key generation returned, so
    // the key checked below is surely the one in the container.
    Expect(blob.size() == sizeof sign_pub && std::memcmp(blob.data(), &sign_pub, sizeof sign_pub) == 0,
           "the exported public key is not the generated one");
    const std::string pem = EccPublicKeyPem(sign_pub);
    Expect(OpenSslSm2Verifies(pem, kDefaultSm2Id, message, signature), "OpenSSL does not accept the signature");
    Bytes changed = message;
    // Flips the lowest bit of the last byte: the e of Alice, 0x65, becomes d, 0x64. The refusal
    // shows that the verifier really depends on the message.
    changed.back() ^= 1;
    Expect(!OpenSslSm2Verifies(pem, kDefaultSm2Id, changed, signature),
           "OpenSSL accepts the signature for a changed message");
    return std::string("OpenSSL accepts it, and refuses it for a message with one bit changed");
  });

  steps.Run("Delete the key pair (SKF_DeleteKeyPairOrCert): the container holds no public key any more", [&] {
    SKF_CHECK(lib, SKF_DeleteKeyPairOrCert, container->handle(), TRUE, TRUE);
    ULONG len = 0;
    // A null buffer is enough, as only the return code counts. Any error passes, because the step
    // asks just that no key is found.
    ULONG rv = SKF_CALL(lib, SKF_ExportPublicKey, container->handle(), TRUE, nullptr, &len);
    Expect(rv != SAR_OK, "SKF_ExportPublicKey still finds a public key");
    return std::string("SKF_ExportPublicKey: ") + SarText(rv);
  });
  // The container was opened in the application, so it is closed first, ahead of the logout and of
  // app.reset().
  container.reset();

  steps.Run("Log out (SKF_ClearSecureState): nobody is logged in any more", [&] {
    SKF_CHECK(lib, SKF_ClearSecureState, app->handle());
    ULONG state = 0;
    ULONG rv = SKF_CALL(lib, SKF_GetSecureState, app->handle(), &state);
    // With nobody logged in the query answers with an error code and not with a state, so this
    // particular error is the success here.
    Expect(rv == SAR_USER_NOT_LOGGED_IN, fmt::format("SKF_GetSecureState gave {}", SarText(rv)));
    return std::string("SKF_GetSecureState: ") + SarText(rv);
  });
  // Gives up the application handle before the application itself is deleted through the device.
  app.reset();

  steps.Run("Delete the application with all it holds (SKF_DevAuth, SKF_DeleteApplication)", [&] {
    // Authenticates afresh and does not count on the earlier authentication still being in force.
    AuthenticateDevice(device, Secret(std::string(kFactoryDevAuthKey)));
    SKF_CHECK(lib, SKF_DeleteApplication, device.handle(), const_cast<char *>(kAppName));
    Expect(ListApplications(device).empty(), "the application is still listed");
    return std::string("no applications left");
  });
}

}  // namespace

void AddDemoCommand(CLI::App &app, Dispatch &dispatch) {
  dispatch.Add(&app, "demo", "Walk through the library on a fresh software token, step by step", [](Context &ctx) {
    struct sigaction action {};
    // The rest of the struct is zero, so SA_RESTART is off, and a blocking call can return early
    // when a signal arrives.
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    fmt::print("skftool demo: {} on a software token\n\n", ctx.lib.path());
    try {
      // Declared inside the try block, so it is destroyed before the catch block prints that the
      // token was removed. RunDemo's device is a local of that function and is closed earlier
      // still, before the token's directory goes.
      DemoToken token;
      RunDemo(ctx, token);
    } catch (const ToolError &e) {
      fmt::print("        FAILED: {}\n\nThe demo stopped; the temporary token was removed.\n", e.what());
      // 130 is 128 plus 2, the shell's status for SIGINT; a run stopped by SIGTERM ends with it
      // too.
      return g_interrupted ? 130 : 1;
    }
    fmt::print("\nEvery step gave the expected result. The device was disconnected and the temporary token removed.\n");
    return 0;
  });
}

}  // namespace skftool
