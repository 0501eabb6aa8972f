// A client process of the module for the cross-process test on Windows:
//   skf_win32_client MODULE DEVICE_NUMBER DIR ID
// It loads the module, connects to the device and, until DIR\stop exists
// (at most two minutes), runs rounds of calls that take the device's API
// lock: the device information, then a single-DES key set, encrypting a
// known block and closed (single DES comes from OpenSSL's legacy provider,
// found beside the module). DIR\ready-ID is made after the first good round.
// DIR\result-ID gets "rounds R failures F" and one line "stall START END"
// (GetTickCount64 milliseconds) for every round that took 250 ms or more.
// Exit status 0 when no call failed.
#include <windows.h>

#include <skf.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

template <typename Fn>
Fn *Resolve(HMODULE module, const char *name) {
  return reinterpret_cast<Fn *>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

bool Exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool WriteText(const std::string &path, const std::string &text) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

struct Module {
  decltype(SKF_ConnectDev) *connect;
  decltype(SKF_DisConnectDev) *disconnect;
  decltype(SKF_GetDevInfo) *get_info;
  decltype(SKF_SetSymmKey) *set_key;
  decltype(SKF_EncryptInit) *encrypt_init;
  decltype(SKF_Encrypt) *encrypt;
  decltype(SKF_CloseHandle) *close_handle;

  bool Complete() const {
    return connect && disconnect && get_info && set_key && encrypt_init && encrypt && close_handle;
  }
};

// One round; true when every call gave SAR_OK and DES the known block.
bool Round(const Module &m, DEVHANDLE dev) {
  // The classic single-DES example: key 133457799BBCDFF1.
  BYTE key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  BYTE plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const BYTE expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  DEVINFO info;
  if (m.get_info(dev, &info) != SAR_OK) return false;
  HANDLE h = nullptr;
  if (m.set_key(dev, key, SGD_DES_ECB, &h) != SAR_OK) return false;
  BLOCKCIPHERPARAM param;
  std::memset(&param, 0, sizeof param);
  BYTE cipher[8] = {};
  ULONG len = sizeof cipher;
  const bool ok = m.encrypt_init(h, param) == SAR_OK && m.encrypt(h, plain, sizeof plain, cipher, &len) == SAR_OK &&
                  len == sizeof cipher && std::memcmp(cipher, expected, sizeof cipher) == 0;
  return m.close_handle(h) == SAR_OK && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: skf_win32_client MODULE DEVICE_NUMBER DIR ID\n");
    return 2;
  }
  const std::string dir = argv[3], id = argv[4];
  std::string module_path = argv[1];
  for (char &c : module_path) {
    if (c == '/') c = '\\';  // LoadLibrary takes backslashes only
  }
  HMODULE module = LoadLibraryA(module_path.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  const Module m{Resolve<decltype(SKF_ConnectDev)>(module, "SKF_ConnectDev"),
                 Resolve<decltype(SKF_DisConnectDev)>(module, "SKF_DisConnectDev"),
                 Resolve<decltype(SKF_GetDevInfo)>(module, "SKF_GetDevInfo"),
                 Resolve<decltype(SKF_SetSymmKey)>(module, "SKF_SetSymmKey"),
                 Resolve<decltype(SKF_EncryptInit)>(module, "SKF_EncryptInit"),
                 Resolve<decltype(SKF_Encrypt)>(module, "SKF_Encrypt"),
                 Resolve<decltype(SKF_CloseHandle)>(module, "SKF_CloseHandle")};
  DEVHANDLE dev = nullptr;
  if (!m.Complete() || m.connect(argv[2], &dev) != SAR_OK) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[2]);
    return 1;
  }
  unsigned long rounds = 0, failures = 0;
  std::vector<std::pair<ULONGLONG, ULONGLONG>> stalls;
  const ULONGLONG give_up = GetTickCount64() + 120000;
  while (!Exists(dir + "\\stop") && GetTickCount64() < give_up) {
    const ULONGLONG start = GetTickCount64();
    const bool ok = Round(m, dev);
    const ULONGLONG end = GetTickCount64();
    if (end - start >= 250) stalls.emplace_back(start, end);
    if (!ok) ++failures;
    if (++rounds == 1 && ok) WriteText(dir + "\\ready-" + id, "");
  }
  if (m.disconnect(dev) != SAR_OK) ++failures;
  std::string result = "rounds " + std::to_string(rounds) + " failures " + std::to_string(failures) + "\n";
  for (const auto &stall : stalls) {
    result += "stall " + std::to_string(stall.first) + " " + std::to_string(stall.second) + "\n";
  }
  if (!WriteText(dir + "\\result-" + id, result)) return 1;
  return failures == 0 ? 0 : 1;
}
