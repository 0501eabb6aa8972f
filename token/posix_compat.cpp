// Windows forms of the store's POSIX file operations (posix_compat.h).
#ifdef _WIN32
#include "posix_compat.h"

#include <windows.h>
#include <sddl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "store.h"

namespace lumo::token {
namespace {

// "D:P(A;OICI;FA;;;<sid>)": full access for the calling user, inherited by
// everything made inside, and nothing from the parent.
std::string OwnerOnlyDescriptor() {
  HANDLE process_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process_token)) return {};
  DWORD size = 0;
  // Called without a buffer, GetTokenInformation fails but stores the needed size. A size still at
  // 0 keeps the second call, which fills the buffer, from running.
  GetTokenInformation(process_token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string descriptor;
  char *sid = nullptr;
  if (size != 0 && GetTokenInformation(process_token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid)) {
    descriptor = std::string("D:P(A;OICI;FA;;;") + sid + ")";
    // ConvertSidToStringSidA allocates the string for its caller, who frees it with LocalFree once
    // descriptor holds a copy.
    LocalFree(sid);
  }
  CloseHandle(process_token);
  return descriptor;
}

// Folds Windows error codes into errno values; a code without its own case becomes EIO.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace

int MakeDirectory(const char *path, int mode) {
  // Only mode 0700 as a whole counts: 0755, for example, leaves sddl empty, and CreateDirectoryA
  // then gets a null attributes pointer.
  const std::string sddl = mode == 0700 ? OwnerOnlyDescriptor() : std::string();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!sddl.empty() &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    descriptor = nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL made = CreateDirectoryA(path, descriptor ? &attributes : nullptr);
  // Read before LocalFree, which could replace the thread's last error.
  const DWORD error = GetLastError();
  if (descriptor) LocalFree(descriptor);
  if (made) return 0;
  errno = ErrnoOf(error);
  return -1;
}

int HardLink(const char *existing, const char *new_name) {
  // CreateHardLinkA takes the new name first, the reverse of link().
  if (CreateHardLinkA(new_name, existing, nullptr)) return 0;
  errno = ErrnoOf(GetLastError());
  return -1;
}

std::string DefaultTokenHome() {
  const char *local = std::getenv("LOCALAPPDATA");
  // An empty variable counts as unset; otherwise the result would be \lumotoken at the root of the
  // current drive.
  if (!local || !*local) throw StoreError("neither LUMO_TOKEN_HOME nor LOCALAPPDATA is set");
  return std::string(local) + "\\lumotoken";
}

}  // namespace lumo::token
#endif
