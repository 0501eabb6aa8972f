// exports.cpp - the exported VexaCrypt* names: each calls its implementation
// inside a catch-all, so that only a token status leaves the library.
#include <new>

#include "entry_points.h"
#include "store.h"

namespace {

template <class Fn>
TKSTATUS Guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return TK_NO_MEMORY;
  } catch (const lumo::token::StoreError&) {
    return TK_FAIL;
  } catch (...) {
    return TK_UNKNOWN;
  }
}

}  // namespace

#define LUMO_TOKEN_DEFINE_EXPORT(name, params, args)                                     \
  extern "C" __attribute__((visibility("default"))) TKSTATUS VexaCrypt##name params {   \
    return Guarded([&] { return lumo::token::impl::name args; });                        \
  }
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DEFINE_EXPORT)
#undef LUMO_TOKEN_DEFINE_EXPORT
