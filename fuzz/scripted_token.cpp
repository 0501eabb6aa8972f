/*
 * Turns the fuzz input into answers for a fake token by storing callables in its fields. Each
 * callable holds the input by reference and reads it only when the module calls, so the input must
 * outlive the fake, and the order of the module's calls decides which bytes each answer gets. The
 * constructor first gives the listed entry points a status with scalar words, then replaces those
 * that fill buffers; the Script functions do the same for one group on a fake they are handed. A
 * used-up input reads as zeros, which means success and empty buffers.
 */
#include "scripted_token.h"

#include <cstring>
#include <type_traits>
#include <vector>

namespace skf::fuzz {
namespace {

// TokenStatus picks from this table by position, modulo its 17 entries. Adding, removing or
// reordering an entry changes what saved inputs replay.
constexpr uint32_t kStatuses[] = {
    TK_INVALID_PARAM,   TK_UNKNOWN,      TK_NO_MEMORY,      TK_BUFFER_TOO_SMALL, TK_DEVICE_REMOVED,
    TK_DATA_INVALID,    TK_DATA_LEN_INVALID, TK_FAIL,       TK_PIN_LEN_RANGE,    TK_PIN_INCORRECT,
    TK_PIN_LOCKED,      TK_AUTH_FAILED,  TK_RIGHT_NOT_HELD, TK_NOT_SUPPORTED,    TK_NO_ROOM,
    TK_FILE_EXISTS,     TK_FILE_NOT_FOUND};

// A scalar output of an entry point gets a word; every other parameter is
// left alone.
template <typename T>
void ScalarOutput(FuzzInput &in, T arg) {
  // The match is exact: const pointers, byte buffers and plain values take no input. The
  // assignment must sit in a constexpr branch, since it would not compile for a parameter that is
  // a plain number. A null output draws no word either.
  if constexpr (std::is_same_v<T, uint32_t *>) {
    if (arg != nullptr) *arg = in.U32();
  }
}

// The answer of an entry point without buffer outputs: a status, then a
// word for each scalar output in parameter order.
template <typename Fn>
struct ScalarAnswer;
// Takes the parameter list apart from the entry point's function pointer type, so the lambda gets
// the same signature. The primary template has no body, so a type of another shape fails to
// compile.
template <typename... A>
struct ScalarAnswer<TKSTATUS (*)(A...)> {
  static auto Make(FuzzInput &in) {
    return [&in](A... args) -> TKSTATUS {
      // The status is drawn before the outputs, and the comma fold runs left to right, which fixes
      // the byte order. Outputs are written even when the status is a failure.
      uint32_t status = TokenStatus(in);
      (ScalarOutput(in, args), ...);
      return status;
    };
  }
};

// A buffer whose room is *size on entry, or none when it is absent.
uint32_t RoomOf(const void *buf, const uint32_t *size) { return buf != nullptr && size != nullptr ? *size : 0; }

// The answer of an entry point that fills a buffer whose room is *size.
TKSTATUS SizedAnswer(FuzzInput &in, void *buf, uint32_t *size) {
  uint32_t status = TokenStatus(in);
  // The room is read from *size before AnswerBuffer overwrites it with the reported length.
  // Without a size pointer, only the status is taken from the input.
  if (size != nullptr) AnswerBuffer(in, buf, RoomOf(buf, size), size);
  return status;
}

// A raw command's answer and its status word (9000 most of the time).
auto TransmitAnswer(FuzzInput &in) {
  return [&in](uint32_t, const uint8_t *, uint32_t, uint8_t *answer, uint32_t *answer_len, uint32_t *sw) -> TKSTATUS {
    TKSTATUS status = SizedAnswer(in, answer, answer_len);
    // A byte below 0x80 gives 0x9000, and so does a used-up input. The status word is drawn
    // independently of the returned status, so a successful call can carry any word.
    if (sw != nullptr) *sw = in.U8() < 0x80 ? 0x9000 : in.U32();
    return status;
  };
}

auto GenRandomAnswer(FuzzInput &in) {
  return [&in](uint32_t, uint8_t *buf, uint32_t len) -> TKSTATUS {
    uint32_t status = TokenStatus(in);
    // Here the length is a plain parameter, so nothing is reported back: the whole buffer is
    // filled, with zeros where the input ends, whatever the status.
    if (buf != nullptr) in.Fill(buf, len);
    return status;
  };
}

auto RsaDecryptAnswer(FuzzInput &in) {
  return [&in](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *plain, uint32_t *plain_len, uint32_t,
               uint32_t) { return SizedAnswer(in, plain, plain_len); };
}

}  // namespace

// Of the 256 byte values, 192 mean success. 0xFF takes a whole word, which may again be any
// status, and 0xC0 to 0xFE index the table: 0xC5 is 197, and 197 % 17 = 10 gives TK_PIN_LOCKED.
uint32_t TokenStatus(FuzzInput &in) {
  uint8_t b = in.U8();
  if (b < 0xC0) return TK_OK;
  if (b == 0xFF) return in.U32();
  return kStatuses[b % std::size(kStatuses)];
}

void AnswerBuffer(FuzzInput &in, void *buf, uint32_t room, uint32_t *reported) {
  uint32_t n = in.Size();
  // Only the bytes that fit are taken from the input: with n = 40 and room = 16, 16 bytes are
  // consumed and 40 is normally reported. A null buffer, as in a size query, consumes none but
  // still gets a length.
  if (buf != nullptr) in.Fill(buf, n < room ? n : room);
  *reported = (in.U8() & 3) == 3 ? in.U32() : n;
}

void ScriptSm2KeyAnswers(FuzzInput &in, skf::test::FakeToken &fake) {
  fake.GenSM2KeyPair = ScalarAnswer<TokenFn_GenSM2KeyPair>::Make(in);
  fake.ImportSM2KeyPair = ScalarAnswer<TokenFn_ImportSM2KeyPair>::Make(in);
  fake.WriteSM2PubKey = ScalarAnswer<TokenFn_WriteSM2PubKey>::Make(in);
  fake.WriteSM2PriKey = ScalarAnswer<TokenFn_WriteSM2PriKey>::Make(in);
  fake.SM2ImportSymKey = ScalarAnswer<TokenFn_SM2ImportSymKey>::Make(in);
  // One status covers both coordinates, but each has its own length and contents, so x and y can
  // disagree in size. A coordinate without a length pointer is skipped and takes no input.
  fake.ReadSM2PubKey = [&in](uint32_t, uint8_t *x, uint32_t *x_len, uint8_t *y, uint32_t *y_len) -> TKSTATUS {
    uint32_t status = TokenStatus(in);
    if (x_len != nullptr) AnswerBuffer(in, x, RoomOf(x, x_len), x_len);
    if (y_len != nullptr) AnswerBuffer(in, y, RoomOf(y, y_len), y_len);
    return status;
  };
  fake.SM2Sign = [&in](uint32_t, uint32_t, const uint16_t *, uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t,
                       uint8_t *sig, uint32_t *sig_len) { return SizedAnswer(in, sig, sig_len); };
  fake.SM2Decrypt = [&in](uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *plain, uint32_t *plain_len) {
    return SizedAnswer(in, plain, plain_len);
  };
}

void ScriptTransportAnswers(FuzzInput &in, skf::test::FakeToken &fake) {
  fake.Transmit = TransmitAnswer(in);
  fake.GenRandom = GenRandomAnswer(in);
  fake.ImportPlainSymKey = ScalarAnswer<TokenFn_ImportPlainSymKey>::Make(in);
  fake.SM2KeyAgreementInit = ScalarAnswer<TokenFn_SM2KeyAgreementInit>::Make(in);
  fake.SM2Decrypt = [&in](uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *plain, uint32_t *plain_len) {
    return SizedAnswer(in, plain, plain_len);
  };
  fake.RSADecrypt = RsaDecryptAnswer(in);
  // Just the key buffer and its length are outputs; the byte strings before them are inputs, and
  // the answer does not depend on them.
  fake.SM2GenAgreementKey = [&in](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t,
                                  const uint8_t *, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t,
                                  uint8_t *key, uint32_t *key_len, uint32_t) { return SizedAnswer(in, key, key_len); };
}

void ScriptRsaKeyAnswers(FuzzInput &in, skf::test::FakeToken &fake) {
  fake.GenRSAKeyPair = ScalarAnswer<TokenFn_GenRSAKeyPair>::Make(in);
  fake.ImportRSAKeyPair = ScalarAnswer<TokenFn_ImportRSAKeyPair>::Make(in);
  fake.WriteRSAPubKey = ScalarAnswer<TokenFn_WriteRSAPubKey>::Make(in);
  fake.WriteRSAPriKey = ScalarAnswer<TokenFn_WriteRSAPriKey>::Make(in);
  fake.RSAImportSymKey = ScalarAnswer<TokenFn_RSAImportSymKey>::Make(in);
  fake.RSASign = [&in](uint32_t, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *sig, uint32_t *sig_len,
                       uint32_t, uint32_t) { return SizedAnswer(in, sig, sig_len); };
  fake.RSADecrypt = RsaDecryptAnswer(in);
}

namespace {

// One tagged value of a generated key: a tag the module knows (mostly),
// its length as the field takes it or any, and the value.
void PutKeyItem(FuzzInput &in, uint32_t bits, std::vector<uint8_t> *answer) {
  static constexpr uint8_t kTags[] = {0x20, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  uint8_t pick = in.U8();
  uint8_t tag = pick < 0xE0 ? kTags[pick % std::size(kTags)] : in.U8();
  // With bits = 1024, tag 0x22 gets 3 bytes, 0x20 and 0x23 get 128, and the rest, including a
  // freely drawn tag, get 64.
  uint32_t usual = tag == 0x22 ? 3 : tag == 0x20 || tag == 0x23 ? bits / 8 : bits / 16;
  uint32_t len = in.U8() < 0xC0 ? usual : in.Size() % 300;
  std::vector<uint8_t> value = in.Bytes(len);
  // The stated length starts from the bytes really obtained, not from len, because Bytes returns
  // fewer near the end of the input. A pick of 0xF0 or more states any length, so the item may
  // claim more or less than it holds.
  uint16_t stated = in.U8() < 0xF0 ? static_cast<uint16_t>(value.size()) : in.U16();
  answer->push_back(tag);
  answer->push_back(static_cast<uint8_t>(stated >> 8));
  answer->push_back(static_cast<uint8_t>(stated));
  answer->insert(answer->end(), value.begin(), value.end());
}

}  // namespace

void ScriptGeneratedKeyAnswer(FuzzInput &in, skf::test::FakeToken &fake) {
  fake.Transmit = [&in](uint32_t, const uint8_t *, uint32_t, uint8_t *out, uint32_t *out_len,
                        uint32_t *sw) -> TKSTATUS {
    uint32_t status = TokenStatus(in);
    // Usually 1024 or 2048, by the low bit of a second byte; otherwise any 16-bit value, zero
    // included. The usual item lengths follow from it.
    uint16_t bits = in.U8() < 0xC0 ? 1024 + 1024 * (in.U8() & 1) : in.U16();
    // The bit length leads in big-endian order, so 1024 becomes 04 00. It makes the answer at
    // least two bytes long even with no items.
    std::vector<uint8_t> answer{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    // Between zero and nine items follow, with tags drawn independently, so fields can be missing,
    // repeated or in any order.
    for (uint8_t n = in.U8() % 10; n > 0; --n) PutKeyItem(in, bits, &answer);
    if (out_len != nullptr) {
      uint32_t room = RoomOf(out, out_len);
      if (out != nullptr) std::memcpy(out, answer.data(), answer.size() < room ? answer.size() : room);
      *out_len = (in.U8() & 3) == 3 ? in.U32() : static_cast<uint32_t>(answer.size());
    }
    if (sw != nullptr) *sw = in.U8() < 0xE0 ? 0x9000 : in.U32();
    return status;
  };
}

ScriptedToken::ScriptedToken(FuzzInput &in) {
// Works as a default for every listed entry point, buffer-filling ones included, for which it
// would set a length and write no data. The assignments below must therefore come after the
// expansion, or it would overwrite them.
#define SKF_FUZZ_SCALAR(name, params, args) fake.name = ScalarAnswer<TokenFn_##name>::Make(in);
  LUMO_TOKEN_ENTRY_POINTS(SKF_FUZZ_SCALAR)
#undef SKF_FUZZ_SCALAR

  fake.ListDevs = [&in](char *list, uint32_t *size, uint32_t *count) -> TKSTATUS {
    TKSTATUS status = SizedAnswer(in, list, size);
    if (count != nullptr) *count = in.Size();
    return status;
  };
  fake.GetLabel = [&in](uint32_t, char *label, uint32_t *size) { return SizedAnswer(in, label, size); };
  fake.GetSerial = [&in](uint32_t, uint8_t *buf, uint32_t *size) { return SizedAnswer(in, buf, size); };
  fake.GetProductSerial = [&in](uint32_t, uint8_t *buf, uint32_t *size) { return SizedAnswer(in, buf, size); };
  fake.GetCustomSN = [&in](uint32_t, uint8_t *buf, uint32_t *size) { return SizedAnswer(in, buf, size); };
  fake.EnumApp = [&in](uint32_t, uint8_t *buf, uint32_t *len) { return SizedAnswer(in, buf, len); };
  fake.ReadCert = [&in](uint32_t, uint32_t, uint8_t *buf, uint32_t *len) { return SizedAnswer(in, buf, len); };
  fake.Transmit = TransmitAnswer(in);
  // The room comes by value in len and the count goes out through a separate pointer, so
  // SizedAnswer does not fit. A null buffer counts as no room.
  fake.ReadFile = [&in](uint32_t, uint32_t, uint8_t *buf, uint32_t len, uint32_t *read) -> TKSTATUS {
    uint32_t status = TokenStatus(in);
    if (read != nullptr) AnswerBuffer(in, buf, buf != nullptr ? len : 0, read);
    return status;
  };
  fake.GenRandom = GenRandomAnswer(in);
}

}  // namespace skf::fuzz
