// unsupported.cpp - the answer of every entry point this token does not offer:
// TK_NOT_SUPPORTED. Each is a weak definition; the files that build an entry
// point give a strong one, which the linker takes instead. A strong one with
// the wrong parameters would not replace its stub; it does not compile
// (entry_points.h).
#include "entry_points.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#ifdef _WIN32
// A PE link does not let a strong definition in one object replace a weak
// one in another. There each stub is compiled on its own, with
// LUMO_TOKEN_STUB_<name> defined as 1 (token/CMakeLists.txt), into a
// member of a static library; the linker takes a member only for an entry
// point that no object defines.
#define LUMO_TOKEN_PLACEHOLDER_1 0,
#define LUMO_TOKEN_SECOND(ignored, value, ...) value
#define LUMO_TOKEN_IS_ONE(x) LUMO_TOKEN_IS_ONE_(x)
#define LUMO_TOKEN_IS_ONE_(value) LUMO_TOKEN_IS_ONE__(LUMO_TOKEN_PLACEHOLDER_##value)
#define LUMO_TOKEN_IS_ONE__(arg) LUMO_TOKEN_SECOND(arg 1, 0, ~)
#define LUMO_TOKEN_WHEN(condition) LUMO_TOKEN_WHEN_(condition)
#define LUMO_TOKEN_WHEN_(condition) LUMO_TOKEN_WHEN_##condition
#define LUMO_TOKEN_WHEN_1(...) __VA_ARGS__
#define LUMO_TOKEN_WHEN_0(...)

namespace lumo::token::impl {
#define LUMO_TOKEN_DEFINE_UNSUPPORTED(name, params, args)              \
  LUMO_TOKEN_WHEN(LUMO_TOKEN_IS_ONE(LUMO_TOKEN_STUB_##name))          \
  (TKSTATUS name params { return TK_NOT_SUPPORTED; })
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DEFINE_UNSUPPORTED)
#undef LUMO_TOKEN_DEFINE_UNSUPPORTED
}  // namespace lumo::token::impl
#else
namespace lumo::token::impl {
#define LUMO_TOKEN_DEFINE_UNSUPPORTED(name, params, args) \
  __attribute__((weak)) TKSTATUS name params { return TK_NOT_SUPPORTED; }
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DEFINE_UNSUPPORTED)
#undef LUMO_TOKEN_DEFINE_UNSUPPORTED
}  // namespace lumo::token::impl
#endif
