#include "pin_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace skfclient {

const char kPinSourceForms[] = "pass:, env:, file:, fd: or stdin";

namespace {

constexpr size_t kMaxLine = 4096;  // far beyond any PIN; a longer line is cut there

PinSourceResult Fail(PinSourceStatus status, std::string error) {
  PinSourceResult result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

PinSourceResult Found(PinSourceStatus status, std::string &&pin) {
  PinSourceResult result;
  result.status = status;
  result.pin = Secret(std::move(pin));
  return result;
}

// The first line that fd gives, without its line end, read byte by byte so
// that nothing after it is taken from a shared descriptor.
bool ReadFirstLine(int fd, std::string *line) {
  line->clear();
  line->reserve(kMaxLine);  // one allocation, wiped by the Secret it moves into
  bool any = false;
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (line->size() < kMaxLine) line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

PinSourceResult FromDescriptor(int fd, const std::string &what) {
  std::string line;
  if (!ReadFirstLine(fd, &line)) return Fail(PinSourceStatus::kUnreadable, "no PIN in " + what);
  return Found(PinSourceStatus::kOk, std::move(line));
}

PinSourceResult FromFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return Fail(PinSourceStatus::kUnreadable, "cannot read " + path + ": " + std::strerror(errno));
  PinSourceResult result = FromDescriptor(fd, path);
  close(fd);
  return result;
}

PinSourceResult FromFdNumber(const std::string &number) {
  char *end = nullptr;
  errno = 0;
  long fd = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > 65535)
    return Fail(PinSourceStatus::kUnreadable, "fd:" + number + " is not a file descriptor number");
  return FromDescriptor(static_cast<int>(fd), "file descriptor " + number);
}

PinSourceResult FromEnvironment(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  if (value == nullptr) return Fail(PinSourceStatus::kUnreadable, "the environment variable " + name + " is not set");
  return Found(PinSourceStatus::kOk, std::string(value));
}

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "word:" at the start: letters and digits, then a colon.
bool HasWordPrefix(const std::string &value) {
  size_t i = 0;
  while (i < value.size() && std::isalnum(static_cast<unsigned char>(value[i]))) ++i;
  return i > 0 && i < value.size() && value[i] == ':';
}

}  // namespace

PinSourceResult ReadPinSource(const std::string &value) {
  if (StartsWith(value, "pass:")) return Found(PinSourceStatus::kOk, value.substr(5));
  if (StartsWith(value, "env:")) return FromEnvironment(value.substr(4));
  if (StartsWith(value, "file:")) return FromFile(value.substr(5));
  if (StartsWith(value, "fd:")) return FromFdNumber(value.substr(3));
  if (value == "stdin") return FromDescriptor(STDIN_FILENO, "standard input");
  std::string unknown = PinSourceFormError(value);
  if (!unknown.empty()) return Fail(PinSourceStatus::kUnknownForm, std::move(unknown));
  return Found(PinSourceStatus::kLiteral, std::string(value));
}

std::string PinSourceFormError(const std::string &value) {
  for (const char *known : {"pass:", "env:", "file:", "fd:"}) {
    if (StartsWith(value, known)) return {};
  }
  if (!HasWordPrefix(value)) return {};
  // Built by appending: GCC 12 sees a false overlap in the chained operator+ here.
  std::string error = "\"";
  error.append(value, 0, value.find(':') + 1);
  error.append("\" is not a PIN source: use ");
  error.append(kPinSourceForms);
  return error;
}

}  // namespace skfclient
