// The software token's own inputs: the caller records (file creation, PIN
// write), Transmit commands, the PIN proof and the enciphered new PIN,
// device authentication, and the rows it reads back from its database.
// Each process makes a token in a temporary token home; every run starts
// from the same rows (an application with both PINs, a certificate file),
// then each byte of the input picks the next entry point or a change of a
// stored row. The harness computes proofs and answers to the token's
// challenges itself from a PIN or key the input names, so that the checks
// behind them are reached, and the input may spoil any byte of them.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto.h"
#include "entry_points.h"
#include "fuzz_input.h"
#include "store.h"

namespace skf::fuzz {
namespace {

namespace lt = lumo::token;

constexpr char kToken[] = "USBKEY  QRVL01";
constexpr size_t kMaxCalls = 40;
constexpr uint32_t kAdminRight = 0x10, kUserRight = 0x01;

const std::vector<std::string> kAppNames = {"app", "app2", "x"};
const std::vector<std::string> kPins = {"12345678", "admin123", "1"};
const uint32_t kAppIds[] = {0x9100, 0x9200, 0x9300};
const uint32_t kFileIds[] = {0x9601, 0x9602, 0x0001, 0x9701};

// The harness's own connection to the token's database, beside the token's:
// it restores the rows every run starts from and changes rows as the input
// says. CHECK constraints are off on it, so that it can store what an older
// or damaged database may hold.
class Database {
 public:
  void Open(const std::string &path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Die("open");
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA ignore_check_constraints = ON");
    Exec("ATTACH ':memory:' AS base");
    for (const char *t : kTables) Exec("CREATE TABLE base." + std::string(t) + " AS SELECT * FROM main." + t);
  }
  void Restore() {
    std::string sql = "BEGIN IMMEDIATE;";
    for (const char *t : kTables)
      sql += "DELETE FROM main." + std::string(t) + "; INSERT INTO main." + t + " SELECT * FROM base." + t + ";";
    Exec(sql + "COMMIT;");
  }

  // Sets one column of one row (or of every row) to a value of the input.
  void Mutate(FuzzInput &in) {
    const Column &c = kColumns[in.U8() % std::size(kColumns)];
    uint8_t which = in.U8();
    std::string sql = "UPDATE " + std::string(c.table) + " SET " + c.name + " = ?1";
    if (which < 0xF0) sql += " WHERE rowid IN (SELECT rowid FROM " + std::string(c.table) + " LIMIT 1 OFFSET ?2)";
    Run(sql, in, which % 4);
  }
  // Adds a row of the input's values (replacing one of the same key).
  void Insert(FuzzInput &in) {
    static const char *const kInserts[] = {
        "INSERT OR REPLACE INTO apps VALUES (?1, ?2, ?3, ?3, ?3)",
        "INSERT OR REPLACE INTO pins VALUES (?1, ?3, ?2, ?3, 0, ?3)",
        "INSERT OR REPLACE INTO files VALUES (?1, 0, ?3, 0, 0, 0, 37120, ?2)",
    };
    Run(kInserts[in.U8() % std::size(kInserts)], in, 0);
  }

 private:
  struct Column {
    const char *table;
    const char *name;
  };
  static constexpr const char *kTables[] = {"token", "apps", "pins", "files"};
  static constexpr Column kColumns[] = {
      {"token", "label"},         {"token", "serial"},        {"token", "product_serial"},
      {"token", "cos_version"},   {"token", "capacity"},      {"token", "auth_key"},
      {"token", "capability_first"}, {"token", "plugged"},    {"token", "rights"},
      {"token", "auth_failures"}, {"apps", "app_id"},         {"apps", "name"},
      {"apps", "admin_right"},    {"apps", "user_right"},     {"apps", "file_right"},
      {"pins", "pin_ref"},        {"pins", "app_id"},         {"pins", "value"},
      {"pins", "trials"},         {"pins", "changed"},        {"pins", "grants"},
      {"files", "file_id"},       {"files", "kind"},          {"files", "size"},
      {"files", "read_right"},    {"files", "write_right"},   {"files", "third_right"},
      {"files", "app_id"},        {"files", "content"},
  };

