// Applications against the scripted fake token: creation with its checks,
// slot choice and undo, listing, opening, closing, deletion, and the free
// slot search of the application directory file.
#include <gtest/gtest.h>
#include <skf.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_registry.h"
#include "store/app_directory.h"
#include "store/app_registry.h"
#include "store/pin_proof.h"
#include "support/fake_token.h"

namespace skf {
namespace {

using test::FakeToken;

// The id has no default, so the tests give both members in braces, as in {0x9100, "A"}.
struct TokenApp {
  uint16_t id;
  std::string name;
};

// The 67-byte records of the token's application list.
std::string AppListBytes(const std::vector<TokenApp> &apps, uint8_t name_len_override = 0) {
  // A record is two id bytes, high byte first, one length byte and 64 name bytes, which makes 67.
  // For {0x9200, "BC"} it starts 92 00 02 42 43, and the rest stays zero.
  std::string out;
  for (const TokenApp &a : apps) {
    std::string rec(67, '\0');
    rec[0] = static_cast<char>(a.id >> 8);
    rec[1] = static_cast<char>(a.id);
    // An override of 0 means the real length. Any other value makes a record whose length byte
    // disagrees with its name, such as 65 for "BAD".
    rec[2] = static_cast<char>(name_len_override ? name_len_override : a.name.size());
    // The cap keeps a name of more than 64 characters from being copied past the end of its
    // record.
    std::memcpy(&rec[3], a.name.data(), std::min<size_t>(a.name.size(), 64));
    out += rec;
  }
  return out;
}

// The SKF calls take non-const strings. The pointer lives as long as the string behind it, so
// S("A") is good until the end of the call it is written in, but must not be stored.
char *S(const std::string &s) { return const_cast<char *>(s.c_str()); }

// A fake token that keeps a list of applications: EnumApp lists it,
// CreateApp adds to it under the selected id, DelApp removes by name.
class ApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registries outlive a test, so handles from an earlier one are dropped before the device
    // is added.
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
    ASSERT_EQ(DeviceAdd(7, "USBKEY  QRVL01", &dev), SAR_OK);
    // The handler reads enum_status and apps when it is called, so a test can change either after
    // SetUp and the next listing shows it.
    fake.EnumApp = [this](uint32_t, uint8_t *buf, uint32_t *len) {
      if (enum_status != TK_OK) return enum_status;
      std::string bytes = AppListBytes(apps);
      EXPECT_GE(*len, bytes.size());
      std::memcpy(buf, bytes.data(), bytes.size());
      *len = static_cast<uint32_t>(bytes.size());
      return TK_OK;
    };
    // The selection is kept because CreateApp receives no id: the new application goes under
    // whatever was selected last.
    fake.SetAppInfo = [this](uint32_t, uint32_t app_id, uint32_t pin_refs) {
      selected_id = app_id;
      selected_refs = pin_refs;
      return TK_OK;
    };
    fake.CreateApp = [this](uint32_t, const char *name, const char *, uint32_t, const char *, uint32_t,
                            uint32_t file_right, uint32_t admin_right, uint32_t user_right) {
      apps.push_back({static_cast<uint16_t>(selected_id), name});
      created_rights = {file_right, admin_right, user_right};
      return TK_OK;
    };
    // Names are matched whole, and a name that is not listed gives TK_FILE_NOT_FOUND whatever
    // del_status holds.
    fake.DelApp = [this](uint32_t, const char *name) {
      for (auto it = apps.begin(); it != apps.end(); ++it) {
        if (it->name == name) {
          apps.erase(it);
          // The application is gone from the list even when del_status is an error, so a test of a
          // failing deletion still finds apps empty.
          return del_status;
        }
      }
      return TK_FILE_NOT_FOUND;
    };
    // A fixed challenge lets ProofOf compute the same proof that the creation sends.
    fake.GenRandom = [](uint32_t, uint8_t *buf, uint32_t len) {
      std::memset(buf, 0x3C, len);
      return TK_OK;
    };
    // Any proof is accepted here. The tests compare the recorded type and proof afterwards to see
    // which PIN was used.
    fake.VerifyEncryptedPin = [this](uint32_t, uint32_t type, uint32_t, const uint8_t *proof, uint32_t len,
                                     uint32_t *) {
      verified_type = type;
      verified_proof.assign(proof, proof + len);
      return TK_OK;
    };
    fake.CreateFile = [this](uint32_t, const TokenFileCreationRecord *r) {
      created_file = *r;
      return TK_OK;
    };
    // Both writes of a creation start at offset 0: first the zeros over the whole file, then the
    // header over its beginning. They are kept in order, so writes.back() is the header of the
    // latest creation.
    fake.WriteFile = [this](uint32_t, uint32_t offset, const uint8_t *data, uint32_t len) {
      EXPECT_EQ(offset, 0u);
      writes.emplace_back(data, data + len);
      return TK_OK;
    };
    // At most header.size() bytes are delivered, and the count says so. Shrinking header is
    // therefore how a test makes a short read.
    fake.ReadFile = [this](uint32_t, uint32_t offset, uint8_t *buf, uint32_t len, uint32_t *read) {
      EXPECT_EQ(offset, 0u);
      uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(header.size()));
      std::memcpy(buf, header.data(), n);
      *read = n;
      return TK_OK;
    };
    // No handler is set, and selecting the directory file then succeeds. A test that needs a
    // missing directory puts in its own.
    fake.SelectFile = {};
    // A laid-out directory header: a name length, and the file right.
    header[kHeaderNameLength] = 1;
    // 0x50 is a right that no creation in these tests stores, so a handle that reports it must
    // have taken it from this header.
    header[kHeaderFileRight] = 0x50;
  }
  void TearDown() override {
    ApplicationRegistry().Clear();
    DeviceRegistry().Clear();
  }

  // A fresh token, registries and fake for the next case of a table-driven
  // test, as SetUp leaves them.
  void Reset() {
    // The order matters. Handlers and header are cleared before SetUp, which installs the handlers
    // again and sets two header bytes. A case must therefore call Reset first and inject its
    // failure afterwards, or the injection is lost.
    TearDown();
    fake.ClearHandlers();
    fake.ClearCalls();
    apps.clear();
    enum_status = del_status = TK_OK;
    selected_id = selected_refs = verified_type = 0;
    created_rights.clear();
    verified_proof.clear();
    created_file = TokenFileCreationRecord{};
    writes.clear();
    // A case may have shortened the header, so its size is restored along with its zeros.
    header.assign(96, 0);
    SetUp();
  }

  // Without a place for the handle, a local one takes it and is dropped. The registry entry then
  // stays until the registry is cleared.
  uint32_t Create(const std::string &name, DWORD rights = SECURE_USER_ACCOUNT, HAPPLICATION *app = nullptr) {
    HAPPLICATION h = nullptr;
    return SKF_CreateApplication(dev, S(name), S(admin_pin), 10, S(user_pin), 10, rights, app ? app : &h);
  }
  // A null device here means the fixture's own, so tests of a null device have to call
  // SKF_OpenApplication directly.
  uint32_t Open(const std::string &name, HAPPLICATION *app, DEVHANDLE on = nullptr) {
    return SKF_OpenApplication(on ? on : dev, S(name), app);
  }
  // The proof comes from the same ComputePinProof that the tests link against, so comparing with
  // it shows which PIN and challenge were used, not that the algorithm is right.
  std::vector<uint8_t> ProofOf(const std::string &pin) {
    uint8_t challenge[16];
    std::memset(challenge, 0x3C, 16);
    PinProof p;
    EXPECT_EQ(ComputePinProof(pin.c_str(), challenge, &p), SAR_OK);
    return std::vector<uint8_t>(p.proof, p.proof + 16);
  }

  FakeToken fake;
  DEVHANDLE dev = nullptr;
  std::vector<TokenApp> apps;
  // What EnumApp and DelApp answer, which lets a test make either fail without replacing its
  // handler.
  uint32_t enum_status = TK_OK, del_status = TK_OK;
  uint32_t selected_id = 0, selected_refs = 0, verified_type = 0;
  // The rights passed to CreateApp, in the order file, administrator, user.
  std::vector<uint32_t> created_rights;
  std::vector<uint8_t> verified_proof;
  TokenFileCreationRecord created_file{};
  std::vector<std::vector<uint8_t>> writes;
  // The 96 bytes at the start of the directory file, as ReadFile delivers them.
  std::vector<uint8_t> header = std::vector<uint8_t>(96, 0);
  std::string admin_pin = "admin-pin", user_pin = "user-pin";
};

