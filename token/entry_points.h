// entry_points.h - the 59 VexaCrypt* entry points of the software token.
//
// exports.cpp defines each exported VexaCryptName as a thin wrapper around
// impl::Name, which does the work; nothing but a token status crosses the C
// boundary. Entry points that no file defines answer TK_NOT_SUPPORTED
// (unsupported.cpp).
//
// The declarations below, made from the interface's list, are the only
// signatures an implementation may have: the token is compiled so that a
// function defined without an earlier declaration is an error, and an
// impl::Name with other parameters is exactly that.
#ifndef LUMO_TOKEN_ENTRY_POINTS_H
#define LUMO_TOKEN_ENTRY_POINTS_H

#include "token_api.h"

// On Windows the entry points are what LumoTknCrypt.dll exports; elsewhere
// the version script (LumoTknCrypt.map) selects them.
#ifdef _WIN32
#define LUMO_TOKEN_EXPORT __declspec(dllexport)
#else
#define LUMO_TOKEN_EXPORT
#endif

extern "C" {
#define LUMO_TOKEN_DECLARE_EXPORT(name, params, args) LUMO_TOKEN_EXPORT TKSTATUS VexaCrypt##name params;
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DECLARE_EXPORT)
#undef LUMO_TOKEN_DECLARE_EXPORT
}

namespace lumo::token::impl {
#define LUMO_TOKEN_DECLARE_IMPL(name, params, args) TKSTATUS name params;
LUMO_TOKEN_ENTRY_POINTS(LUMO_TOKEN_DECLARE_IMPL)
#undef LUMO_TOKEN_DECLARE_IMPL
}  // namespace lumo::token::impl

#endif  // LUMO_TOKEN_ENTRY_POINTS_H
