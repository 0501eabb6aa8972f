// Pieces that the signature and the decryption share: the key an operation
// runs with, checked to be a token key of the right type, and the private
// operations on the token of each pair.
#pragma once

#include <openssl/core.h>

#include "client/openssl_forms.h"
#include "common/openssl_ptr.h"
#include "provider.h"

namespace vexaskf {

// The public parameters of a key, as the default provider's import takes
// them; null for a key without a public half.
skf::ParamsPtr PublicParams(const TokenKey &key);

// The key's public half as a key of the default provider, in the
// provider's own library context, for the operations that need no token:
// verification and encryption. Raises and gives null when it cannot be made.
skfclient::PkeyPtr HostPublicKey(const TokenKey &key);

// The key as an operation may use for its public half; raises and gives
// null for another type or a key without one.
TokenKey *PublicKeyFor(ProviderContext *provider, void *keydata, KeyType type, const char *operation);

// The key as an operation of that type may use it; raises and gives null
// for a key without a private half on a token.
TokenKey *PrivateKeyFor(ProviderContext *provider, void *keydata, KeyType type, const char *operation);

// Copies len bytes to out when out_size allows; else raises. *out_len is len.
bool PutOutput(ProviderContext *provider, const uint8_t *bytes, size_t len, unsigned char *out, size_t *out_len,
               size_t out_size);

// The token's private operations of the key's pair.
bool TokenSm2Sign(TokenKey &key, const uint8_t e[32], ECCSIGNATUREBLOB *out);
bool TokenRsaSign(TokenKey &key, const uint8_t *data, size_t len, skfclient::Bytes *out);
bool TokenSm2Decrypt(TokenKey &key, const skfclient::Bytes &blob, skfclient::Bytes *out);
bool TokenRsaDecrypt(TokenKey &key, const uint8_t *in, size_t in_len, skfclient::Bytes *out);

// The pad-mode parameter as an RSA padding number (either form OpenSSL
// sends: an integer or its name); 0 when it is neither.
int PadModeOf(const OSSL_PARAM *p);

}  // namespace vexaskf
