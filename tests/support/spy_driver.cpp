// A caller of the spy for its log tests: loads the SKF library given (the
// spy) and makes calls that need no token, from one thread or many, so that
// each test runs the spy in a fresh process with settings of its own.
//   spy_driver LIBRARY calls N      N calls of SKF_GetDevState, then one
//                                   SKF_VerifyPIN and one SKF_SetSymmKey
//   spy_driver LIBRARY threads T N  T threads, N calls of SKF_GetDevState each
// Prints the distinct results in hex, one per line.
#include <dlfcn.h>
#include <skf.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

void *g_lib = nullptr;
std::mutex g_lock;
std::set<ULONG> g_results;

template <typename Fn>
Fn *Find(const char *name) {
  return reinterpret_cast<Fn *>(dlsym(g_lib, name));
}
#define CALL(name) (*Find<decltype(name)>(#name))

void Note(ULONG rv) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_results.insert(rv);
}

void DevStates(int n) {
  for (int i = 0; i < n; ++i) {
    ULONG state = 0;
    Note(CALL(SKF_GetDevState)(const_cast<char *>("999"), &state));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (g_lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const std::string scenario = argv[2];
  if (scenario == "calls") {
    DevStates(std::atoi(argv[3]));
    ULONG retry = 0;
    Note(CALL(SKF_VerifyPIN)(nullptr, USER_TYPE, const_cast<char *>("drv-pin-77"), &retry));
    BYTE key[16] = {0xC0, 0xFF, 0xEE, 0x5E, 0xC2, 0xE7, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    HANDLE handle = nullptr;
    Note(CALL(SKF_SetSymmKey)(nullptr, key, SGD_SM4_ECB, &handle));
  } else if (scenario == "threads" && argc == 5) {
    std::vector<std::thread> threads;
    for (int t = 0; t < std::atoi(argv[3]); ++t) threads.emplace_back(DevStates, std::atoi(argv[4]));
    for (std::thread &t : threads) t.join();
  } else {
    return 2;
  }
  for (ULONG rv : g_results) std::printf("%08lX\n", static_cast<unsigned long>(rv));
  return 0;
}