// Rows with two faults fix the order of the checks: null pointers and retry counts, then name
// length, then PIN length, then rights. An empty name with an admin retry of 0 gives
// SAR_INVALIDPARAMERR, not SAR_APPLICATION_NAME_INVALID, because the retry count is looked at
// first.
TEST_F(ApplicationsTest, CreateChecksItsArgumentsInOrderBeforeTheToken) {
  // Strings at and just past the limits: 64 characters for a name, 32 for a PIN. Retry counts run
  // from 1 to 15.
  const std::string n64(64, 'a'), n65(65, 'a'), p32(32, '1'), p33(33, '1');
  struct Case {
    const char *label;
    const char *name;
    const char *admin;
    DWORD admin_retry;
    const char *user;
    DWORD user_retry;
    DWORD rights;
    uint32_t rv;
  } cases[] = {
      {"null name", nullptr, "1", 1, "1", 1, 0x10, SAR_INVALIDPARAMERR},
      {"null admin PIN", "A", nullptr, 1, "1", 1, 0x10, SAR_INVALIDPARAMERR},
      {"null user PIN", "A", "1", 1, nullptr, 1, 0x10, SAR_INVALIDPARAMERR},
      {"admin retry 0 before the name", "", "1", 0, "1", 1, 0x10, SAR_INVALIDPARAMERR},
      {"user retry 16", "A", "1", 1, "1", 16, 0x10, SAR_INVALIDPARAMERR},
      {"empty name", "", "1", 1, "1", 1, 0x10, SAR_APPLICATION_NAME_INVALID},
      {"65-character name", n65.c_str(), "1", 1, "1", 1, 0x10, SAR_APPLICATION_NAME_INVALID},
      {"name before PINs", n65.c_str(), "", 1, "", 1, 0x10, SAR_APPLICATION_NAME_INVALID},
      {"empty admin PIN", "A", "", 1, "1", 1, 0x10, SAR_PIN_LEN_RANGE},
      {"33-character user PIN", "A", "1", 1, p33.c_str(), 1, 0x10, SAR_PIN_LEN_RANGE},
      {"PIN length before rights", "A", p33.c_str(), 1, "1", 1, 0x11, SAR_PIN_LEN_RANGE},
      {"rights 0x11", "A", "1", 1, "1", 1, 0x11, SAR_INVALIDPARAMERR},
  };
  for (const Case &c : cases) {
    fake.ClearCalls();
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char *>(c.name), const_cast<char *>(c.admin), c.admin_retry,
                                    const_cast<char *>(c.user), c.user_retry, c.rights, &h),
              c.rv)
        << c.label;
    // A bad argument must be refused before the token is called at all, so that nothing has to be
    // undone.
    EXPECT_TRUE(fake.calls.empty()) << c.label;
  }
  // The table passes a good device and handle place in each row, so a null for either is tried
  // apart.
  HAPPLICATION h = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, S("A"), S("1"), 1, S("1"), 1, 0x10, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateApplication(nullptr, S("A"), S("1"), 1, S("1"), 1, 0x10, &h), SAR_INVALIDPARAMERR);

  // The limits themselves are accepted.
  EXPECT_EQ(SKF_CreateApplication(dev, S(n64), S("1"), 1, S(p32), 15, 0xFF, &h), SAR_OK);
}

