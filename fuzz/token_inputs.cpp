// The software token's own inputs: the caller records (file creation, PIN
// write, SM2 key), Transmit commands, the PIN proof and the enciphered new
// PIN, device authentication, SM2 key pairs and session keys, and the rows
// it reads back from its database. Each process makes a token in a
// temporary token home; every run starts from the same rows (an
// application with both PINs, a certificate file, an SM2 key pair),
// then each byte of the input picks the next entry point or a change of a
// stored row. The harness computes proofs and answers to the token's
// challenges itself from a PIN or key the input names, so that the checks
// behind them are reached, and the input may spoil any byte of them.
#include <openssl/asn1.h>
#include <openssl/bn.h>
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
#include "rsa_key.h"
#include "sm2.h"
#include "store.h"
#include "support/sm2_public_pkey.h"

namespace skf::fuzz {
namespace {

namespace lt = lumo::token;

constexpr char kToken[] = "USBKEY  QRVL01";
constexpr size_t kMaxCalls = 40;
constexpr uint32_t kAdminRight = 0x10, kUserRight = 0x01;

const std::vector<std::string> kAppNames = {"app", "app2", "x"};
const std::vector<std::string> kPins = {"12345678", "admin123", "1"};
const uint32_t kAppIds[] = {0x9100, 0x9200, 0x9300};
const uint32_t kFileIds[] = {0x9601, 0x9602, 0x0001, 0x9701, 0x9611, 0x9612};
const uint32_t kFileKinds[] = {TK_FILE_KIND_DATA, TK_FILE_KIND_SM2_PUBLIC, TK_FILE_KIND_SM2_PRIVATE,
                               TK_FILE_KIND_RSA_PUBLIC};
// The SM2 key pair of the starting rows: the public-key file (anyone reads
// it) and the private-key file (the user right reads and writes it).
constexpr uint32_t kPubFile = 0x9611, kPriFile = 0x9612;
// The RSA key pair of the starting rows (the process's key pair), in files
// with the same rights, sized for a 2048-bit pair.
constexpr uint32_t kRsaPubFile = 0x9621, kRsaPriFile = 0x9622;
const uint32_t kRsaFileIds[] = {kRsaPubFile, kRsaPriFile, kPubFile, kPriFile, 0x9603};
constexpr uint32_t kRsaPublicPart = 1, kRsaPrivatePart = 3;
constexpr uint8_t kPrivateKey[32] = {0x39, 0x45, 0x20, 0x8F, 0x7B, 0x21, 0x44, 0xB1, 0x3F, 0x36, 0xE3,
                                     0x8A, 0xC6, 0xD3, 0x9F, 0x95, 0x88, 0x93, 0x93, 0x69, 0x28, 0x60,
                                     0xB5, 0x1A, 0x42, 0xFB, 0x81, 0xEF, 0x4D, 0xF7, 0xC5, 0xB8};
// Private keys the input may name instead: none, the group order n and n - 1.
constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
// Session-key algorithms and the key length each takes.
struct SymAlg {
  uint32_t alg, key_len;
};
constexpr SymAlg kSymAlgs[] = {{0x70, 16}, {0x11, 8}, {0x13, 24}, {0x23, 32}, {0x50, 16}, {0x60, 16}};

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
  }
  // Copies the rows as they are now: every run starts from them.
  void Snapshot() {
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
        "INSERT OR REPLACE INTO files VALUES (?1, 17, ?3, 0, 0, 0, 37120, ?2)",
        "INSERT OR REPLACE INTO files VALUES (?1, 18, ?3, 0, 1, 1, 37120, ?2)",
    };
    Run(kInserts[in.U8() % std::size(kInserts)], in, 0);
  }
  // Overwrites part of a stored key (or any file): some bytes of the input
  // at an offset, one of the private keys no key file may hold, or the
  // content cut to another length.
  void PatchContent(uint32_t file_id, FuzzInput &in, size_t at_limit = 97) {
    std::vector<uint8_t> content = Content(file_id);
    uint8_t how = in.U8();
    size_t at = at_limit <= 256 ? in.U8() % at_limit : in.U16() % at_limit;
    if (how < 0x80) {
      std::vector<uint8_t> b = in.Bytes(1 + in.U8() % 32);
      if (content.size() < at + b.size()) content.resize(at + b.size());
      std::copy(b.begin(), b.end(), content.begin() + static_cast<ptrdiff_t>(at));
    } else if (how < 0xC0) {
      if (content.size() < 32) content.resize(32);
      std::memcpy(content.data(), kOrder, 32);
      content[31] = static_cast<uint8_t>(content[31] - how % 3);  // n, n - 1 or n - 2
    } else if (how < 0xE0) {
      std::fill(content.begin(), content.begin() + static_cast<ptrdiff_t>(std::min<size_t>(at, content.size())), 0);
    } else {
      content.resize(in.Size() % 256);
    }
    SetContent(file_id, content);
  }
  void SetContent(uint32_t file_id, const std::vector<uint8_t> &content) {
    sqlite3_stmt *s = Prepare("UPDATE files SET content = ?2 WHERE file_id = ?1");
    sqlite3_bind_int64(s, 1, file_id);
    sqlite3_bind_blob(s, 2, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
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
  sqlite3_stmt *Prepare(const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sql.c_str());
    return s;
  }
  std::vector<uint8_t> Content(uint32_t file_id) {
    sqlite3_stmt *s = Prepare("SELECT content FROM files WHERE file_id = ?1");
    sqlite3_bind_int64(s, 1, file_id);
    std::vector<uint8_t> out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(s, 0));
      out.assign(p, p + sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }
  void Run(const std::string &sql, FuzzInput &in, uint8_t offset) {
    sqlite3_stmt *s = Prepare(sql);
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

// SM4-ECB of whole blocks, as a caller wraps a private key for import.
std::vector<uint8_t> Sm4Ecb(const std::vector<uint8_t> &key, const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(in.size() / 16 * 16);
  for (size_t at = 0; at < out.size(); at += 16) lt::Sm4EncryptBlock(key.data(), in.data() + at, out.data() + at);
  return out;
}

// The public key of d, or of the starting key pair when d is no private key.
lt::Sm2PublicKey PublicOf(const std::vector<uint8_t> &d) {
  lt::Sm2PublicKey pub;
  if (d.size() != 32 || !lt::Sm2PublicOf(d.data(), &pub)) lt::Sm2PublicOf(kPrivateKey, &pub);
  return pub;
}

// OpenSSL's SM2 key for the starting public key, made once.
EVP_PKEY *StartingPublicKey() {
  static EVP_PKEY *key = [] {
    lt::Sm2PublicKey pub = PublicOf({});
    EVP_PKEY *made = test::Sm2PublicPkey(pub.x.data(), pub.y.data());
    if (!made) std::abort();
    return made;
  }();
  return key;
}

// One element of OpenSSL's SM2 ciphertext: an integer as 32 bytes or an
// octet string as it is.
void AppendElement(const ASN1_TYPE *t, std::vector<uint8_t> *out) {
  if (t->type == V_ASN1_INTEGER) {
    BIGNUM *v = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
    uint8_t b[32];
    BN_bn2binpad(v, b, sizeof b);
    BN_free(v);
    out->insert(out->end(), b, b + sizeof b);
  } else if (t->type == V_ASN1_OCTET_STRING) {
    const uint8_t *p = ASN1_STRING_get0_data(t->value.octet_string);
    out->insert(out->end(), p, p + ASN1_STRING_length(t->value.octet_string));
  }
}

// The token's SM2 ciphertext string 04 || X1 || Y1 || C2 || C3 of `plain`
// under the starting public key (OpenSSL answers X1, Y1, C3, C2 in DER).
std::vector<uint8_t> Sm2Encrypt(const std::vector<uint8_t> &plain) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(StartingPublicKey(), nullptr);
  size_t len = 0;
  std::vector<uint8_t> der;
  if (EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1) {
    der.resize(len);
    if (EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size()) != 1) len = 0;
    der.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  const uint8_t *p = der.data();
  STACK_OF(ASN1_TYPE) *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  std::vector<uint8_t> out{0x04};
  if (seq && sk_ASN1_TYPE_num(seq) == 4) {
    for (int i : {0, 1, 3, 2}) AppendElement(sk_ASN1_TYPE_value(seq, i), &out);
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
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
      r.kind = kFileKinds[(shape >> 3) % std::size(kFileKinds)];
      r.file_id = kFileIds[shape % std::size(kFileIds)];
      r.size = 1 + r.size % 2048;
      std::memset(r.reserved, 0, sizeof r.reserved);
    }
    VexaCryptCreateFile(dev, &r);
  }
  void SelectFile() {
    uint32_t kind = in.U8() < 0xE0 ? 3 : in.U32();
    VexaCryptSelectFile(dev, kind, AnyWord(kFileIds, std::size(kFileIds)));
  }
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
  // SM2 key pairs. Key files are mostly the starting ones; keys mostly
  // the starting private key, else one from the input or one no key file
  // may hold (zero, n, n - 1).
  uint32_t KeyFile(uint32_t usual) {
    uint8_t b = in.U8();
    return b < 0xC0 ? usual : b < 0xF0 ? kFileIds[b % std::size(kFileIds)] : in.U32();
  }
  std::vector<uint8_t> PrivateKey() {
    std::vector<uint8_t> d(kPrivateKey, kPrivateKey + 32);
    uint8_t b = in.U8();
    if (b >= 0xC0 && b < 0xE0) in.Fill(d.data(), d.size());
    if (b >= 0xE0) {
      std::memcpy(d.data(), kOrder, 32);
      if (b & 1) d.assign(32, 0);
      d[31] = static_cast<uint8_t>(d[31] - (b >> 1) % 3);
    }
    return d;
  }
  // x and y of the public key of d, each maybe spoilt and of another length.
  void PublicParts(const std::vector<uint8_t> &d, std::vector<uint8_t> *x, std::vector<uint8_t> *y) {
    lt::Sm2PublicKey pub = PublicOf(d);
    x->assign(pub.x.begin(), pub.x.end());
    y->assign(pub.y.begin(), pub.y.end());
    MaybeSpoil(in, x);
    MaybeSpoil(in, y);
    x->resize(LengthNear(in, 32));
    y->resize(LengthNear(in, 32));
  }
  // A pointer the caller passes: the buffer's, or one time in sixteen none.
  const uint8_t *OrNull(const std::vector<uint8_t> &v) { return in.U8() < 0xF0 ? v.data() : nullptr; }
  void GenKeyPair() {
    uint32_t bits = in.U8() < 0xF0 ? 256 : in.U32();
    uint32_t pub = KeyFile(kPubFile), pri = KeyFile(kPriFile);
    VexaCryptGenSM2KeyPair(dev, bits, pub, pri);
  }
  void WriteKeyRecord() {
    bool is_private = in.Bool();
    std::vector<uint8_t> d = PrivateKey(), x, y;
    PublicParts(d, &x, &y);
    MaybeSpoil(in, &d);
    d.resize(LengthNear(in, 32));
    TokenSm2KeyRecord r{in.U8() < 0xF0 ? 256u : in.U32(),
                        OrNull(x), static_cast<uint32_t>(x.size()),
                        OrNull(y), static_cast<uint32_t>(y.size()),
                        OrNull(d), static_cast<uint32_t>(d.size())};
    if (is_private)
      VexaCryptWriteSM2PriKey(dev, &r);
    else
      VexaCryptWriteSM2PubKey(dev, &r);
  }
  void ReadPublicKey() {
    CallerBuffer x(LengthNear(in, 32)), y(LengthNear(in, 32));
    uint32_t x_len = x.size(), y_len = y.size();
    if (VexaCryptReadSM2PubKey(dev, x.data(), &x_len, y.data(), &y_len) == TK_OK)
      SKF_FUZZ_CHECK(x_len <= x.size() && y_len <= y.size());
  }
  // A session key of the input's algorithm; its index, or 0 when refused.
  // Key bytes of the input for an algorithm, mostly of its key length.
  std::vector<uint8_t> KeyBytes(const SymAlg &a) {
    std::vector<uint8_t> key = in.Bytes(a.key_len);
    key.resize(LengthNear(in, a.key_len));
    return key;
  }
  uint32_t PlainSymKey(const SymAlg &a, std::vector<uint8_t> *key) {
    *key = KeyBytes(a);
    uint32_t index = 0;
    const uint8_t *pk = OrNull(*key);
    VexaCryptImportPlainSymKey(dev, a.alg, pk, static_cast<uint32_t>(key->size()), 0xFF, 0xFFFFFFFF, &index);
    return index;
  }
  const SymAlg &AnySymAlg() {
    uint8_t b = in.U8();
    return b < 0xC0 ? kSymAlgs[0] : kSymAlgs[b % std::size(kSymAlgs)];
  }
  uint32_t KeyIndex(uint32_t usual) { return in.U8() < 0xE0 ? usual : in.U32(); }
  // The private key wrapped under a session key of the input's algorithm.
  void ImportKeyPair() {
    std::vector<uint8_t> wrap;
    const SymAlg &a = AnySymAlg();
    uint32_t index = PlainSymKey(a, &wrap);
    wrap.resize(16);
    std::vector<uint8_t> d = PrivateKey(), x, y;
    PublicParts(d, &x, &y);
    std::vector<uint8_t> wrapped = Sm4Ecb(wrap, d);
    MaybeSpoil(in, &wrapped);
    wrapped.resize(LengthNear(in, 32));
    uint32_t pub = KeyFile(kPubFile), pri = KeyFile(kPriFile);
    index = KeyIndex(index);
    const uint8_t *px = OrNull(x), *py = OrNull(y), *pw = OrNull(wrapped);
    VexaCryptImportSM2KeyPair(dev, index, pub, pri, px, static_cast<uint32_t>(x.size()), py,
                              static_cast<uint32_t>(y.size()), pw, static_cast<uint32_t>(wrapped.size()));
  }
  void Sign() {
    std::vector<uint8_t> e = in.Bytes(in.U8() < 0xC0 ? 32 : in.Size() % 128);
    const uint16_t alg = 0x010D;
    CallerBuffer sig(LengthNear(in, 64));
    uint32_t len = sig.size(), pri = KeyFile(kPriFile);
    const uint8_t *pe = OrNull(e);
    if (VexaCryptSM2Sign(dev, pri, &alg, 0x5000, 0, 0, pe, static_cast<uint32_t>(e.size()), sig.data(), &len) ==
        TK_OK)
      SKF_FUZZ_CHECK(len <= sig.size());
  }
  // A ciphertext of the input's plaintext under the starting public key,
  // maybe spoilt or cut.
  std::vector<uint8_t> Ciphertext(std::vector<uint8_t> plain) {
    std::vector<uint8_t> cipher = Sm2Encrypt(plain);
    MaybeSpoil(in, &cipher);
    cipher.resize(LengthNear(in, static_cast<uint32_t>(cipher.size())));
    return cipher;
  }
  void Decrypt() {
    std::vector<uint8_t> cipher = Ciphertext(in.Bytes(1 + in.Size() % 200));
    CallerBuffer plain(LengthNear(in, static_cast<uint32_t>(cipher.size() > 97 ? cipher.size() - 97 : 0)));
    uint32_t len = plain.size(), pri = KeyFile(kPriFile);
    const uint8_t *pc = OrNull(cipher);
    if (VexaCryptSM2Decrypt(dev, pri, pc, static_cast<uint32_t>(cipher.size()), plain.data(), &len) == TK_OK)
      SKF_FUZZ_CHECK(len <= plain.size());
  }
  void ImportWrappedSymKey() {
    const SymAlg &a = AnySymAlg();
    std::vector<uint8_t> key = KeyBytes(a);
    std::vector<uint8_t> cipher = Ciphertext(key);
    uint32_t index = 0, pri = KeyFile(kPriFile);
    const uint8_t *pc = OrNull(cipher);
    VexaCryptSM2ImportSymKey(dev, a.alg, 0, pc, static_cast<uint32_t>(cipher.size()), pri, 0xFF, 0xFFFFFFFF, &index);
  }
  // A session key's whole life: the token keeps it and answers "not
  // supported" to computing with it, then closes it.
  void SymCrypt() {
    std::vector<uint8_t> key;
    uint32_t index = KeyIndex(PlainSymKey(AnySymAlg(), &key));
    std::vector<uint8_t> iv = in.Bytes(in.U8() < 0xC0 ? 16 : in.Size() % 64);
    std::vector<uint8_t> data = in.Bytes(in.Size());
    uint32_t mode = in.U8(), direction = in.U8() % 3;
    VexaCryptSymCryptInit(dev, index, mode, direction, iv.data(), static_cast<uint32_t>(iv.size()));
    CallerBuffer out(static_cast<uint32_t>(data.size() + 16));
    uint32_t len = out.size();
    if (VexaCryptSymCryptUpdate(dev, direction, index, iv.data(), static_cast<uint32_t>(iv.size()), data.data(),
                                static_cast<uint32_t>(data.size()), out.data(), &len) == TK_OK)
      SKF_FUZZ_CHECK(len <= out.size());
    len = out.size();
    if (VexaCryptSymCryptFinal(dev, direction, index, 0, iv.data(), static_cast<uint32_t>(iv.size()), data.data(),
                               static_cast<uint32_t>(data.size()), out.data(), &len) == TK_OK)
      SKF_FUZZ_CHECK(len <= out.size());
    VexaCryptCloseSession(dev, KeyIndex(index));
  }
  void PatchKeyRow() { db.PatchContent(KeyFile(kPriFile), in); }
  void MutateRow() { db.Mutate(in); }
  void InsertRow() { db.Insert(in); }

  // RSA key pairs. Key files are mostly the starting RSA ones; what the
  // calls take is made from the process's key pair, maybe spoilt or cut.
  uint32_t RsaKeyFile(uint32_t usual) {
    uint8_t b = in.U8();
    return b < 0xC0 ? usual : b < 0xF0 ? kRsaFileIds[b % std::size(kRsaFileIds)] : in.U32();
  }
  void SelectRsaFile(uint32_t usual) { VexaCryptSelectFile(dev, 3, RsaKeyFile(usual)); }
  std::vector<uint8_t> Spoilt(std::vector<uint8_t> v) {
    MaybeSpoil(in, &v);
    v.resize(LengthNear(in, static_cast<uint32_t>(v.size())));
    return v;
  }
  // Generation is slow: a 1024-bit pair one time in 64, else an odd bit
  // length, which is refused at once.
  void RsaGenKeyPair() {
    uint32_t bits = in.U8() < 4 ? 1024 : in.U32() | 1;
    uint32_t pub = RsaKeyFile(kRsaPubFile), pri = RsaKeyFile(kRsaPriFile);
    VexaCryptGenRSAKeyPair(dev, bits, 1, pub, pri);
  }
  // The envelope: the pair's DER padded with zeros to whole blocks and
  // enciphered in ECB mode under a session key of the input's algorithm.
  void RsaImportKeyPair() {
    std::vector<uint8_t> wrap;
    uint32_t index = PlainSymKey(AnySymAlg(), &wrap);
    wrap.resize(16);
    std::vector<uint8_t> der = RsaKeyOnce().der;
    if (in.U8() >= 0xF0) der = Spoilt(der);  // a spoilt or cut DER, enciphered whole
    der.resize((der.size() + 15) / 16 * 16);
    std::vector<uint8_t> data = Spoilt(Sm4Ecb(wrap, der));
    uint32_t pub = RsaKeyFile(kRsaPubFile), pri = RsaKeyFile(kRsaPriFile);
    index = KeyIndex(index);
    const uint8_t *pd = OrNull(data);
    VexaCryptImportRSAKeyPair(dev, index, pub, pri, pd, static_cast<uint32_t>(data.size()));
  }
  void RsaReadPubKey() {
    SelectRsaFile(kRsaPubFile);
    CallerBuffer n(LengthNear(in, 128)), e(LengthNear(in, 4));
    uint32_t n_len = n.size(), e_len = e.size();
    if (VexaCryptReadRSAPubKey(dev, OrNull(n), &n_len, e.data(), &e_len) == TK_OK)
      SKF_FUZZ_CHECK(n_len <= n.size() && e_len <= e.size());
  }
  uint8_t *OrNull(CallerBuffer &b) { return in.U8() < 0xF0 ? b.data() : nullptr; }
  // A TokenRsaKeyRecord of the process's key pair into the selected file;
  // one of its values maybe spoilt or of another length, d maybe zero
  // (worked out from p, q and e).
  void RsaWriteKey() {
    bool is_private = in.Bool();
    SelectRsaFile(is_private ? kRsaPriFile : kRsaPubFile);
    const FuzzRsaKey &k = RsaKeyOnce();
    std::vector<uint8_t> v[] = {k.n, k.e, k.p, k.q, k.dp, k.dq, k.qinv, k.d};
    std::vector<uint8_t> &changed = v[in.U8() % std::size(v)];
    changed = Spoilt(changed);
    if (in.U8() >= 0xF0) std::fill(v[7].begin(), v[7].end(), 0);
    auto len = [&](int i) { return static_cast<uint32_t>(v[i].size()); };
    uint32_t part = in.U8() < 0xF0 ? (is_private ? kRsaPrivatePart : kRsaPublicPart) : in.U32();
    TokenRsaKeyRecord r{in.U8() < 0xF0 ? 1u : in.U32(), part, in.U8() < 0xF0 ? FuzzRsaKey::kBits : in.U32(),
                        OrNull(v[0]), len(0), OrNull(v[1]), len(1), OrNull(v[2]), len(2), OrNull(v[3]), len(3),
                        OrNull(v[4]), len(4), OrNull(v[5]), len(5), OrNull(v[6]), len(6), OrNull(v[7]), len(7)};
    if (is_private)
      VexaCryptWriteRSAPriKey(dev, &r);
    else
      VexaCryptWriteRSAPubKey(dev, &r);
  }
  void RsaSign() {
    std::vector<uint8_t> data = in.Bytes(in.U8() < 0xC0 ? 36 : in.Size() % 300);
    CallerBuffer sig(LengthNear(in, 128));
    uint32_t len = sig.size(), pri = RsaKeyFile(kRsaPriFile);
    const uint8_t *pd = OrNull(data);
    if (VexaCryptRSASign(dev, pri, 1, pd, static_cast<uint32_t>(data.size()), sig.data(), &len, 0, 0) == TK_OK)
      SKF_FUZZ_CHECK(len <= sig.size());
  }
  // A PKCS #1 v1.5 ciphertext of the input's bytes under the starting
  // public key (or the bytes themselves when too long), maybe spoilt or cut.
  std::vector<uint8_t> RsaCiphertext(std::vector<uint8_t> plain) {
    std::vector<uint8_t> cipher = RsaKeyOnce().Encrypt(plain);
    return Spoilt(cipher.empty() ? plain : cipher);
  }
  void RsaDecrypt() {
    std::vector<uint8_t> cipher = RsaCiphertext(in.Bytes(in.Size() % 160));
    CallerBuffer plain(LengthNear(in, 128));
    uint32_t len = plain.size(), pri = RsaKeyFile(kRsaPriFile);
    const uint8_t *pc = OrNull(cipher);
    if (VexaCryptRSADecrypt(dev, pri, 1, pc, static_cast<uint32_t>(cipher.size()), plain.data(), &len, 0, 0) ==
        TK_OK)
      SKF_FUZZ_CHECK(len <= plain.size());
  }
  void RsaImportSymKey() {
    const SymAlg &a = AnySymAlg();
    std::vector<uint8_t> key = KeyBytes(a);
    std::vector<uint8_t> cipher = RsaCiphertext(key);
    uint32_t index = 0, pri = RsaKeyFile(kRsaPriFile);
    const uint8_t *pc = OrNull(cipher);
    VexaCryptRSAImportSymKey(dev, a.alg, 1, pc, static_cast<uint32_t>(cipher.size()), pri, 0xFF, 0xFFFFFFFF, &index);
  }
  void PatchRsaRow() { db.PatchContent(RsaKeyFile(kRsaPriFile), in, 800); }

  // Raw commands the input picks among, with an argument byte, then cut or
  // lengthened: the temporary key pair, the end of an agreement and the
  // RSA key generation (with a bit length that is mostly refused; 1024
  // one time in 64, 2048 never: it takes too long).
  std::vector<uint8_t> temp_answer;  // the last temporary-key-pair answer
  uint32_t agreement = 0;            // the last agreement number
  void TransmitKeyCommand() {
    uint8_t pick = in.U8();
    std::vector<uint8_t> cmd;
    if (pick % 3 == 0) {
      cmd = {0x80, 0xB0, 0x00, 0x01, 0x00};
    } else if (pick % 3 == 1) {
      cmd = {0x80, 0x64, 0x04, static_cast<uint8_t>(in.U8() < 0xC0 ? agreement : in.U8()), 0x00};
    } else {
      uint16_t bits = in.U8() < 4 ? 1024 : in.U16();
      if (bits == 2048) bits = 2049;
      cmd = {0x80, 0xCA, 0x01, 0x01, 0x02, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    }
    cmd.resize(LengthNear(in, static_cast<uint32_t>(cmd.size())));
    CallerBuffer answer(LengthNear(in, 1280));
    uint32_t len = answer.size(), sw = 0;
    if (VexaCryptTransmit(dev, cmd.data(), static_cast<uint32_t>(cmd.size()), answer.data(), &len, &sw) == TK_OK) {
      SKF_FUZZ_CHECK(len <= answer.size());
      if (pick % 3 == 0 && sw == 0x9000) temp_answer.assign(answer.data(), answer.data() + len);
    }
  }
  // The temporary public key and the value of the last answer (layout in
  // agreement.h), maybe spoilt or cut.
  void AgreementInit() {
    std::vector<uint8_t> a = temp_answer;
    a.resize(103);
    std::vector<uint8_t> pub = Spoilt({a.begin() + 4, a.begin() + 68});
    std::vector<uint8_t> value = Spoilt({a.begin() + 71, a.end()});
    const uint8_t *pp = OrNull(pub), *pv = OrNull(value);
    uint32_t number = 0;
    if (VexaCryptSM2KeyAgreementInit(dev, pp, static_cast<uint32_t>(pub.size()), pv,
                                     static_cast<uint32_t>(value.size()), &number) == TK_OK)
      agreement = number;
  }
  // The peer's keys: the starting public key or the last temporary one,
  // maybe spoilt or cut; identities of 0 to 33 bytes.
  std::vector<uint8_t> PeerKey() {
    std::vector<uint8_t> k;
    if (in.Bool() && temp_answer.size() >= 68) {
      k.assign(temp_answer.begin() + 4, temp_answer.begin() + 68);
    } else {
      lt::Sm2PublicKey pub = PublicOf({});
      k.assign(pub.x.begin(), pub.x.end());
      k.insert(k.end(), pub.y.begin(), pub.y.end());
    }
    return Spoilt(k);
  }
  void GenAgreementKey() {
    uint32_t number = KeyIndex(agreement), pub = KeyFile(kPubFile), pri = KeyFile(kPriFile);
    std::vector<uint8_t> peer = PeerKey(), peer_temp = PeerKey();
    std::vector<uint8_t> own_id = in.Bytes(in.U8() % 34), peer_id = in.Bytes(in.U8() % 34);
    uint32_t role = in.U8() < 0xF0 ? in.U8() & 1 : in.U32();
    CallerBuffer key(LengthNear(in, 16));
    uint32_t len = key.size();
    const uint8_t *pp = OrNull(peer), *pt = OrNull(peer_temp), *po = OrNull(own_id), *pi = OrNull(peer_id);
    if (VexaCryptSM2GenAgreementKey(dev, number, pub, pri, 0xFF10, pp, static_cast<uint32_t>(peer.size()), pt,
                                    static_cast<uint32_t>(peer_temp.size()), po, static_cast<uint32_t>(own_id.size()),
                                    pi, static_cast<uint32_t>(peer_id.size()), key.data(), &len, role) == TK_OK)
      SKF_FUZZ_CHECK(len <= key.size());
  }
};

using Step = void (Session::*)();
constexpr Step kSteps[] = {
    &Session::GenRandom,  &Session::DevAuth,    &Session::WriteAuthKey, &Session::SetAppInfo, &Session::CreateApp,
    &Session::OpenApp,    &Session::DelApp,     &Session::EnumApp,      &Session::VerifyPin,  &Session::ChangePin,
    &Session::WritePin,   &Session::PinTrials,  &Session::Rights,       &Session::CreateFile, &Session::SelectFile,
    &Session::ReadFile,   &Session::WriteFile,  &Session::DeleteFile,   &Session::ReadCert,   &Session::Transmit,
    &Session::Label,      &Session::DeviceInfo, &Session::ListDevs,     &Session::SymKey,     &Session::MutateRow,
    &Session::InsertRow,  &Session::Reconnect,  &Session::GenKeyPair,   &Session::WriteKeyRecord, &Session::ReadPublicKey,
    &Session::ImportKeyPair, &Session::Sign,    &Session::Decrypt,      &Session::ImportWrappedSymKey, &Session::SymCrypt,
    &Session::PatchKeyRow,
};

// The RSA key, raw command and key agreement steps, read after the steps
// above so that inputs made before them still make the same calls.
constexpr size_t kMaxRsaCalls = 24;
constexpr Step kRsaSteps[] = {
    &Session::RsaGenKeyPair,  &Session::RsaImportKeyPair,   &Session::RsaReadPubKey,   &Session::RsaWriteKey,
    &Session::RsaSign,        &Session::RsaDecrypt,         &Session::RsaImportSymKey, &Session::PatchRsaRow,
    &Session::TransmitKeyCommand, &Session::AgreementInit,  &Session::GenAgreementKey, &Session::VerifyPin,
    &Session::MutateRow,      &Session::Reconnect,
};

void VerifyPinOnce(uint32_t dev, uint32_t type, const std::string &pin) {
  uint8_t challenge[lt::kChallengeLen], proof[lt::kProofLen];
  lt::PinKeys keys;
  uint32_t retry = 0;
  VexaCryptGenRandom(dev, challenge, sizeof challenge);
  lt::DerivePinKeys(lt::SecretBytes(reinterpret_cast<const uint8_t *>(pin.data()), pin.size()), challenge, &keys);
  lt::ComputeProof(keys, proof);
  if (VexaCryptVerifyEncryptedPin(dev, type, TK_PIN_PROOF_CONSTANT, proof, sizeof proof, &retry) != TK_OK) std::abort();
}

// The process's RSA key pair through the key records, into its files.
void WriteStartingRsaKey(uint32_t dev) {
  const FuzzRsaKey &k = RsaKeyOnce();
  auto len = [](const std::vector<uint8_t> &v) { return static_cast<uint32_t>(v.size()); };
  TokenRsaKeyRecord r{1,        kRsaPublicPart, FuzzRsaKey::kBits, k.n.data(),    len(k.n),  k.e.data(),
                      len(k.e), k.p.data(),     len(k.p),          k.q.data(),    len(k.q),  k.dp.data(),
                      len(k.dp), k.dq.data(),   len(k.dq),         k.qinv.data(), len(k.qinv), k.d.data(),
                      len(k.d)};
  if (VexaCryptSelectFile(dev, 3, kRsaPubFile) != TK_OK || VexaCryptWriteRSAPubKey(dev, &r) != TK_OK) std::abort();
  r.part = kRsaPrivatePart;
  if (VexaCryptSelectFile(dev, 3, kRsaPriFile) != TK_OK || VexaCryptWriteRSAPriKey(dev, &r) != TK_OK) std::abort();
}

// The rows every run starts from: the token, application "app" in the
// first slot with both PINs, a certificate file under it, and the RSA key
// pair's files.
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
  // Both PINs' rights create the files (the application's file right is the user's).
  VerifyPinOnce(dev, TK_PIN_TYPE_ADMIN, "admin123");
  VerifyPinOnce(dev, TK_PIN_TYPE_USER, "12345678");
  TokenFileCreationRecord r{1, 0, 0x9603, 64, 0, kAdminRight, kAdminRight, {0, 0, 0}};
  TokenFileCreationRecord pub{1, TK_FILE_KIND_SM2_PUBLIC, kPubFile, 64, 0, kUserRight, kAdminRight, {0, 0, 0}};
  TokenFileCreationRecord pri{1, TK_FILE_KIND_SM2_PRIVATE, kPriFile, 96, kUserRight, kUserRight, kAdminRight, {0, 0, 0}};
  TokenFileCreationRecord rsa_pub{1, TK_FILE_KIND_RSA_PUBLIC, kRsaPubFile, 262, 0, kUserRight, kAdminRight, {0, 0, 0}};
  TokenFileCreationRecord rsa_pri{
      1, TK_FILE_KIND_RSA_PRIVATE, kRsaPriFile, 774, kUserRight, kUserRight, kAdminRight, {0, 0, 0}};
  for (const TokenFileCreationRecord *f : {&r, &pub, &pri, &rsa_pub, &rsa_pri})
    if (VexaCryptCreateFile(dev, f) != TK_OK) std::abort();
  WriteStartingRsaKey(dev);
  uint32_t rights = 0;
  VexaCryptLogout(dev);
  if (VexaCryptGetCurRight(dev, &rights) != TK_OK || rights != 0) std::abort();
  VexaCryptDisconnectDev(dev);
}

// The starting key pair, written into its files' rows.
void StoreStartingKeys(Database &db) {
  lt::Sm2PublicKey pub = PublicOf({});
  std::vector<uint8_t> pub_row(pub.x.begin(), pub.x.end()), pri_row(kPrivateKey, kPrivateKey + 32);
  pub_row.insert(pub_row.end(), pub.y.begin(), pub.y.end());
  pri_row.insert(pri_row.end(), pub_row.begin(), pub_row.end());
  db.SetContent(kPubFile, pub_row);
  db.SetContent(kPriFile, pri_row);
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
    StoreStartingKeys(*d);
    d->Snapshot();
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
  Session s{in, db, 0, {}, {}, 0};
  s.Connect();
  for (size_t i = 0; i < kMaxCalls && !in.empty(); ++i) (s.*kSteps[in.U8() % std::size(kSteps)])();
  for (size_t i = 0; i < kMaxRsaCalls && !in.empty(); ++i) (s.*kRsaSteps[in.U8() % std::size(kRsaSteps)])();
  VexaCryptDisconnectDev(s.dev);
  return 0;
}
