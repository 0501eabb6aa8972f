// Module start and end. The shared library's constructor records the
// module's directory (the token library is loaded from there on first use);
// its destructor frees the token library. Records still registered are
// abandoned, as a process that unloads the module mid-use expects.
#include "frame/token_library.h"

namespace {

__attribute__((constructor)) void ModuleStart() { (void)skf::ModuleDirectory(); }

__attribute__((destructor)) void ModuleEnd() { skf::TokenLibraryUnload(); }

}  // namespace