TEST_F(ApplicationsTest, CreateLaysOutTheDirectoryAndLogsOut) {
  apps = {{0x9100, "FIRST"}};
  HAPPLICATION app = nullptr;
  ASSERT_EQ(Create("SECOND", SECURE_USER_ACCOUNT, &app), SAR_OK);
  // One listing serves both the name check and the slot choice. The slot is selected before
  // CreateApp, which depends on it, and the PIN is verified before the directory file is created.
  // Logout comes last, so the session does not stay logged in.
  EXPECT_EQ(fake.CallNames(), (std::vector<std::string>{"EnumApp", "SetAppInfo", "CreateApp", "GenRandom",
                                                         "VerifyEncryptedPin", "CreateFile", "WriteFile",
                                                         "WriteFile", "Logout"}));
  EXPECT_EQ(created_file.one, 1u);
  EXPECT_EQ(created_file.kind, 0u);
  // With 0x9100 taken, the second slot is used, and the directory file carries the id of its
  // application.
  EXPECT_EQ(created_file.file_id, 0x9200u);
  // A header of 96 bytes and 24 slots of 80: 96 + 24 * 80 = 2016.
  EXPECT_EQ(created_file.size, 2016u);
  EXPECT_EQ(created_file.read_right | created_file.write_right | created_file.third_right, 0u);
  ASSERT_EQ(writes.size(), 2u);
  // The zeros go first and the header second. Until that second write, the name length byte reads
  // 0, which marks a directory that was not finished.
  EXPECT_EQ(writes[0], std::vector<uint8_t>(2016, 0));
  // Byte 0 is the name length and the name follows from byte 1. Bytes 65 and 66 hold the PIN
  // references 0x0403, high byte first, and byte 92 holds the file-creation right, which for a
  // user right in the second slot is 0x02.
  std::vector<uint8_t> expected(96, 0);
  expected[0] = 6;
  std::memcpy(&expected[1], "SECOND", 6);
  expected[65] = 0x04;
  expected[66] = 0x03;
  expected[67] = 12;
  expected[92] = 0x02;
  EXPECT_EQ(writes[1], expected);

  uint32_t app_id = 0, refs = 0, right = 0;
  // The new handle already knows its selection and file right, so the application need not be
  // opened after it is created.
  EXPECT_EQ(AppEntryGetSelection(app, &app_id, &refs), SAR_OK);
  EXPECT_EQ(AppEntryGetFileRight(app, &right), SAR_OK);
  EXPECT_EQ(app_id, 0x9200u);
  EXPECT_EQ(refs, 0x0403u);
  EXPECT_EQ(right, 0x02u);
}

