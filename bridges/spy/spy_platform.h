// The few operating-system services of the spy: the time of day, process
// and thread ids, and the log it appends to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skfspy {

// "2025-01-31T12:34:56.123456Z".
void UtcTimestamp(char *out, size_t size);
uint64_t ProcessId();
uint64_t ThreadId();

// Where the records go: a file opened for appending (created private to its
// owner), or standard error. Each Write is one piece, written whole.
class LogSink {
 public:
  // path null or empty: standard error. A file that cannot be opened gives
  // standard error too, with the reason in *error.
  LogSink(const char *path, std::string *error);
  LogSink(const LogSink &) = delete;
  LogSink &operator=(const LogSink &) = delete;
  void Write(const std::string &text) const;

 private:
#ifdef _WIN32
  void *handle_;
#else
  int fd_;
#endif
};

}  // namespace skfspy
