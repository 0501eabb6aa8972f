// Must not compile: an entry point defined with parameters other than its
// interface's (ListDevs without its count). Were it accepted, it would be an
// overload nothing calls and VexaCryptListDevs would answer "not supported".
#include "entry_points.h"

namespace lumo::token::impl {
TKSTATUS ListDevs(char *list, uint32_t *size) { return list && size ? TK_OK : TK_INVALID_PARAM; }
}  // namespace lumo::token::impl
