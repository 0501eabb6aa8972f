// unsupported.cpp - the answer of every entry point this token does not offer:
// TK_NOT_SUPPORTED. Each is a weak definition; the files that build an entry
// point give a strong one, which the linker takes instead. A strong one with
// the wrong parameters would not replace its stub; it does not compile
// (entry_points.h).
#include "entry_points.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace lumo::token::impl {
#define LUMO_TOKEN_DEFINE_UNSUPPORTED(name, params, args) \
  __attribute__((weak)) TKSTATUS name params { return TK_NOT_SUPPORTED; }
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DEFINE_UNSUPPORTED)
#undef LUMO_TOKEN_DEFINE_UNSUPPORTED
}  // namespace lumo::token::impl