  // Binds ?1 to a value of the input (a slot-like id, any word, a blob or
  // a text), ?2 to a blob or text and ?3 to a word, and runs the statement;
  // a refusal of the database is part of the run.
  void Run(const std::string &sql, FuzzInput &in, uint8_t offset) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sql.c_str());
    BindValue(s, 1, in);
    std::vector<uint8_t> bytes = in.Bytes(in.Size());
    if (sqlite3_bind_parameter_count(s) >= 2) {
      if (sql.rfind("UPDATE", 0) == 0)
        sqlite3_bind_int(s, 2, offset);
      else
        sqlite3_bind_blob(s, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_bind_parameter_count(s) >= 3) sqlite3_bind_int64(s, 3, in.U32());
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  static void BindValue(sqlite3_stmt *s, int at, FuzzInput &in) {
    uint8_t kind = in.U8();
    switch (kind % 6) {
      case 0: sqlite3_bind_int64(s, at, kAppIds[kind / 6 % 3] + (kind & 0x40 ? 0x50 : 0)); break;
      case 1: sqlite3_bind_int64(s, at, in.U32()); break;
      case 2: sqlite3_bind_int64(s, at, static_cast<int64_t>(uint64_t{in.U32()} << 32 | in.U32())); break;
      case 3: sqlite3_bind_int64(s, at, in.U8()); break;
      case 4: {
        std::vector<uint8_t> b = in.Bytes(in.Size());
        sqlite3_bind_blob(s, at, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        break;
      }
      default: {
        std::vector<uint8_t> b = in.Bytes(in.Size());
        sqlite3_bind_text(s, at, reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()),
                          SQLITE_TRANSIENT);
        break;
      }
    }
  }
  void Exec(const std::string &sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die(sql.c_str());
  }
  [[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "token_inputs: %s: %s\n", what, sqlite3_errmsg(db_));
    std::abort();
  }

  sqlite3 *db_ = nullptr;
};

// AES-128-CBC without padding, as the caller enciphers a new PIN.
std::vector<uint8_t> CbcEncrypt(const uint8_t key[16], const uint8_t iv[16], const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The input may spoil one byte of something the harness computed.
void MaybeSpoil(FuzzInput &in, std::vector<uint8_t> *bytes) {
  uint8_t b = in.U8();
  if (b >= 0xE0 && !bytes->empty()) (*bytes)[b % bytes->size()] ^= static_cast<uint8_t>(1 + in.U8() % 255);
}

// A length near `usual`: mostly it, sometimes anything.
uint32_t LengthNear(FuzzInput &in, uint32_t usual) {
  uint8_t b = in.U8();
  return b < 0xE0 ? usual : in.Size() % 1024;
}

struct Session {
  FuzzInput &in;
  Database &db;
  uint32_t dev = 0;
  std::vector<uint8_t> challenge;  // the token's last challenge, as the harness saw it

  void Connect() { VexaCryptConnectDev(kToken, &dev); }
  void Reconnect() {
    VexaCryptDisconnectDev(dev);
    challenge.clear();
    Connect();
  }
  uint32_t AnyWord(const uint32_t *usual, size_t n) {
    uint8_t b = in.U8();
    return b < 0xC0 ? usual[b % n] : in.U32();
  }
  std::vector<uint8_t> TakeChallenge() {
    std::vector<uint8_t> c;
    c.swap(challenge);
    return c;
  }

  template <typename Call>
  void SizeQueryThenFetch(Call call) {
    fuzz::SizeQueryThenFetch(in, call);
  }

  void GenRandom() {
    uint8_t b = in.U8();
    uint32_t len = b < 0x80 ? 16 : b < 0xC0 ? 8 : in.Size() % 64;
    CallerBuffer buf(len);
    if (VexaCryptGenRandom(dev, buf.data(), len) == TK_OK) {
      challenge.assign(buf.data(), buf.data() + (len <= 16 ? len : 0));
    }
  }
  std::vector<uint8_t> Key16() {
    std::vector<uint8_t> key(lt::kFactoryAuthKey, lt::kFactoryAuthKey + 16);
    if (in.U8() >= 0xC0) in.Fill(key.data(), key.size());
    return key;
  }
  void DevAuth() {
    std::vector<uint8_t> key = Key16(), c = TakeChallenge();
    uint8_t block[16] = {0};
    if (!c.empty()) std::memcpy(block, c.data(), c.size());
    std::vector<uint8_t> answer(16);
    lt::Sm4EncryptBlock(key.data(), block, answer.data());
    MaybeSpoil(in, &answer);
    answer.resize(LengthNear(in, 16));
    VexaCryptKeyExternAuth(dev, in.U8() < 0xF0 ? 1 : in.U32(), answer.data(), static_cast<uint32_t>(answer.size()));
  }
  void WriteAuthKey() {
    std::vector<uint8_t> key = Key16();
    key.resize(LengthNear(in, 16));
    VexaCryptWriteDefExternKey(dev, key.data(), static_cast<uint32_t>(key.size()));
  }
  void SetAppInfo() {
    uint32_t app_id = AnyWord(kAppIds, std::size(kAppIds));
    uint32_t slot = (app_id - 0x9100) >> 8;
    VexaCryptSetAppInfo(dev, app_id, in.U8() < 0xE0 ? 0x202 * slot + 0x201 : in.U32());
  }
  void CreateApp() {
    CallerText name(in.Text(kAppNames)), admin(in.Text(kPins)), user(in.Text(kPins));
    uint32_t admin_retry = in.U8() % 20, user_retry = in.U8() % 20;
    VexaCryptCreateApp(dev, name.get(), admin.get(), admin_retry, user.get(), user_retry, in.U32(), kAdminRight,
                       kUserRight);
  }
  void OpenApp() {
    CallerText name(in.Text(kAppNames));
    VexaCryptOpenApp(dev, name.get());
  }
  void DelApp() {
    CallerText name(in.Text(kAppNames));
    VexaCryptDelApp(dev, name.get());
  }
  void EnumApp() {
    SizeQueryThenFetch([&](uint8_t *buf, uint32_t *len) { return VexaCryptEnumApp(dev, buf, len); });
  }

  // The proof over a PIN the input names and the last challenge, and the
  // keys that give the enciphered new PIN.
  std::vector<uint8_t> Proof(lt::PinKeys *keys) {
    std::string pin = in.Text(kPins);
    std::vector<uint8_t> c = TakeChallenge();
    c.resize(lt::kChallengeLen);
    lt::DerivePinKeys(lt::SecretBytes(reinterpret_cast<const uint8_t *>(pin.data()), pin.size()), c.data(), keys);
    std::vector<uint8_t> proof(lt::kProofLen);
    lt::ComputeProof(*keys, proof.data());
    MaybeSpoil(in, &proof);
    proof.resize(LengthNear(in, lt::kProofLen));
    return proof;
  }
  uint32_t PinType() { return in.U8() < 0xF0 ? 1 + in.U8() % 2 : in.U32(); }
  uint32_t ProofConstant() { return in.U8() < 0xF0 ? TK_PIN_PROOF_CONSTANT : in.U32(); }
  void VerifyPin() {
    uint32_t type = PinType(), constant = ProofConstant(), retry = 0;
    lt::PinKeys keys;
    std::vector<uint8_t> proof = Proof(&keys);
    VexaCryptVerifyEncryptedPin(dev, type, constant, proof.data(), static_cast<uint32_t>(proof.size()), &retry);
  }
  // The new PIN padded as the input says (PKCS#7 mostly, else any pad
  // bytes and any length), enciphered under the proof's keys.
  void ChangePin() {
    uint32_t type = PinType(), constant = ProofConstant(), retry = 0;
    lt::PinKeys keys;
    std::vector<uint8_t> proof = Proof(&keys);
    std::string pin = in.Text(kPins);
    std::vector<uint8_t> padded(pin.begin(), pin.end());
    uint8_t how = in.U8();
    size_t pad = 16 - padded.size() % 16;
    if (how < 0xC0) {
      padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    } else {
      std::vector<uint8_t> tail = in.Bytes(in.Size() % 48);
      padded.insert(padded.end(), tail.begin(), tail.end());
    }
    std::vector<uint8_t> cipher = CbcEncrypt(keys.key, keys.new_pin_iv, padded);
    if (how >= 0xC0) cipher.resize(padded.size());  // a length that is not whole blocks stays so
    MaybeSpoil(in, &cipher);
    VexaCryptChangeEncryptedPin(dev, type, constant, proof.data(), static_cast<uint32_t>(proof.size()),
                                cipher.data(), static_cast<uint32_t>(cipher.size()), &retry);
  }
  void WritePin() {
    TokenPinWriteRecord r{};
    in.Fill(&r, offsetof(TokenPinWriteRecord, new_pin));
    if (in.U8() < 0xC0) r.one = 1;
    CallerText pin(in.Text(kPins));
    r.new_pin = in.U8() < 0xF0 ? pin.get() : nullptr;
    VexaCryptWritePinEx(dev, in.U8() % 8, &r);
  }
  void PinTrials() {
    uint32_t trials = 0, flags = 0;
    VexaCryptGetPinTrialsEx(dev, in.U8() % 8, &trials, &flags);
  }
  void Rights() {
    uint32_t rights = 0;
    VexaCryptGetCurRight(dev, &rights);
    if (in.Bool()) VexaCryptLogout(dev);
  }
  void CreateFile() {
    TokenFileCreationRecord r{};
    in.Fill(&r, sizeof r);
    uint8_t shape = in.U8();
    if (shape < 0xC0) {
      r.one = 1;
      r.file_id = kFileIds[shape % std::size(kFileIds)];
      r.size = 1 + r.size % 2048;
      std::memset(r.reserved, 0, sizeof r.reserved);
    }
    VexaCryptCreateFile(dev, &r);
  }
  void SelectFile() { VexaCryptSelectFile(dev, in.U8() < 0xE0 ? 3 : in.U32(), AnyWord(kFileIds, std::size(kFileIds))); }
  void ReadFile() {
    uint32_t offset = in.Size();
    CallerBuffer buf(in.Size() % 4096);
    uint32_t read = 0;
    if (VexaCryptReadFile(dev, offset, buf.data(), buf.size(), &read) == TK_OK) SKF_FUZZ_CHECK(read <= buf.size());
  }
  void WriteFile() {
    uint32_t offset = in.Size();
    std::vector<uint8_t> data = in.Bytes(in.Size());
    VexaCryptWriteFile(dev, offset, data.data(), static_cast<uint32_t>(data.size()));
  }
  void DeleteFile() { VexaCryptDeleteFile(dev, AnyWord(kFileIds, std::size(kFileIds))); }
  void ReadCert() {
    uint32_t id = AnyWord(kFileIds, std::size(kFileIds));
    SizeQueryThenFetch([&](uint8_t *buf, uint32_t *len) { return VexaCryptReadCert(dev, id, buf, len); });
  }
  void Transmit() {
    static const uint8_t kHeaders[][4] = {{0x80, 0xE2, 0x0D, 0x00}, {0x80, 0xE2, 0x09, 0x01}, {0x80, 0x64, 0x01, 0x01}};
    std::vector<uint8_t> cmd = in.Bytes(in.Size() % 300);
    uint8_t pick = in.U8();
    if (pick < 0xC0) {
      const uint8_t *h = kHeaders[pick % std::size(kHeaders)];
      cmd.insert(cmd.begin(), h, h + 4);
    }
    CallerBuffer answer(in.Size() % 512);
    uint32_t len = answer.size(), sw = 0;
    if (VexaCryptTransmit(dev, cmd.data(), static_cast<uint32_t>(cmd.size()), answer.data(), &len, &sw) == TK_OK)
      SKF_FUZZ_CHECK(len <= answer.size());
  }
  void Label() {
    SizeQueryThenFetch([&](uint8_t *buf, uint32_t *len) {
      return VexaCryptGetLabel(dev, reinterpret_cast<char *>(buf), len);
    });
    if (in.Bool()) {
      CallerText label(in.Text({"label", ""}));
      VexaCryptSetLabel(dev, label.get());
    }
  }
  void DeviceInfo() {
    SizeQueryThenFetch([&](uint8_t *buf, uint32_t *len) { return VexaCryptGetSerial(dev, buf, len); });
    SizeQueryThenFetch([&](uint8_t *buf, uint32_t *len) { return VexaCryptGetProductSerial(dev, buf, len); });
    uint32_t v = 0;
    VexaCryptGetCOSVersion(dev, &v);
    VexaCryptGetSCTotalSize(dev, &v);
    VexaCryptGetSCFreeSize(dev, &v);
  }
  void ListDevs() {
    uint32_t needed = 0, count = 0;
    VexaCryptListDevs(nullptr, &needed, &count);
    CallerBuffer buf(OfferedSize(in, needed));
    uint32_t len = buf.size();
    if (VexaCryptListDevs(buf.chars(), &len, &count) == TK_OK) SKF_FUZZ_CHECK(len <= buf.size());
  }
  void SymKey() {
    static const uint32_t kAlgs[] = {0x70, 0x11, 0x13, 0x23, 0x50};
    uint32_t alg = AnyWord(kAlgs, std::size(kAlgs)), index = 0;
    std::vector<uint8_t> key = in.Bytes(in.Size() % 64);
    VexaCryptImportPlainSymKey(dev, alg, key.data(), static_cast<uint32_t>(key.size()), 0xFF, 0xFFFFFFFF, &index);
  }
  void MutateRow() { db.Mutate(in); }
  void InsertRow() { db.Insert(in); }
};

using Step = void (Session::*)();
constexpr Step kSteps[] = {
    &Session::GenRandom,  &Session::DevAuth,    &Session::WriteAuthKey, &Session::SetAppInfo, &Session::CreateApp,
    &Session::OpenApp,    &Session::DelApp,     &Session::EnumApp,      &Session::VerifyPin,  &Session::ChangePin,
    &Session::WritePin,   &Session::PinTrials,  &Session::Rights,       &Session::CreateFile, &Session::SelectFile,
    &Session::ReadFile,   &Session::WriteFile,  &Session::DeleteFile,   &Session::ReadCert,   &Session::Transmit,
    &Session::Label,      &Session::DeviceInfo, &Session::ListDevs,     &Session::SymKey,     &Session::MutateRow,
    &Session::InsertRow,  &Session::Reconnect,
};

// The rows every run starts from: the token, application "app" in the
// first slot with both PINs, and a certificate file under it.
void MakeToken() {
  lt::TokenSettings s;
  s.name = kToken;
  s.label = "fuzz";
  s.product_serial = "123456789012345678901234";
  std::memcpy(s.auth_key.data(), lt::kFactoryAuthKey, 16);
  lt::Store::Create(s);
  uint32_t dev = 0;
  VexaCryptConnectDev(kToken, &dev);
  uint8_t challenge[16], block[16];
  VexaCryptGenRandom(dev, challenge, sizeof challenge);
  lt::Sm4EncryptBlock(reinterpret_cast<const uint8_t *>(lt::kFactoryAuthKey), challenge, block);
  VexaCryptKeyExternAuth(dev, 1, block, sizeof block);
  VexaCryptSetAppInfo(dev, 0x9100, 0x201);
  VexaCryptCreateApp(dev, "app", "admin123", 10, "12345678", 10, 0x01, kAdminRight, kUserRight);
  TokenFileCreationRecord r{1, 0, 0x9603, 64, 0, kAdminRight, kAdminRight, {0, 0, 0}};
  VexaCryptCreateFile(dev, &r);
  VexaCryptDisconnectDev(dev);
}

Database &TokenDatabase() {
  static Database *db = [] {
    char dir[] = "/dev/shm/lumo-fuzz-XXXXXX";
    char tmp_dir[] = "/tmp/lumo-fuzz-XXXXXX";
    const char *made = mkdtemp(dir);
    if (!made) made = mkdtemp(tmp_dir);
    if (!made) std::abort();
    static std::string made_dir = made;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made_dir, ignored);
    });
    std::string home = made_dir + "/home";
    setenv("LUMO_TOKEN_HOME", home.c_str(), 1);
    MakeToken();
    auto *d = new Database;
    d->Open(lt::TokenFilePath(kToken));
    return d;
  }();
  return *db;
}

}  // namespace
}  // namespace skf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace skf::fuzz;
  Database &db = TokenDatabase();
  db.Restore();
  FuzzInput in(data, size);
  Session s{in, db, 0, {}};
  s.Connect();
  for (size_t i = 0; i < kMaxCalls && !in.empty(); ++i) (s.*kSteps[in.U8() % std::size(kSteps)])();
  VexaCryptDisconnectDev(s.dev);
  return 0;
}