// Slots are chosen by id, not by the number of applications: with just 0x9200 listed, the first
// slot is free. Slot n has id 0x9000 + n * 0x100 and PIN references 2n and 2n - 1, so slot 3 gives
// 0x9300 and 0x0605. On a full token an existing name is still reported as existing, not as lack
// of room.
TEST_F(ApplicationsTest, CreateChoosesTheFirstFreeSlot) {
  struct Case {
    const char *label;
    std::vector<TokenApp> existing;
    const char *name;
    uint32_t rv;
    uint32_t app_id;
    uint32_t pin_refs;
  } cases[] = {
      {"empty token", {}, "N", SAR_OK, 0x9100, 0x0201},
      {"gap in the middle", {{0x9100, "A"}, {0x9300, "C"}}, "N", SAR_OK, 0x9200, 0x0403},
      {"first slot free", {{0x9200, "B"}}, "N", SAR_OK, 0x9100, 0x0201},
      {"two in order", {{0x9100, "A"}, {0x9200, "B"}}, "N", SAR_OK, 0x9300, 0x0605},
      {"full token", {{0x9100, "A"}, {0x9200, "B"}, {0x9300, "C"}}, "N", SAR_NO_ROOM, 0, 0},
      // The existing application is selected only to see that its directory is whole.
      {"existing name tested first", {{0x9100, "A"}, {0x9200, "B"}, {0x9300, "C"}}, "B", SAR_APPLICATION_EXISTS,
       0x9200, 0x0403},
  };
  for (const Case &c : cases) {
    apps = c.existing;
    // Cleared so that a case which must select nothing, such as the full token, shows zeros rather
    // than the previous case's choice.
    selected_id = selected_refs = 0;
    EXPECT_EQ(Create(c.name), c.rv) << c.label;
    EXPECT_EQ(selected_id, c.app_id) << c.label;
    EXPECT_EQ(selected_refs, c.pin_refs) << c.label;
  }
}

// The rights argument decides two things: the right stored for creating files, and whose PIN logs
// in to lay out the directory. The administrator and user rights passed beside it stay 0x30 and
// 0x01.
TEST_F(ApplicationsTest, CreateRightsDecideTheStoredRightAndTheVerifiedPin) {
  struct Case {
    DWORD rights;
    uint32_t file_right;
    uint32_t pin_type;
    bool admin_pin_used;
  } cases[] = {
      {SECURE_ADM_ACCOUNT, 0x30, TK_PIN_TYPE_ADMIN, true},
      {SECURE_NEVER_ACCOUNT, 0x30, TK_PIN_TYPE_ADMIN, true},
      {SECURE_USER_ACCOUNT, 0x01, TK_PIN_TYPE_USER, false},
      {SECURE_ANYONE_ACCOUNT, 0x00, TK_PIN_TYPE_USER, false},
  };
  for (const Case &c : cases) {
    // An empty list puts each case in the first slot, where the user right is 0x01. Otherwise the
    // name "R" would already exist.
    apps.clear();
    ASSERT_EQ(Create("R", c.rights), SAR_OK) << c.rights;
    EXPECT_EQ(created_rights, (std::vector<uint32_t>{c.file_right, 0x30, 0x01})) << c.rights;
    EXPECT_EQ(verified_type, c.pin_type) << c.rights;
    EXPECT_EQ(verified_proof, ProofOf(c.admin_pin_used ? admin_pin : user_pin)) << c.rights;
    EXPECT_EQ(writes.back()[kHeaderFileRight], c.file_right) << c.rights;
  }
}

