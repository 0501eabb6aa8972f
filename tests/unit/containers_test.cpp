// Containers against the in-memory token store: container records and the
// container table, the registry of container handles, and the container
// lock step.
#include <gtest/gtest.h>
#include <skf.h>

#include <string>
#include <vector>

#include "store/containers.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using test::Name;

// The helpers go through the public SKF calls with the fixture's application handle, so a test can
// compare what a caller sees with the raw directory bytes behind Dir(), Slot() and U16().
class ContainersTest : public test::StoreTest {
 protected:
  ULONG Create(const std::string &name, HCONTAINER *out = nullptr) {
    HCONTAINER h = nullptr;
    ULONG rc = SKF_CreateContainer(app, Name(name), &h);
    // The handle is copied out whatever the result, so after a failure the caller's variable holds
    // null unless the call itself wrote to it.
    if (out) *out = h;
    return rc;
  }
  std::string Enum() {
    char buf[1024];
    ULONG size = sizeof buf;
    EXPECT_EQ(SKF_EnumContainer(app, buf, &size), SAR_OK);
    // The list holds zero bytes between names, so the string is built from the returned size;
    // building it from the pointer alone would stop after the first name.
    return std::string(buf, size);
  }
  ULONG TypeOf(HCONTAINER h) {
    ULONG type = 0xDEAD;
    ULONG rc = SKF_GetContainerType(h, &type);
    // A type and an error code share one return value, so a type of 0 looks the same as SAR_OK.
    // The 0xDEAD start value would show a successful call that never wrote the type.
    return rc == SAR_OK ? type : rc;
  }
};

