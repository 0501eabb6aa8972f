// vexaskf-pkcs11.so loaded with dlopen, as a PKCS #11 application loads it,
// against the software token in a fresh token home: login shared by the
// sessions of a token, the size protocol of C_Sign, multi-part signing,
// SM2 key pairs and signer IDs, unplugging and plugging, slot events, and
// the re-initialisation a child of fork() needs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test drives the module through the function table that the fixture fetched from it, so that
// nothing of the module is linked in. SetUp builds a token home, makes one application on the
// token with the command line tools, then loads and initialises the module; the order matters
// because the module is expected to find exactly one token. The tests share the fixture's slot and
// helpers, and change the token from outside by running the tools again. Helpers that return a
// CK_RV leave the judgement to the test, while the others record a failure themselves.
constexpr char kDevice[] = "USBKEY  QRVL87";
constexpr char kDeviceNumber[] = "855";
constexpr char kUserPin[] = "12345678";

// The redirection binds to the last command of a pipeline, so a printf in front still feeds the
// tool. A command that could not be started or was ended by a signal gives -1, which no expected
// exit status equals.
int RunQuiet(const std::string &command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
// The single quotes keep a directory with spaces in it one word for the shell.
std::string Bin(const char *tool) { return std::string("'") + SKF_BIN_DIR + "/" + tool + "'"; }
// A failed ASSERT returns from this helper only: the calling test is marked as failed but runs on.
// The quotes around the device name keep its two spaces, which the shell would otherwise split on.
void Lumotoken(const std::string &verb) {
  ASSERT_EQ(RunQuiet(Bin("lumotoken") + " " + verb + " '" + kDevice + "'"), 0);
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pkcs11_module_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Set before any tool runs, because the tools inherit the environment and must work on the
    // same token home as the module. The two variables cleared next could otherwise carry the
    // caller's own settings into the test.
    setenv("LUMO_TOKEN_HOME", home_.c_str(), 1);
    unsetenv("VEXASKF_LIBRARY");
    unsetenv("VEXASKF_PKCS11_CONFIG");
    Lumotoken("init");
    // The shell's printf turns each \n into a line end, so the tool reads the administrator PIN
    // from the first line and the user PIN from the second. Five tries leave room for the wrong
    // PINs that some tests enter on purpose.
    ASSERT_EQ(RunQuiet("printf 'admin-pin\\n" + std::string(kUserPin) + "\\n' | " + Bin("skftool") + " app create " +
                       kDeviceNumber + " WORK --admin-pin-stdin --user-pin-stdin --user-retries 5"),
              0);
    handle_ = dlopen(SKF_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f_), CKR_OK);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
    ASSERT_EQ(Slot(&slot_), CKR_OK);
  }
  // GoogleTest runs this even when SetUp stopped at a failed ASSERT, so f_ may still be null here.
  void TearDown() override {
    if (f_) f_->C_Finalize(nullptr);
    std::filesystem::remove_all(home_);
  }

  // The one slot with a token.
  CK_RV Slot(CK_SLOT_ID *slot) {
    // The first call asks only for the count. It must be 1 before the second call, since the
    // caller's buffer holds a single slot ID; with no token, or with two applications, the answer
    // is CKR_TOKEN_NOT_PRESENT.
    CK_ULONG n = 0;
    if (CK_RV rv = f_->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK) return rv;
    if (n != 1) return CKR_TOKEN_NOT_PRESENT;
    return f_->C_GetSlotList(CK_TRUE, slot, &n);
  }
  CK_SESSION_HANDLE Open(bool rw = true) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // PKCS #11 demands CKF_SERIAL_SESSION for every session; only the read-write flag is a choice.
    CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    EXPECT_EQ(f_->C_OpenSession(slot_, flags, nullptr, nullptr, &s), CKR_OK);
    return s;
  }
  CK_RV Login(CK_SESSION_HANDLE s) {
    return f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kUserPin)),
                       std::strlen(kUserPin));
  }
  // A key pair made on the token in a container named label.
  void Generate(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, const std::string &label, CK_OBJECT_HANDLE *pub,
                CK_OBJECT_HANDLE *priv) {
    // 1024 bits make a modulus of 1024 / 8 = 128 bytes, the signature length that the RSA tests
    // expect.
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub_tmpl[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, sizeof yes}};
    CK_ATTRIBUTE priv_tmpl[] = {{CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                                {CKA_SIGN, &yes, sizeof yes}};
    CK_MECHANISM m{mech, nullptr, 0};
    ASSERT_EQ(
        f_->C_GenerateKeyPair(s, &m, pub_tmpl, mech == CKM_RSA_PKCS_KEY_PAIR_GEN ? 2 : 1, priv_tmpl, 2, pub, priv),
        CKR_OK);
  }
  // A read-write session, the user logged in, and an RSA key pair made in it.
  CK_SESSION_HANDLE LoggedInWithRsaKey(const std::string &label, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv) {
    CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(Login(s), CKR_OK);
    Generate(s, CKM_RSA_PKCS_KEY_PAIR_GEN, label, pub, priv);
    return s;
  }
  // Runs a whole operation, C_SignInit to C_Sign, so the session must have no signature in
  // progress. The buffer starts at 512 bytes, more than any signature here needs, and is cut to
  // the length the module reports, 128 for RSA and 64 for SM2.
  std::vector<uint8_t> SignOnce(CK_SESSION_HANDLE s, CK_MECHANISM m, CK_OBJECT_HANDLE key, const std::string &data) {
    EXPECT_EQ(f_->C_SignInit(s, &m, key), CKR_OK);
    std::vector<uint8_t> sig(512);
    CK_ULONG len = sig.size();
    EXPECT_EQ(
        f_->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(data.data())), data.size(), sig.data(), &len),
        CKR_OK);
    sig.resize(len);
    return sig;
  }
  // Hands back the first error of the two calls, so a test can expect a refusal. The signature is
  // taken by value because C_Verify wants a pointer to non-const bytes.
  CK_RV Verify(CK_SESSION_HANDLE s, CK_MECHANISM m, CK_OBJECT_HANDLE key, const std::string &data,
               std::vector<uint8_t> sig) {
    if (CK_RV rv = f_->C_VerifyInit(s, &m, key); rv != CKR_OK) return rv;
    return f_->C_Verify(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(data.data())), data.size(), sig.data(),
                        sig.size());
  }
  CK_STATE State(CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
  }

  std::string home_;
  void *handle_ = nullptr;
  // Null until C_GetFunctionList has filled it. The table belongs to the module, so it is neither
  // copied nor freed here.
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
};