// Once CreateApp has succeeded, any later failure must delete the application again. A Logout is
// expected just where the PIN had been accepted, and it comes before the deletion, which is the
// last call.
TEST_F(ApplicationsTest, CreateUndoesTheTokenApplicationOnEveryLaterFailure) {
  struct Case {
    const char *label;
    std::function<void()> inject;
    uint32_t rv;
    bool logs_out;
  } cases[] = {
      {"PIN refused", [this] { fake.VerifyEncryptedPin = [](auto...) { return TK_PIN_INCORRECT; }; }, SAR_FAIL,
       false},
      {"no challenge", [this] { fake.GenRandom = [](auto...) { return TK_DEVICE_REMOVED; }; }, SAR_FAIL, false},
      {"directory not created", [this] { fake.CreateFile = [](auto...) { return TK_NO_ROOM; }; }, SAR_FAIL, true},
      {"zeros not written", [this] { fake.WriteFile = [](auto...) { return TK_RIGHT_NOT_HELD; }; }, SAR_FAIL, true},
      {"header not written",
       [this] {
         // The counter lives in the handler and survives between calls: the first write, the
         // zeros, succeeds and the second, the header, fails.
         fake.WriteFile = [n = 0](uint32_t, uint32_t, const uint8_t *, uint32_t) mutable {
           return ++n == 2 ? TK_FAIL : TK_OK;
         };
       },
       SAR_FAIL, true},
      {"deletion fails too: first error kept",
       [this] {
         fake.CreateFile = [](auto...) { return TK_NO_ROOM; };
         del_status = TK_FAIL;
       },
       SAR_FAIL, true},
  };
  for (const Case &c : cases) {
    Reset();
    c.inject();
    HAPPLICATION h = nullptr;
    EXPECT_EQ(Create("UNDO", SECURE_USER_ACCOUNT, &h), c.rv) << c.label;
    EXPECT_EQ(fake.CountOf("DelApp"), 1u) << c.label;
    EXPECT_EQ(fake.CallNames().back(), "DelApp") << c.label;
    EXPECT_EQ(fake.CountOf("Logout"), c.logs_out ? 1u : 0u) << c.label;
    EXPECT_TRUE(apps.empty()) << c.label;
    // No handle may stay registered for an application that was taken back.
    EXPECT_TRUE(ApplicationRegistry().Empty()) << c.label;
  }

  // A refusal of the creation itself leaves nothing to undo.
  Reset();
  // The creation itself is refused here, so a deletion would have nothing of its own to remove.
  fake.CreateApp = [](auto...) { return TK_AUTH_FAILED; };
  EXPECT_EQ(Create("UNDO"), SAR_FAIL);
  EXPECT_EQ(fake.CountOf("DelApp"), 0u);
}

// Each name ends in a zero and one more zero ends the list, so "A" and "BC" take 2 + 3 + 1 = 6
// bytes, and an empty list takes 1. A token that fails to list gives SAR_OK with an empty list,
// whereas opening passes such an error on.
TEST_F(ApplicationsTest, EnumListsNamesAsAMultiString) {
  struct Case {
    const char *label;
    std::vector<TokenApp> listed;
    uint32_t status;
    std::string names;
  } cases[] = {
      {"two names", {{0x9100, "A"}, {0x9200, "BC"}}, TK_OK, std::string("A\0BC\0\0", 6)},
      {"none", {}, TK_OK, std::string(1, '\0')},
      {"64-character name", {{0x9100, std::string(64, 'x')}}, TK_OK, std::string(64, 'x') + std::string(2, '\0')},
      {"failing token lists none", {{0x9100, "A"}}, TK_DEVICE_REMOVED, std::string(1, '\0')},
  };
  for (const Case &c : cases) {
    apps = c.listed;
    enum_status = c.status;
    ULONG size = 0;
    // A null buffer asks for the size alone, which the next call then uses.
    EXPECT_EQ(SKF_EnumApplication(dev, nullptr, &size), SAR_OK) << c.label;
    EXPECT_EQ(size, c.names.size()) << c.label;
    // The filler makes a byte that was left unwritten show up in the comparison.
    std::vector<char> buf(size, '#');
    EXPECT_EQ(SKF_EnumApplication(dev, buf.data(), &size), SAR_OK) << c.label;
    EXPECT_EQ(std::string(buf.data(), size), c.names) << c.label;
    // One byte too few must be refused, and the size must be set back to what is needed so that
    // the caller can try again.
    size -= 1;
    EXPECT_EQ(SKF_EnumApplication(dev, buf.data(), &size), SAR_BUFFER_TOO_SMALL) << c.label;
    EXPECT_EQ(size, c.names.size()) << c.label;
  }
}

