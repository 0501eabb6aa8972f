// Rows of the token's database that the token did not write: a new
// database keeps application and PIN rows outside their ranges out, and a
// database without those constraints (made by an older token, or damaged)
// is answered with an error status when such a row is read.
#include <sqlite3.h>

#include "token_fixture.h"

namespace {

class StoredRowsTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    dev_ = AuthenticatedToken("E:");
    ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9100, 0x0201), TK_OK);
    ASSERT_EQ(VexaCryptCreateApp(dev_, "app", "admin", 5, "user", 5, 0x01, 0x10, 0x01), TK_OK);
  }
  // Runs SQL on the token's database beside the token; with the checks off
  // it stores what an unconstrained database may hold.
  int Sql(const std::string& sql, bool checks = true) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(lt::TokenFilePath("E:").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    if (!checks) sqlite3_exec(db, "PRAGMA ignore_check_constraints = ON", nullptr, nullptr, nullptr);
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  }
  uint32_t dev_ = 0;
};

TEST_F(StoredRowsTest, ANewDatabaseRefusesRowsOutsideTheirRanges) {
  for (const char* sql : {"UPDATE apps SET app_id = 37200",               // 0x9150: no slot
                          "UPDATE apps SET app_id = 37120 + 4294967296",  // a slot id only in its low 32 bits
                          "UPDATE apps SET name = ''",
                          "UPDATE apps SET name = printf('%.65c', 'n')",
                          "UPDATE pins SET pin_ref = 7 WHERE pin_ref = 1"}) {
    EXPECT_EQ(Sql(sql), SQLITE_CONSTRAINT) << sql;
  }
  EXPECT_EQ(VexaCryptOpenApp(dev_, "app"), TK_OK) << "the rows are as they were";
}

TEST_F(StoredRowsTest, AnApplicationRowNoSlotCanHoldIsAnErrorNeverASelection) {
  struct Case {
    const char* sql;
    const char* open;  // the name whose opening reads the row; none: only the listing does
  } cases[] = {
      {"UPDATE apps SET app_id = 37200", "app"},
      {"UPDATE apps SET app_id = 37120 + 4294967296", "app"},
      {"UPDATE apps SET app_id = 0", "app"},
      {"UPDATE apps SET name = printf('%.65c', 'n')", nullptr},
      {"UPDATE apps SET name = ''", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Sql("DELETE FROM apps; INSERT INTO apps VALUES (37120, 'app', 1, 16, 1)", false), SQLITE_OK);
    ASSERT_EQ(Sql(c.sql, false), SQLITE_OK) << c.sql;
    if (c.open) {
      EXPECT_EQ(VexaCryptOpenApp(dev_, c.open), TK_FAIL) << c.sql;
    }
    uint32_t len = 0;
    EXPECT_EQ(VexaCryptEnumApp(dev_, nullptr, &len), TK_FAIL) << c.sql;
  }
  ASSERT_EQ(Sql("DELETE FROM apps; INSERT INTO apps VALUES (37120, 'app', 1, 16, 1)", false), SQLITE_OK);
  EXPECT_EQ(VexaCryptOpenApp(dev_, "app"), TK_OK) << "a whole row again";
}

TEST_F(StoredRowsTest, ADatabaseWithoutTheConstraintsKeepsWorking) {
  // The tables as tokens made before the constraints have them.
  ASSERT_EQ(Sql("PRAGMA foreign_keys = OFF; BEGIN;"
                "ALTER TABLE apps RENAME TO apps_new; ALTER TABLE pins RENAME TO pins_new;"
                "CREATE TABLE apps(app_id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
                " file_right INTEGER NOT NULL, admin_right INTEGER NOT NULL, user_right INTEGER NOT NULL);"
                "CREATE TABLE pins(pin_ref INTEGER PRIMARY KEY,"
                " app_id INTEGER NOT NULL REFERENCES apps(app_id) ON DELETE CASCADE,"
                " value BLOB NOT NULL, trials INTEGER NOT NULL, changed INTEGER NOT NULL, grants INTEGER NOT NULL);"
                "INSERT INTO apps SELECT * FROM apps_new; INSERT INTO pins SELECT * FROM pins_new;"
                "DROP TABLE pins_new; DROP TABLE apps_new; COMMIT;"),
            SQLITE_OK);
  ASSERT_EQ(VexaCryptOpenApp(dev_, "app"), TK_OK);
  ASSERT_EQ(VexaCryptSetAppInfo(dev_, 0x9200, 0x0403), TK_OK);
  EXPECT_EQ(VexaCryptCreateApp(dev_, "second", "admin", 5, "user", 5, 0x02, 0x20, 0x02), TK_OK);
  uint32_t trials = 0, flags = 0;
  EXPECT_EQ(VexaCryptGetPinTrialsEx(dev_, 3, &trials, &flags), TK_OK);
  EXPECT_EQ(trials, 0x55u);
  EXPECT_EQ(VexaCryptDelApp(dev_, "second"), TK_OK);
}

// A connection that does not take secure_delete (a build or policy of
// SQLite that denies or ignores the setting) is not used: deleted key
// files would stay readable in the freed pages.
int RefuseSecureDelete(void* mode, int action, const char* name, const char*, const char*, const char*) {
  bool secure_delete = action == SQLITE_PRAGMA && name && std::string(name) == "secure_delete";
  return secure_delete ? *static_cast<int*>(mode) : SQLITE_OK;
}

TEST(ConnectionSettings, ARefusedSecureDeleteFailsTheOpen) {
  for (int mode : {SQLITE_OK, SQLITE_DENY, SQLITE_IGNORE}) {
    SCOPED_TRACE(mode);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_set_authorizer(db, RefuseSecureDelete, &mode);
    if (mode == SQLITE_OK) {
      EXPECT_NO_THROW(lt::ConfigureConnection(db));
    } else {
      EXPECT_THROW(lt::ConfigureConnection(db), lt::StoreError);
    }
    sqlite3_close(db);
  }
}

}  // namespace
