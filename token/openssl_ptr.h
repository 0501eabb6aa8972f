// openssl_ptr.h - OpenSSL objects owned by std::unique_ptr, freed (and
// numbers and points cleared) when they go.
#ifndef LUMO_TOKEN_OPENSSL_PTR_H
#define LUMO_TOKEN_OPENSSL_PTR_H

#include "../common/openssl_ptr.h"

namespace lumo::token {

template <class T, void (*Free)(T*)>
using Deleter = skf::OpenSslDeleter<T, Free>;
using Bn = skf::BnPtr;
using BnCtx = skf::BnCtxPtr;
using Point = skf::EcPointPtr;

}  // namespace lumo::token

#endif  // LUMO_TOKEN_OPENSSL_PTR_H
