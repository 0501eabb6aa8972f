// agreement.h - the SM2 key exchange of GM/T 0003 on the token: temporary
// key pairs, agreements, and the raw commands that make and end them.
#ifndef LUMO_TOKEN_AGREEMENT_H
#define LUMO_TOKEN_AGREEMENT_H

#include <cstdint>
#include <vector>

#include "session.h"

namespace lumo::token {

// The answer to the temporary-key-pair command (80 B0 00 01 00): a fresh
// SM2 key pair kept for the connection. 103 bytes:
//   0..3    00 00 00 40, the length of the public key
//   4..67   X || Y of the temporary public key
//   68..70  00 00 20, the length of the value
//   71..102 a random value that names the pair to SM2KeyAgreementInit
// False when no key pair can be made.
bool NewTempKeyPair(Connection& conn, std::vector<uint8_t>* answer);

// Ends the agreement whose number is number (80 64 04 n 00); false when
// there is none.
bool ReleaseAgreement(Connection& conn, uint32_t number);

}  // namespace lumo::token

#endif  // LUMO_TOKEN_AGREEMENT_H
