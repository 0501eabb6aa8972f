// The bounded reader and writer live in common/, shared by the module, the
// software token and the SKF clients.
#pragma once

#include "../../common/bytes.h"
