// What the spy adds to a call when its log is a file: SKF_GenRandom (16
// bytes, through the software token) and SKF_ExtECCSign (a 32-byte digest
// with a caller's key, on the host), each called directly on the module and
// through the spy in front of it, in the same process. Rounds alternate the
// two sides (direct first in even rounds, spy first in odd ones), pinned to
// one CPU, timed in the thread's CPU time; the figure is the median over the
// rounds of the spy's time per call minus the direct time per call.
//   spy_bench [--rounds R] [--calls N] [--cpu C]
#include <dlfcn.h>
#include <sched.h>
#include <skf.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Table {
  void *lib = nullptr;
  template <typename Fn>
  Fn *Find(const char *name) const {
    return reinterpret_cast<Fn *>(dlsym(lib, name));
  }
};
#define FN(table, name) (*(table).Find<decltype(name)>(#name))

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Microseconds per call of one side over `calls` calls.
double PerCall(const std::function<bool()> &call, int calls) {
  const double start = ThreadSeconds();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      std::fprintf(stderr, "a call failed\n");
      std::exit(1);
    }
  }
  return (ThreadSeconds() - start) * 1e6 / calls;
}

void Compare(const char *what, const std::function<bool(const Table &)> &call, const Table &direct,
             const Table &spy, int rounds, int calls) {
  std::vector<double> d, s, extra;
  PerCall([&] { return call(direct); }, calls / 10 + 1);  // warm both sides up
  PerCall([&] { return call(spy); }, calls / 10 + 1);
  for (int r = 0; r < rounds; ++r) {
    double td = 0, ts = 0;
    if (r % 2 == 0) {
      td = PerCall([&] { return call(direct); }, calls);
      ts = PerCall([&] { return call(spy); }, calls);
    } else {
      ts = PerCall([&] { return call(spy); }, calls);
      td = PerCall([&] { return call(direct); }, calls);
    }
    d.push_back(td);
    s.push_back(ts);
    extra.push_back(ts - td);
  }
  std::printf("%-22s direct %8.2f us  spy %8.2f us  extra %6.2f us per call (rounds: %.2f .. %.2f)\n", what,
              Median(d), Median(s), Median(extra), *std::min_element(extra.begin(), extra.end()),
              *std::max_element(extra.begin(), extra.end()));
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7, calls = 2000;
  int cpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(5, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(10, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cpu") == 0) cpu = std::atoi(argv[i + 1]);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");

  char home[] = "/tmp/skf-spy-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("LUMO_TOKEN_HOME", home, 1);
  const std::string module = std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE;
  const std::string log = std::string(home) + "/spy.log";
  setenv("SKF_SPY_LIBRARY", module.c_str(), 1);
  setenv("SKF_SPY_OUTPUT", log.c_str(), 1);
  const std::string init = std::string("'") + SKF_BIN_DIR + "/lumotoken' init 'USBKEY  QRVL86' >/dev/null";
  if (std::system(init.c_str()) != 0) return 1;

  Table direct{dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)};
  Table spy{dlopen((std::string(SKF_LIB_DIR) + "/" + SKF_SPY_FILE).c_str(), RTLD_NOW | RTLD_LOCAL)};
  if (direct.lib == nullptr || spy.lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  DEVHANDLE dev = nullptr;
  if (FN(direct, SKF_ConnectDev)(const_cast<char *>("854"), &dev) != SAR_OK) return 1;

  ECCPRIVATEKEYBLOB key{};
  key.BitLen = 256;
  for (int i = 32; i < 64; ++i) key.PrivateKey[i] = static_cast<BYTE>(i * 7 + 1);
  BYTE digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(i);

  std::printf("spy_bench: %d rounds of %d calls a side, CPU %d, log %s\n", rounds, calls, cpu, log.c_str());
  Compare("SKF_GenRandom 16 B", [&](const Table &t) {
    BYTE random[16];
    return FN(t, SKF_GenRandom)(dev, random, sizeof random) == SAR_OK;
  }, direct, spy, rounds, calls);
  Compare("SKF_ExtECCSign 32 B", [&](const Table &t) {
    ECCSIGNATUREBLOB sig{};
    return FN(t, SKF_ExtECCSign)(dev, &key, digest, sizeof digest, &sig) == SAR_OK;
  }, direct, spy, rounds, calls / 4);
  FN(direct, SKF_DisConnectDev)(dev);
  std::system((std::string("'") + SKF_BIN_DIR + "/lumotoken' delete 'USBKEY  QRVL86' >/dev/null").c_str());
  std::system((std::string("rm -rf '") + home + "'").c_str());
  return 0;
}