TEST_F(ModuleTest, LoginBelongsToTheTokenAndEndsWithItsLastSession) {
  // One read-write and one read-only session on the same slot: logging in through the first must
  // change the state of the second too.
  CK_SESSION_HANDLE a = Open(), b = Open(false);
  EXPECT_EQ(State(b), CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ(Login(a), CKR_OK);
  EXPECT_EQ(State(b), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(Login(b), CKR_USER_ALREADY_LOGGED_IN);
  // The user is logged in, so the security officer is refused for that reason and not for the PIN,
  // which is the right one.
  EXPECT_EQ(f_->C_Login(a, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("admin-pin")), 9),
            CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // Closing the last session also logs the user out, which is why the new session c starts out
  // public.
  ASSERT_EQ(f_->C_CloseAllSessions(slot_), CKR_OK);
  EXPECT_EQ(f_->C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE c = Open();
  EXPECT_EQ(State(c), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(f_->C_Login(c, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("00000000")), 8),
            CKR_PIN_INCORRECT);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
  // One wrong PIN since the last good login is enough to raise this flag.
  EXPECT_TRUE(info.flags & CKF_USER_PIN_COUNT_LOW);
  // The label is a fixed field padded with blanks and has no terminating null, so only the four
  // characters of the name are compared.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.label), 4), "WORK");
}

TEST_F(ModuleTest, SecurityOfficerSetsTheUserPinAndTheUserChangesIt) {
  auto pin = [](const char *text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text)); };
  CK_SESSION_HANDLE ro = Open(false), rw = Open();
  // A security officer has no read-only state in PKCS #11, so the login is refused for as long as
  // one read-only session is open on the token.
  EXPECT_EQ(f_->C_Login(rw, CKU_SO, pin("admin-pin"), 9), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(f_->C_InitPIN(rw, pin("reset-pin"), 9), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(f_->C_Login(rw, CKU_SO, pin("admin-pin"), 9), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
  ASSERT_EQ(f_->C_InitPIN(rw, pin("reset-pin"), 9), CKR_OK);
  ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
  // This login and the wrong old PIN given to C_SetPIN below each fail on purpose; a right PIN is
  // accepted after each of them.
  EXPECT_EQ(Login(rw), CKR_PIN_INCORRECT) << "the old user PIN is gone";
  ASSERT_EQ(f_->C_Login(rw, CKU_USER, pin("reset-pin"), 9), CKR_OK);
  EXPECT_EQ(f_->C_SetPIN(rw, pin("wrong-pin"), 9, pin("next-pin"), 8), CKR_PIN_INCORRECT);
  // Puts the fixture's PIN back, so that the last Login can prove that the change took effect.
  ASSERT_EQ(f_->C_SetPIN(rw, pin("reset-pin"), 9, pin(kUserPin), std::strlen(kUserPin)), CKR_OK);
  ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
  EXPECT_EQ(f_->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(rw), CKR_OK);
}

// PKCS #1 v1.5 signatures have no random part: the same key and data give the same 128 bytes. That
// lets each way of calling be compared byte for byte with the signature made in one call.
TEST_F(ModuleTest, SignatureSizeQueriesAndSplitsGiveTheOneCallSignature) {
  CK_OBJECT_HANDLE pub, priv;
  CK_SESSION_HANDLE s = LoggedInWithRsaKey("sizes", &pub, &priv);
  const std::string data = "pay 100 to account 12-3456";
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> once = SignOnce(s, m, priv, data);
  ASSERT_EQ(once.size(), 128u);
  EXPECT_EQ(Verify(s, m, pub, data, once), CKR_OK);
  // One flipped bit must make the check fail. The same XOR further down restores the byte, because
  // this signature is the reference for the rest of the test.
  once[5] ^= 1;
  EXPECT_EQ(Verify(s, m, pub, data, once), CKR_SIGNATURE_INVALID);
  once[5] ^= 1;

  // A size query and a short buffer leave the operation running.
  ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
  CK_ULONG len = 0;
  auto bytes = reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(data.data()));
  ASSERT_EQ(f_->C_Sign(s, bytes, data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  std::vector<uint8_t> sig(len);
  // Too small on purpose. The refused call must write the needed 128 back into len, and the call
  // after it relies on that value as its buffer size.
  len = 10;
  ASSERT_EQ(f_->C_Sign(s, bytes, data.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  ASSERT_EQ(f_->C_Sign(s, bytes, data.size(), sig.data(), &len), CKR_OK);
  EXPECT_EQ(sig, once);
  // The successful call ended the operation, so another C_Sign needs a new C_SignInit.
  EXPECT_EQ(f_->C_Sign(s, bytes, data.size(), sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  // The data is 26 bytes long, so the splits are 0, 1, 13 and 26. The first and the last pass an
  // empty part, which must neither fail nor change the signature.
  for (size_t split : {size_t{0}, size_t{1}, data.size() / 2, data.size()}) {
    ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(s, bytes, split), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(s, bytes + split, data.size() - split), CKR_OK);
    // The length is both input and output, so it is set to the buffer size again before each final
    // call.
    len = sig.size();
    ASSERT_EQ(f_->C_SignFinal(s, sig.data(), &len), CKR_OK);
    EXPECT_EQ(sig, once) << "split at " << split;
  }

  // The private exponent is never shown.
  std::vector<uint8_t> d(256);
  // The 256 bytes have ample room for an exponent of a 1024-bit key, so the refusal cannot come
  // from a short buffer.
  CK_ATTRIBUTE a{CKA_PRIVATE_EXPONENT, d.data(), d.size()};
  EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(ModuleTest, Sm2SignaturesUseTheSignerIdOfTheMechanism) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  CK_OBJECT_HANDLE pub, priv;
  Generate(s, 0x80000B20UL, "sm2", &pub, &priv);
  const std::string data = "contract 2026-17";
  char alice[] = "alice@example.org";
  // The signer ID travels as the mechanism parameter; the minus one leaves out the terminating
  // null, which would make it a different ID.
  CK_MECHANISM with_id{0x80000B22UL, alice, sizeof alice - 1};
  CK_MECHANISM default_id{0x80000B22UL, nullptr, 0};
  std::vector<uint8_t> sig = SignOnce(s, with_id, priv, data);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(Verify(s, with_id, pub, data, sig), CKR_OK);
  // The signer ID is hashed together with the message, so a signature made under one ID does not
  // verify under another. SM2 signatures also contain a random value, so they are verified here
  // and not compared.
  EXPECT_EQ(Verify(s, default_id, pub, data, sig), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(Verify(s, default_id, pub, data, SignOnce(s, default_id, priv, data)), CKR_OK);
  // A digest to sign must be 32 bytes.
  CK_MECHANISM raw{0x80000B21UL, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &raw, priv), CKR_OK);
  std::vector<uint8_t> out(64);
  CK_ULONG len = out.size();
  // 31 bytes is one short of a digest. The call is refused over the length, so it does not matter
  // that input and output are the same buffer.
  EXPECT_EQ(f_->C_Sign(s, out.data(), 31, out.data(), &len), CKR_DATA_LEN_RANGE);
  // An RSA mechanism does not take an SM2 key.
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(s, &rsa, priv), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(ModuleTest, UnpluggingEndsSessionsAndPluggingBackServesAgain) {
  CK_OBJECT_HANDLE pub, priv;
  CK_SESSION_HANDLE s = LoggedInWithRsaKey("plug", &pub, &priv);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // Started before the unplugging, so that the C_Sign below meets a running operation whose token
  // has gone.
  ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
  CK_SLOT_ID event = 0;
  // No event may be pending yet; otherwise the one read after the unplugging would prove nothing.
  EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);

  Lumotoken("unplug");
  std::vector<uint8_t> sig(256);
  CK_ULONG len = sig.size();
  CK_BYTE data[] = "after the unplug";
  CK_RV rv = f_->C_Sign(s, data, sizeof data, sig.data(), &len);
  // Both answers are right: the call may discover the removal itself, or find its session already
  // ended. After it the session must be gone for certain, so the next check accepts one code only.
  EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) << std::hex << rv;
  EXPECT_EQ(f_->C_SignInit(s, &m, priv), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_OK);
  EXPECT_EQ(event, slot_);
  CK_SLOT_ID now = 0;
  EXPECT_EQ(Slot(&now), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_INFO info{};
  // The slot outlives its token: its information can still be read, with the token flag cleared.
  ASSERT_EQ(f_->C_GetSlotInfo(slot_, &info), CKR_OK);
  EXPECT_FALSE(info.flags & CKF_TOKEN_PRESENT);
  CK_SESSION_HANDLE none;
  EXPECT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_TOKEN_NOT_PRESENT);

  Lumotoken("plug");
  ASSERT_EQ(Slot(&now), CKR_OK);
  EXPECT_EQ(now, slot_) << "a token keeps its slot id";
  // The old session and its login ended with the unplugging, so both are made anew. The private
  // key is then looked up again by its class instead of trusting the handle from before.
  s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  CK_ULONG count = 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  ASSERT_EQ(f_->C_FindObjectsInit(s, &t, 1), CKR_OK);
  ASSERT_EQ(f_->C_FindObjects(s, &priv, 1, &count), CKR_OK);
  ASSERT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(SignOnce(s, m, priv, "after the plug").size(), 128u);
}

TEST_F(ModuleTest, WaitingForASlotEventEndsWhenTheTokenIsPulledOut) {
  // Starts as an error, so that a wait which never stored its result cannot pass for a success.
  std::atomic<CK_RV> rv{CKR_GENERAL_ERROR};
  CK_SLOT_ID event = 0;
  std::thread waiter([&] { rv = f_->C_WaitForSlotEvent(0, &event, nullptr); });
  // The SKF library takes its snapshot of the devices when the first wait
  // starts its notification thread: the token is pulled out once the waiter
  // is inside that wait (a change before it is the next look's to report).
  usleep(1000 * 1000);
  Lumotoken("unplug");
  waiter.join();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(event, slot_);
  // C_Finalize ends a wait that nothing else ends.
  std::thread stranded([&] { rv = f_->C_WaitForSlotEvent(0, &event, nullptr); });
  usleep(500 * 1000);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  stranded.join();
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  // Leaves the module initialised, as TearDown finds it after the other tests.
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

TEST_F(ModuleTest, ChildOfForkInitialisesAgain) {
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s), CKR_OK);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each failed check sets its own bit, and the parent sees them all in the exit status: 5, for
    // example, is 1 + 4, wrong answers from C_GetSlotList and C_Finalize.
    int code = 0;
    CK_ULONG n = 0;
    CK_SESSION_INFO info;
    if (f_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
    if (f_->C_GetSessionInfo(s, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 2;
    if (f_->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 4;
    if (f_->C_Initialize(nullptr) != CKR_OK) code |= 8;
    CK_SLOT_ID slot = 0;
    if (Slot(&slot) != CKR_OK || slot != slot_) code |= 16;
    // The child's new session must not get the number of the parent's session s; if it did, the
    // query on s would succeed here and the check would fail.
    CK_SESSION_HANDLE child;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &child) != CKR_OK ||
        f_->C_GetSessionInfo(s, &info) != CKR_SESSION_HANDLE_INVALID)
      code |= 32;
    // _exit skips the exit handlers and buffered output copied from the parent. Returning instead
    // would run the rest of the test and TearDown, which deletes the token home the parent still
    // uses.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(State(s), CKS_RW_USER_FUNCTIONS) << "the parent's session is untouched";
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

// An SKF library gives one DEVHANDLE per device and process: the slots of
// two applications, and every look at the slot list, share it, so that
// ending one never ends the other.
TEST_F(ModuleTest, SlotsOfOneDeviceShareItsConnection) {
  ASSERT_EQ(RunQuiet("printf 'admin-pin\\nhome-pin\\n' | " + Bin("skftool") + " app create " + kDeviceNumber +
                     " HOME --admin-pin-stdin --user-pin-stdin"),
            0);
  CK_OBJECT_HANDLE pub, priv;
  CK_SESSION_HANDLE work = LoggedInWithRsaKey("shared", &pub, &priv);
  // The list is read directly, because the fixture's Slot takes two slots for an error.
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  std::vector<CK_SLOT_ID> slots(n);
  ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
  CK_SLOT_ID home = slots[0] == slot_ ? slots[1] : slots[0];
  CK_SESSION_HANDLE other;
  ASSERT_EQ(f_->C_OpenSession(home, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  // Ends everything on the second slot and then looks at the list again; the work session must
  // still sign after both.
  ASSERT_EQ(f_->C_CloseAllSessions(home), CKR_OK);
  ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(SignOnce(work, m, priv, "still connected").size(), 128u);
}

// Sessions of many threads sign at once while another thread looks at the
// slots and objects again and again.
TEST_F(ModuleTest, ThreadsSignInSessionsOfTheirOwn) {
  CK_OBJECT_HANDLE pub, priv;
  CK_SESSION_HANDLE s = LoggedInWithRsaKey("threads", &pub, &priv);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> expected = SignOnce(s, m, priv, "the same order");
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::thread looker([&] {
    while (!done) {
      CK_ULONG n = 0;
      CK_SESSION_HANDLE own = Open(false);
      // CKR_OK is zero, so any other code from the last three calls counts as true and as a
      // mistake.
      if (f_->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1 || f_->C_FindObjectsInit(own, nullptr, 0) ||
          f_->C_FindObjectsFinal(own) || f_->C_CloseSession(own))
        ++wrong;
    }
  });
  std::vector<std::thread> signers;
  for (int t = 0; t < 4; ++t) {
    signers.emplace_back([&] {
      // A session carries one signing operation at a time, so each thread opens its own. The login
      // made through s covers these sessions as well, which is why they can use the private key
      // without a PIN.
      CK_SESSION_HANDLE own = Open(false);
      for (int i = 0; i < 5; ++i) {
        if (SignOnce(own, m, priv, "the same order") != expected) ++wrong;
      }
      f_->C_CloseSession(own);
    });
  }
  // The signers are joined before done is set, so the looker keeps going through all 4 * 5 = 20
  // signatures.
  for (std::thread &t : signers) t.join();
  done = true;
  looker.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ModuleTest, ObjectsAreWrittenOnlyByTheLoggedInUser) {
  CK_SESSION_HANDLE ro = Open(false), rw = Open();
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char name[] = "notes";
  char value[] = "meeting at ten";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data_class, sizeof data_class},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_LABEL, name, sizeof name - 1},
                         {CKA_VALUE, value, sizeof value - 1}};
  CK_OBJECT_HANDLE obj;
  EXPECT_EQ(f_->C_CreateObject(rw, tmpl, 4, &obj), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(rw), CKR_OK);
  // The user is logged in by now, so the refusal is about the read-only session alone.
  EXPECT_EQ(f_->C_CreateObject(ro, tmpl, 4, &obj), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(f_->C_CreateObject(rw, tmpl, 4, &obj), CKR_OK);
  char back[32] = {};
  CK_ATTRIBUTE a{CKA_VALUE, back, sizeof back};
  ASSERT_EQ(f_->C_GetAttributeValue(ro, obj, &a, 1), CKR_OK);
  // The value comes back without a terminating null, so its reported length, 14 here, marks the
  // end.
  EXPECT_EQ(std::string(back, a.ulValueLen), value);
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE key_tmpl[] = {{CKA_CLASS, &key_class, sizeof key_class}};
  // This refusal must leave obj as it was, because the lines below go on to destroy the data
  // object through the same variable.
  EXPECT_EQ(f_->C_CreateObject(rw, key_tmpl, 1, &obj), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_DestroyObject(ro, obj), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(f_->C_DestroyObject(rw, obj), CKR_OK);
  EXPECT_EQ(f_->C_DestroyObject(rw, obj), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_GetAttributeValue(ro, obj, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
