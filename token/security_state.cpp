// security_state.cpp - the rights held on the token, shared by every
// process that uses it.
#include "entry_points.h"
#include "session.h"

namespace lumo::token::impl {

TKSTATUS GetCurRight(uint32_t dev, uint32_t* rights) {
  if (!rights) return TK_INVALID_PARAM;
  return WithDevice(dev, Access::kRead, [&](Device& d) {
    *rights = d.info.rights;
    return TK_OK;
  });
}

TKSTATUS Logout(uint32_t dev) {
  return WithDevice(dev, Access::kWrite, [&](Device& d) {
    d.store.SetRights(0);
    return TK_OK;
  });
}

}  // namespace lumo::token::impl
