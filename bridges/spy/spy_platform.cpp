#include "spy_platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace skfspy {

void UtcTimestamp(char *out, size_t size) {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  // The date and time to the second change once a second: each thread
  // keeps them and writes only the microseconds anew.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[80];
  if (seconds != cached_second) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = seconds;
  }
  if (size < 28) return;
  std::memcpy(out, cached, 20);
  long fraction = static_cast<long>(micros % 1000000);
  for (int i = 25; i >= 20; --i, fraction /= 10) out[i] = static_cast<char>('0' + fraction % 10);
  out[26] = 'Z';
  out[27] = '\0';
}

#ifdef _WIN32

uint64_t ProcessId() { return GetCurrentProcessId(); }
uint64_t ThreadId() { return GetCurrentThreadId(); }

LogSink::LogSink(const char *path, std::string *error) : handle_(GetStdHandle(STD_ERROR_HANDLE)) {
  if (path == nullptr || path[0] == '\0') return;
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + std::string(path) + " (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  handle_ = file;
}

void LogSink::Write(const std::string &text) const {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(handle_, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

#else

namespace {

// The ids, asked of the kernel once: a forked child asks again (its pid and
// its one thread's id are new).
std::atomic<uint64_t> g_fork_generation{0};
std::atomic<uint64_t> g_pid{0};

void AfterFork() {
  g_pid.store(0, std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_fork_handler = pthread_atfork(nullptr, nullptr, AfterFork) == 0;

}  // namespace

uint64_t ProcessId() {
  uint64_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint64_t>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint64_t ThreadId() {
  thread_local uint64_t tid = 0;
  thread_local uint64_t generation = 0;
  const uint64_t now = g_fork_generation.load(std::memory_order_relaxed);
  if (tid == 0 || generation != now) {
    tid = static_cast<uint64_t>(syscall(SYS_gettid));
    generation = now;
  }
  return tid;
}

LogSink::LogSink(const char *path, std::string *error) : fd_(STDERR_FILENO) {
  if (path == nullptr || path[0] == '\0') return;
  // Private to its owner: with SKF_SPY_SHOW_SECRETS the log holds PINs.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + std::string(path) + ": " + std::strerror(errno);
    return;
  }
  fd_ = fd;
}

void LogSink::Write(const std::string &text) const {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

#endif

}  // namespace skfspy
