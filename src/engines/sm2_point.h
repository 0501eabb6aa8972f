// Points of the SM2 curve y^2 = x^3 - 3x + b over GF(p), and the scalar
// multiplications of the engine.
//
// Jacobian points (X, Y, Z) stand for (X / Z^2, Y / Z^3); Z = 0 is the point
// at infinity. Coordinates are field elements in Montgomery form.
//
// BaseMul and ScalarMul take secret scalars: their branches and memory
// addresses do not depend on the scalar or on the points that arise.
// DoubleMulPublic is for verification, where everything is public.
#ifndef SKF_ENGINES_SM2_POINT_H
#define SKF_ENGINES_SM2_POINT_H

#include "engines/sm2_field.h"

namespace sm2 {

struct AffinePoint {
  Fe x, y;
};

struct JacobianPoint {
  Fe x, y, z;
};

// Whether the affine point satisfies the curve equation (as a mask).
uint64_t OnCurveMask(const AffinePoint &p);
// The right-hand side x^3 - 3x + b.
void CurveRhs(Fe &r, const Fe &x);

// r = [k]G by the fixed-base table, for a reduced scalar (k < n).
void BaseMul(JacobianPoint &r, const Scalar &k);
// r = [k]P for an affine point P on the curve and a reduced scalar.
void ScalarMul(JacobianPoint &r, const AffinePoint &p, const Scalar &k);
// r = [s]G + [t]P, variable time.
void DoubleMulPublic(JacobianPoint &r, const Scalar &s, const Scalar &t, const AffinePoint &p);

// Affine coordinates of p, with a mask that is all-ones when p is finite.
// The point at infinity gives (0, 0).
uint64_t ToAffine(AffinePoint &r, const JacobianPoint &p);
// Both affine forms with one inversion; the mask is all-ones when both are
// finite (else both come out as (0, 0)).
uint64_t ToAffinePair(AffinePoint &r, AffinePoint &s, const JacobianPoint &p, const JacobianPoint &q);

// The fixed-base table: row i, entry j is (j + 1) * 2^(5i) * G.
inline constexpr int kBaseRows = 52;
inline constexpr int kBaseRowLen = 16;
const AffinePoint &BaseTableEntry(int row, int j);
// Odd multiples (2j + 1) * G, j = 0..31, for verification.
inline constexpr int kBaseOddLen = 32;
const AffinePoint &BaseOddEntry(int j);

}  // namespace sm2

#endif  // SKF_ENGINES_SM2_POINT_H
