// Module start and end on Win32. The entry point switches off the per-thread
// notifications and refuses the load when the module's directory (where the
// token library is loaded from) cannot be known. An unload by FreeLibrary
// frees the token library; at process exit it is left to the system, since
// no other library may be freed then.
#include <windows.h>

#include "frame/token_library.h"

extern "C" __attribute__((force_align_arg_pointer)) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                                                                        LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    return skf::ModuleDirectory().has_value() ? TRUE : FALSE;
  }
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) skf::TokenLibraryUnload();
  return TRUE;
}
