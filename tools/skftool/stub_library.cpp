// An SKF library with a few functions: it lists one device, "769", connects
// to it and encrypts with a session key by copying the data, and lacks
// everything else, SKF_CloseHandle included. skftool's tests load it with
// --lib to show how skftool reports a function that a library lacks and
// that closing a handle without SKF_CloseHandle does not end the process.
#include <skf.h>

#include <cstring>

namespace {

int g_device = 0;   // what the handles point to
int g_session = 0;

}  // namespace

extern "C" ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
  static const char kList[] = "769\0";  // one entry and the final NUL
  const ULONG needed = sizeof kList;    // "769", its NUL, the list's NUL
  if (!bPresent || pulSize == nullptr) return SAR_OK;
  if (szNameList != nullptr && *pulSize >= needed) std::memcpy(szNameList, kList, needed);
  *pulSize = needed;
  return SAR_OK;
}

extern "C" ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
  if (szName == nullptr || phDev == nullptr || std::strcmp(szName, "769") != 0) return SAR_DEVICE_REMOVED;
  *phDev = &g_device;
  return SAR_OK;
}

extern "C" ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) { return hDev == &g_device ? SAR_OK : SAR_INVALIDHANDLEERR; }

extern "C" ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *, ULONG, HANDLE *phKey) {
  if (hDev != &g_device || phKey == nullptr) return SAR_INVALIDHANDLEERR;
  *phKey = &g_session;
  return SAR_OK;
}

extern "C" ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM) {
  return hKey == &g_session ? SAR_OK : SAR_INVALIDHANDLEERR;
}

extern "C" ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                                          ULONG *pulEncryptedLen) {
  if (hKey != &g_session || pulEncryptedLen == nullptr || *pulEncryptedLen < ulDataLen) return SAR_INVALIDPARAMERR;
  if (ulDataLen != 0) std::memcpy(pbEncryptedData, pbData, ulDataLen);
  *pulEncryptedLen = ulDataLen;
  return SAR_OK;
}

extern "C" ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *, ULONG *pulEncryptedDataLen) {
  if (hKey != &g_session || pulEncryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
  *pulEncryptedDataLen = 0;
  return SAR_OK;
}
