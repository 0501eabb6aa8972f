// The shared-ownership registry lives in common/, shared by the module and
// the bridges.
#pragma once

#include "../../common/registry.h"