TEST_F(ApplicationsTest, RecordsWithOverlongNamesAreSkipped) {
  fake.EnumApp = [](uint32_t, uint8_t *buf, uint32_t *len) {
    // The first record claims 65 characters, more than its 64-byte name field. Skipping it must
    // still move on by the whole 67 bytes, or the record of "OK" would not be found.
    std::string bytes = AppListBytes({{0x9100, "BAD"}}, 65) + AppListBytes({{0x9200, "OK"}});
    std::memcpy(buf, bytes.data(), bytes.size());
    *len = static_cast<uint32_t>(bytes.size());
    return TK_OK;
  };
  char buf[16];
  ULONG size = sizeof buf;
  EXPECT_EQ(SKF_EnumApplication(dev, buf, &size), SAR_OK);
  EXPECT_EQ(std::string(buf, size), std::string("OK\0\0", 4));
  HAPPLICATION h = nullptr;
  // Opening and creating use the same rule as listing: a skipped record counts as no application.
  EXPECT_EQ(Open("BAD", &h), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(Create("BAD"), SAR_OK) << "the skipped record does not take the name";

  // A token claiming more bytes than the buffer holds is read no further.
  fake.EnumApp = [](uint32_t, uint8_t *, uint32_t *len) {
    *len = 100000;
    return TK_OK;
  };
  // The earlier call lowered size to the 4 bytes it used, so it is set to the full buffer again.
  size = sizeof buf;
  EXPECT_EQ(SKF_EnumApplication(dev, buf, &size), SAR_OK);
}

TEST_F(ApplicationsTest, LastRecordTheTokenDidNotPadOutIsListed) {
  // The list length ends inside the last record: right after its name.
  fake.EnumApp = [](uint32_t, uint8_t *buf, uint32_t *len) {
    std::string bytes = AppListBytes({{0x9100, "A"}, {0x9200, "BC"}});
    // 67 bytes of the first record, then 3 of id and length and 2 of name, 72 in all. The last
    // record counts as long as its claimed name lies within the length, even though its padding is
    // missing.
    std::memcpy(buf, bytes.data(), 67 + 3 + 2);
    *len = 67 + 3 + 2;
    return TK_OK;
  };
  char buf[16];
  ULONG size = sizeof buf;
  EXPECT_EQ(SKF_EnumApplication(dev, buf, &size), SAR_OK);
  EXPECT_EQ(std::string(buf, size), std::string("A\0BC\0\0", 6));
  HAPPLICATION h = nullptr;
  EXPECT_EQ(Open("BC", &h), SAR_OK);
  EXPECT_EQ(selected_id, 0x9200u);
  EXPECT_EQ(Create("BC"), SAR_APPLICATION_EXISTS);
}

// Opening and deleting answer an empty or overlong name with SAR_INVALIDPARAMERR, unlike creation,
// which has SAR_APPLICATION_NAME_INVALID for it.
TEST_F(ApplicationsTest, EnumAndOpenArgumentErrors) {
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumApplication(dev, nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EnumApplication(nullptr, nullptr, &size), SAR_INVALIDPARAMERR);
  HAPPLICATION h = nullptr;
  const std::string n65(65, 'a');
  struct Case {
    const char *label;
    DEVHANDLE dev;
    const char *name;
    HAPPLICATION *out;
  } cases[] = {
      {"null device", nullptr, "A", &h},
      {"null name", dev, nullptr, &h},
      {"null handle place", dev, "A", nullptr},
      {"empty name", dev, "", &h},
      {"65-character name", dev, n65.c_str(), &h},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SKF_OpenApplication(c.dev, const_cast<char *>(c.name), c.out), SAR_INVALIDPARAMERR) << c.label;
  }
  EXPECT_EQ(SKF_DeleteApplication(dev, S("")), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteApplication(dev, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DeleteApplication(dev, S(n65)), SAR_INVALIDPARAMERR);
  // None of these calls may get as far as the token.
  EXPECT_EQ(fake.CountOf("EnumApp") + fake.CountOf("DelApp"), 0u);
}

TEST_F(ApplicationsTest, OpenSelectsReadsTheHeaderAndRegisters) {
  apps = {{0x9100, "A"}, {0x9200, "B"}};
  HAPPLICATION first = nullptr, second = nullptr;
  ASSERT_EQ(Open("B", &first), SAR_OK);
  EXPECT_EQ(selected_id, 0x9200u);
  EXPECT_EQ(selected_refs, 0x0403u);
  ASSERT_EQ(Open("B", &second), SAR_OK);
  // Opening a name twice gives two separate handles, so closing one must not end the other.
  EXPECT_NE(first, second);
  uint32_t right = 0;
  EXPECT_EQ(AppEntryGetFileRight(first, &right), SAR_OK);
  EXPECT_EQ(right, 0x50u) << "the file-creation right comes from header byte 92";

  EXPECT_EQ(SKF_CloseApplication(first), SAR_OK);
  // A closed handle is unknown from then on, and closing it again is an error rather than a second
  // success.
  EXPECT_EQ(SKF_CloseApplication(first), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseApplication(nullptr), SAR_INVALIDPARAMERR);
  std::string name;
  EXPECT_EQ(AppEntryGetName(second, &name), SAR_OK) << "the other handle stays usable";
  EXPECT_EQ(name, "B");
}

// Opening passes through listing, matching the whole name, turning the id into a slot, selecting,
// and reading the header. The rows stop it at each of these stages. Ids such as 0x9400 and 0x1000
// belong to none of the three slots, and a header of 50 bytes is too short although the read
// itself succeeds.
TEST_F(ApplicationsTest, OpenFailures) {
  struct Case {
    const char *label;
    std::vector<TokenApp> listed;
    std::function<void()> inject;
    uint32_t rv;
  } cases[] = {
      {"empty list", {}, [] {}, SAR_APPLICATION_NOT_EXISTS},
      {"not listed", {{0x9100, "A"}}, [] {}, SAR_APPLICATION_NOT_EXISTS},
      {"prefix is not a match", {{0x9100, "AB"}}, [] {}, SAR_APPLICATION_NOT_EXISTS},
      {"list refused", {{0x9100, "X"}}, [this] { enum_status = TK_DEVICE_REMOVED; }, SAR_DEVICE_REMOVED},
      {"id outside the slots", {{0x9400, "X"}}, [] {}, SAR_INVALIDPARAMERR},
      {"id below the slots", {{0x1000, "X"}}, [] {}, SAR_INVALIDPARAMERR},
      {"selection refused", {{0x9100, "X"}}, [this] { fake.SetAppInfo = [](auto...) { return TK_FAIL; }; },
       SAR_FAIL},
      {"directory missing", {{0x9100, "X"}}, [this] { fake.SelectFile = [](auto...) { return TK_FILE_NOT_FOUND; }; },
       SAR_FILE_NOT_EXIST},
      {"short header", {{0x9100, "X"}}, [this] { header.resize(50); }, SAR_FAIL},
  };
  for (const Case &c : cases) {
    Reset();
    apps = c.listed;
    c.inject();
    HAPPLICATION h = nullptr;
    EXPECT_EQ(Open("X", &h), c.rv) << c.label;
    // A failed opening must leave no entry behind.
    EXPECT_TRUE(ApplicationRegistry().Empty()) << c.label;
  }
}

TEST_F(ApplicationsTest, DeleteClosesEveryHandleOfTheNameOnEveryDevice) {
  DEVHANDLE other = nullptr;
  // The fake's handlers ignore which device is calling, so both devices see the same list of
  // applications.
  ASSERT_EQ(DeviceAdd(8, "USBKEY  QRVL02", &other), SAR_OK);
  apps = {{0x9100, "A"}, {0x9200, "B"}};
  HAPPLICATION a1 = nullptr, a2 = nullptr, b = nullptr;
  ASSERT_EQ(Open("A", &a1), SAR_OK);
  ASSERT_EQ(Open("A", &a2, other), SAR_OK);
  ASSERT_EQ(Open("B", &b), SAR_OK);

  // The deletion goes to one device, yet a2, opened on the other, is closed as well: handles are
  // matched by name, not by device.
  EXPECT_EQ(SKF_DeleteApplication(dev, S("A")), SAR_OK);
  std::string name;
  EXPECT_EQ(AppEntryGetName(a1, &name), SAR_INVALIDPARAMERR);
  EXPECT_EQ(AppEntryGetName(a2, &name), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseApplication(a2), SAR_INVALIDPARAMERR);
  EXPECT_EQ(AppEntryGetName(b, &name), SAR_OK);

  // A refused deletion leaves the handles alone.
  EXPECT_EQ(SKF_DeleteApplication(dev, S("A")), SAR_APPLICATION_NOT_EXISTS);
  // The handle of "B" must survive because the token reported failure, even though the fake has
  // already dropped "B" from its list.
  del_status = TK_AUTH_FAILED;
  EXPECT_EQ(SKF_DeleteApplication(dev, S("B")), SAR_FAIL);
  EXPECT_EQ(AppEntryGetName(b, &name), SAR_OK);
}

// A slot is free when its type byte is 0, and one type may fill at most 12 of the 24 slots. Twelve
// files therefore stop a thirteenth file but leave slot 12 for a container, at 96 + 12 * 80 =
// 1056. A type that is not known still occupies its slot.
TEST(ApplicationDirectoryTest, FindFreeSlotCountsRecordsOfTheWantedType) {
  // Builds a directory from the types alone: the k-th one goes into the first byte of slot k, and
  // the rest stays zero.
  auto directory = [](std::initializer_list<uint8_t> types) {
    DirectoryFile f{};
    size_t k = 0;
    for (uint8_t t : types) f[DirectorySlotOffset(k++)] = t;
    return f;
  };
  std::vector<uint8_t> twelve_files(12, kRecordFile), full(12, kRecordFile);
  full.insert(full.end(), 12, kRecordContainer);
  struct Case {
    const char *label;
    DirectoryFile file;
    uint8_t type;
    uint32_t rv;
    uint16_t offset;
  } cases[] = {
      {"empty", directory({}), kRecordFile, SAR_OK, 96},
      {"gap after the first", directory({kRecordFile, 0, kRecordContainer}), kRecordContainer, SAR_OK, 176},
      {"last slot", directory({2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}),
       kRecordContainer, SAR_OK, 1936},
      {"twelve files", directory({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}), kRecordFile, SAR_NO_ROOM, 0},
      {"twelve files leave room for a container", directory({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}), kRecordContainer,
       SAR_OK, DirectorySlotOffset(12)},
      {"every slot taken",
       directory({2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1}), kRecordContainer,
       SAR_NO_ROOM, 0},
      {"unknown types fill slots",
       directory({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}), kRecordFile, SAR_NO_ROOM,
       0},
  };
  for (const Case &c : cases) {
    // Starts at 0 so that the rows expecting SAR_NO_ROOM also show that the offset was left alone.
    uint16_t offset = 0;
    EXPECT_EQ(FindFreeSlotIn(c.file, c.type, &offset), c.rv) << c.label;
    EXPECT_EQ(offset, c.offset) << c.label;
  }
}

TEST(ApplicationDirectoryTest, FindFreeDirectorySlotNeedsTheWholeFile) {
  FakeToken fake;
  // The handler refers to both variables, so changing them below changes what the next read
  // answers.
  uint32_t deliver = 2016, status = TK_OK;
  fake.ReadFile = [&](uint32_t, uint32_t, uint8_t *buf, uint32_t len, uint32_t *read) {
    // The whole directory is asked for in one read.
    EXPECT_EQ(len, 2016u);
    std::memset(buf, 0, len);
    *read = deliver;
    return status;
  };
  uint16_t offset = 0;
  EXPECT_EQ(FindFreeDirectorySlot(7, kRecordFile, &offset), SAR_OK);
  EXPECT_EQ(offset, 96);
  // One byte short is a failure even though the token reports success, since a slot in the missing
  // part could not be judged.
  deliver = 2015;
  EXPECT_EQ(FindFreeDirectorySlot(7, kRecordFile, &offset), SAR_FAIL);
  // The read is still one byte short here, so this also shows that the token's own error is
  // reported ahead of the length.
  status = TK_RIGHT_NOT_HELD;
  EXPECT_EQ(FindFreeDirectorySlot(7, kRecordFile, &offset), SAR_USER_NOT_LOGGED_IN);
}

}  // namespace
}  // namespace skf
