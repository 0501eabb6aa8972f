// OpenSSL numbers, points and contexts owned by std::unique_ptr, for the
// tests and harnesses that compare the SM2 engine with OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace skf::support {

struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

}  // namespace skf::support
