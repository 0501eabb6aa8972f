// openssl_ptr.h - OpenSSL objects owned by std::unique_ptr, freed (and
// numbers and points cleared) when they go.
#ifndef LUMO_TOKEN_OPENSSL_PTR_H
#define LUMO_TOKEN_OPENSSL_PTR_H

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace lumo::token {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;

}  // namespace lumo::token

#endif  // LUMO_TOKEN_OPENSSL_PTR_H