TEST_F(ContainersTest, FirstContainerTakesIndexZeroAndTheFirstSlot) {
  LogIn();
  HCONTAINER h = nullptr;
  ASSERT_EQ(Create("c", &h), SAR_OK);
  // A table entry is two bytes, low byte first. Entry 0 at bytes 68 and 69 reads 0x0060, or 96,
  // the directory offset of slot 0.
  EXPECT_EQ(Dir()[68], 0x60);
  EXPECT_EQ(Dir()[69], 0x00);
  // The vector starts zeroed, so this also requires every byte after the name to be zero. That
  // includes the key type at byte 78, which is why the container type below is 0.
  std::vector<uint8_t> expected(80);
  expected[0] = 1;
  expected[1] = 1;
  expected[2] = 'c';
  EXPECT_EQ(Slot(0), expected);
  uint32_t index = 99;
  EXPECT_EQ(ContainerEntryGetIndex(h, &index), SAR_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(TypeOf(h), 0u);
}

TEST_F(ContainersTest, CreateChecksNameThenLogin) {
  struct Case {
    const char *label;
    std::string name;
    bool logged_in;
    ULONG rc;
  } cases[] = {
      {"64-character name", std::string(64, 'n'), true, SAR_OK},
      {"65-character name", std::string(65, 'n'), true, SAR_INVALIDPARAMERR},
      {"empty name", "", true, SAR_INVALIDPARAMERR},
      {"not logged in", "fresh", false, SAR_USER_NOT_LOGGED_IN},
      {"existing name, not logged in", "taken", false, SAR_FILE_ALREADY_EXIST},
  };
  // The two cases without login fix the order of the checks: an existing name is reported before
  // the missing login, and only a fresh name gets as far as the login error.
  for (const Case &c : cases) {
    Reset();
    PutContainer(0, 5, "taken");
    rights_held = c.logged_in ? kUserRight : 0;
    // Taken after the setup, this copy lets each refused case prove that no directory byte
    // changed.
    std::vector<uint8_t> before = Dir();
    EXPECT_EQ(Create(c.name), c.rc) << c.label;
    if (c.rc != SAR_OK) {
      EXPECT_EQ(Dir(), before) << c.label;
    }
  }
  HCONTAINER h;
  EXPECT_EQ(SKF_CreateContainer(app, Name("x"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateContainer(nullptr, Name("x"), &h), SAR_INVALIDPARAMERR);
}

TEST_F(ContainersTest, ThirteenthContainerHasNoRoom) {
  LogIn();
  // The table has 12 entries but the directory has 24 slots, so the next creation fails on the
  // table while slots are still free.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Create(std::string("c").append(std::to_string(i))), SAR_OK) << i;
  EXPECT_EQ(Create("c12"), SAR_NO_ROOM);

  // Free table entries but no free slot: the directory is full of files.
  Reset();
  LogIn();
  for (size_t k = 0; k < 24; ++k) PutRecord(k, kRecordFile, std::string("f").append(std::to_string(k)));
  EXPECT_EQ(Create("c"), SAR_NO_ROOM);
  // Entry 0 must still be zero: a creation that finds no slot may not leave a table entry claimed.
  EXPECT_EQ(U16(68), 0u);
}

TEST_F(ContainersTest, DeletedIndexIsReusedAndItsKeyFilesGo) {
  LogIn();
  ASSERT_EQ(Create("first"), SAR_OK);
  ASSERT_EQ(Create("second"), SAR_OK);
  PutKeyId(0, KeySlot::kSignCert, 0x9103);
  PutKeyId(0, KeySlot::kEncPublic, 0x9104);
  AddFile(0x9103, {1});
  AddFile(0x9104, {2}, 0, 0x30);  // a key file the user may not delete
  ASSERT_EQ(SKF_DeleteContainer(app, Name("first")), SAR_OK);
  EXPECT_FALSE(files.count(0x9103));
  EXPECT_TRUE(files.count(0x9104));  // its refusal is ignored
  EXPECT_EQ(Slot(0), std::vector<uint8_t>(80));
  EXPECT_EQ(U16(68), 0u);
  EXPECT_EQ(SKF_DeleteContainer(app, Name("first")), SAR_FILE_NOT_EXIST);

  HCONTAINER h = nullptr;
  ASSERT_EQ(Create("third", &h), SAR_OK);
  uint32_t index = 99;
  ContainerEntryGetIndex(h, &index);
  EXPECT_EQ(index, 0u);
  // The new container took over index 0, so it is listed before "second" at index 1. The length is
  // explicit because of the embedded zeros: 5 + 1 + 6 + 1 bytes for the names and one final zero
  // make 14.
  EXPECT_EQ(Enum(), std::string("third\0second\0\0", 14));
}

TEST_F(ContainersTest, RefusedRecordWriteClearsTheTableEntryAgain) {
  LogIn();
  // The original handler is kept as a copy because the lambda replaces it; calling fake.WriteFile
  // from inside would recurse. Only a container record written to slot 0, at offset 96, is
  // refused, so the table writes still reach the store.
  fake.WriteFile = [&, store = fake.WriteFile](uint32_t d, uint32_t off, const uint8_t *data, uint32_t len) {
    if (off == 96 && data[0] == kRecordContainer) return TK_NO_ROOM;
    return store(d, off, data, len);
  };
  EXPECT_EQ(Create("c"), SAR_NO_ROOM);
  EXPECT_EQ(U16(68), 0u);
  EXPECT_EQ(Slot(0), std::vector<uint8_t>(80));
}

TEST_F(ContainersTest, EnumContainerListsNamesInIndexOrder) {
  EXPECT_EQ(Enum(), std::string(1, '\0'));
  // Index and slot orders differ on purpose: "c22" sits in slot 0 but at index 3, and "c1" in slot
  // 4 but at index 1. Listing by slot would reverse the expected result.
  PutContainer(3, 0, "c22");
  PutContainer(1, 4, "c1");
  PutContainer(2, 5, std::string(65, 'x'));  // not a valid record: skipped
  PutRecord(6, kRecordContainer, "unlisted");  // in no table entry
  EXPECT_EQ(Enum(), std::string("c1\0c22\0\0", 8));
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 8u);
  char buf[8];
  // One byte short of the 8 needed gives an error, yet the size is still updated so that the
  // caller can retry.
  size = 7;
  EXPECT_EQ(SKF_EnumContainer(app, buf, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
}

TEST_F(ContainersTest, ReadContainerDirectoryStaysInsideTheHeader) {
  PutContainer(0, 0, "a");
  PutContainer(11, 1, "b");
  Dir()[67] = 200;  // a table size beyond the 12 entries counts as 12
  ContainerListing listing;
  uint32_t count = 0;
  ASSERT_EQ(ReadContainerDirectory(7, kAppId, &listing, &count), SAR_OK);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(listing[0].name(), "a");
  EXPECT_EQ(listing[11].name(), "b");
  // The position is the table index, not the slot, which is 1 here.
  EXPECT_EQ(listing[11].position, 11);

  Dir()[67] = 1;  // only the first entry is read
  ASSERT_EQ(ReadContainerDirectory(7, kAppId, &listing, &count), SAR_OK);
  EXPECT_EQ(count, 1u);
  // The listing is reused from the first read, where entry 11 was valid, so a shorter read must
  // also reset the entries it does not fill.
  EXPECT_FALSE(listing[11].valid());

  // Low byte first this is 0x07F0, or 2032, while 24 slots of 80 bytes starting at 96 end at 2016.
  Dir()[68] = 0xF0, Dir()[69] = 0x07;  // an entry pointing past the end: a short read
  EXPECT_EQ(ReadContainerDirectory(7, kAppId, &listing, &count), SAR_FAIL);
}

TEST_F(ContainersTest, ContainerTypeFollowsTheKeyType) {
  PutContainer(0, 0, "c");
  HCONTAINER h = Open("c");
  struct Case {
    uint8_t key_type;
    ULONG type;
  } cases[] = {{0, 0}, {1, 2}, {2, 1}, {4, 1}, {3, 0}};
  for (const Case &c : cases) {
    // The key type is changed under a handle that is already open, so the type has to be read from
    // the token on each call and not remembered from opening. Key types 2 and 4 both give
    // container type 1; 0 and 3 give 0.
    Dir()[DirectorySlotOffset(0) + 78] = c.key_type;
    EXPECT_EQ(TypeOf(h), c.type) << int(c.key_type);
  }
  ASSERT_EQ(SKF_DeleteContainer(app, Name("c")), SAR_OK);
  EXPECT_EQ(TypeOf(h), SAR_INVALIDPARAMERR);
}

TEST_F(ContainersTest, DeletionClosesEveryHandleOfTheNameInApplicationsOfTheName) {
  PutContainer(0, 0, "c");
  PutContainer(1, 1, "other");
  DEVHANDLE second_device = nullptr;
  ASSERT_EQ(DeviceAdd(8, "USBKEY  QRVL02", &second_device), SAR_OK);
  // This application shares only its name with the fixture's one and lives on another device,
  // while the next one shares the device but not the name. Together they show that handles are
  // matched by application name and container name, not by device.
  HAPPLICATION same_name = OpenApp(second_device, kAppId, "app");
  HAPPLICATION other_app = OpenApp(device, kAppId, "another");

  HCONTAINER a = Open("c"), b = Open("c"), via_other_device = Open("c", same_name);
  HCONTAINER in_other_app = Open("c", other_app), other = Open("other");
  // Each opening yields its own handle, so deletion has several to close.
  EXPECT_NE(a, b);
  ASSERT_EQ(SKF_DeleteContainer(app, Name("c")), SAR_OK);

  for (HCONTAINER gone : {a, b, via_other_device}) EXPECT_EQ(SKF_CloseContainer(gone), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseContainer(in_other_app), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(other), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(other), SAR_INVALIDPARAMERR);
}

TEST_F(ContainersTest, ContainerOfAClosedApplicationFailsWithoutTouchingTheToken) {
  PutContainer(0, 0, "c");
  HCONTAINER h = Open("c");
  // Closing the application leaves its container handles registered; they fail on use but can
  // still be closed below.
  ASSERT_EQ(AppEntryClose(app), SAR_OK);
  fake.ClearCalls();
  EXPECT_EQ(TypeOf(h), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(SKF_CloseContainer(h), SAR_OK);  // closing still works

  // An unregistered container takes no lock and asks nothing.
  ContainerFrame frame;
  EXPECT_EQ(frame.Lock(h), SAR_INVALIDPARAMERR);
  EXPECT_FALSE(frame.locked());
  EXPECT_EQ(TypeOf(h), SAR_INVALIDPARAMERR);
}

TEST_F(ContainersTest, OpenContainerFindsOnlyListedContainers) {
  // Index 2 and slot 3 differ, so the check below proves that the handle carries the table index.
  PutContainer(2, 3, "c");
  HCONTAINER h = Open("c");
  uint32_t index = 0;
  ContainerEntryGetIndex(h, &index);
  EXPECT_EQ(index, 2u);
  std::string name;
  ContainerEntryGetName(h, &name);
  EXPECT_EQ(name, "c");
  HCONTAINER none = nullptr;
  EXPECT_EQ(SKF_OpenContainer(app, Name("missing"), &none), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_OpenContainer(app, Name(std::string(65, 'c')), &none), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skf
