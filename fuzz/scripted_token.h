// The fuzzer's token: the scripted fake token with every entry point
// answering from the fuzz input. Each answer takes a status, then its
// outputs: scalars as 32-bit words, buffers as a length and that many
// bytes. A buffer is never written past the room the module offered (a
// token library is trusted with that much), but the length reported back
// may be anything: the true count, the size the token would need, or a lie.
#pragma once

#include <cstdint>

#include "fuzz_input.h"
#include "support/fake_token.h"

namespace skf::fuzz {

// A token status: success most of the time (so that runs get past the
// first call), otherwise one of the statuses the module tells apart, or
// any word.
uint32_t TokenStatus(FuzzInput &in);

// Writes an answer of Size() bytes into a buffer with `room` bytes (the
// surplus is dropped) and sets *reported to the answer's length, or, one
// time in four, to any word.
void AnswerBuffer(FuzzInput &in, void *buf, uint32_t room, uint32_t *reported);

// Points the fake's SM2 key entry points (generation, the public-key read,
// signing, decryption, the envelope's unwrapping and import, the clear
// key writes) at answers from the input, as the scripted token answers
// every entry point.
void ScriptSm2KeyAnswers(FuzzInput &in, skf::test::FakeToken &fake);

// Points the fake's entry points of the session-key transport and the key
// agreement (random keys, the raw commands, both unwrappings, the key
// import, the agreement's set-up and derivation) at answers from the input.
void ScriptTransportAnswers(FuzzInput &in, skf::test::FakeToken &fake);

// Points the fake's RSA key entry points (generation, the envelope's
// unwrapping and import, the clear key writes, signing, decryption) at
// answers from the input.
void ScriptRsaKeyAnswers(FuzzInput &in, skf::test::FakeToken &fake);

// Points the fake's Transmit at answers to the key-generation command as
// a token builds them: the bit length, then items of a tag, a 16-bit
// length and a value, each mostly of the size its field takes, and a
// status word.
void ScriptGeneratedKeyAnswer(FuzzInput &in, skf::test::FakeToken &fake);

class ScriptedToken {
 public:
  explicit ScriptedToken(FuzzInput &in);
  skf::test::FakeToken fake;
};

}  // namespace skf::fuzz
