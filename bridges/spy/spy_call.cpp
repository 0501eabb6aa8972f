#include "spy_call.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "spy_platform.h"

// Any export of the spy: how the spy recognises itself named as the real library.
extern "C" ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);

namespace skfspy {
namespace {

const char *Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// One line of the log outside the records (its start, a warning, an error).
std::string Note(Format format, const char *key, const std::string &text) {
  if (format == Format::kText) return "# " + text + "\n";
  std::string line = "{\"";
  line += key;
  line += "\":\"";
  for (char c : text) {
    if (c == '"' || c == '\\') line += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) line += c;
  }
  return line + "\"}\n";
}

}  // namespace

struct Session::Impl {
  explicit Impl(std::string *error) : sink(Env("SKF_SPY_OUTPUT"), error) {}
  LogSink sink;
  std::mutex write_lock;
  std::atomic<uint64_t> seq{0};
};

Session &Session::Get() {
  static Session *session = new Session;
  return *session;
}

Session::Session() {
  std::string output_error;
  impl_ = new Impl(&output_error);
  const char *format = Env("SKF_SPY_FORMAT");
  format_ = format != nullptr && std::strcmp(format, "json") == 0 ? Format::kJson : Format::kText;
  const char *show = Env("SKF_SPY_SHOW_SECRETS");
  show_secrets_ = show != nullptr && std::strcmp(show, "1") == 0;

  const char *path = Env("SKF_SPY_LIBRARY");
  std::string start = "SKF spy in process " + std::to_string(ProcessId()) + ": forwarding to " +
                      (path != nullptr ? path : "(SKF_SPY_LIBRARY is not set)");
  std::string log = Note(format_, "start", start);
  if (!output_error.empty()) log += Note(format_, "warning", "SKF_SPY_OUTPUT: " + output_error + "; logging here");
  if (format != nullptr && format_ == Format::kText && std::strcmp(format, "text") != 0) {
    log += Note(format_, "warning", "SKF_SPY_FORMAT is neither text nor json: text it is");
  }
  if (show_secrets_) {
    log += Note(format_, "warning",
                "WARNING: SKF_SPY_SHOW_SECRETS=1: this log shows PINs, keys and decrypted data. Keep it private "
                "and delete it after use.");
  }
  std::string why;
  if (path == nullptr) {
    why = "SKF_SPY_LIBRARY does not name the SKF library to forward to";
  } else {
    library_ = skfclient::SkfLibrary::Load(path, &why);
    if (library_ != nullptr && library_->api().SKF_EnumDev == &::SKF_EnumDev) {
      library_.reset();
      why = std::string(path) + " is the spy itself";
    }
  }
  if (library_ == nullptr) {
    log += Note(format_, "error", "cannot load the SKF library: " + why + "; every call answers SAR_FAIL");
  }
  Write(log);
}

uint64_t Session::NextSeq() { return impl_->seq.fetch_add(1, std::memory_order_relaxed) + 1; }

void Session::Write(const std::string &text) const {
  std::lock_guard<std::mutex> hold(impl_->write_lock);
  impl_->sink.Write(text);
}

namespace {

// One record per thread, reused so that a call allocates nothing once its
// buffer has grown.
Record &ThreadRecord() {
  thread_local Record record;
  return record;
}

}  // namespace

Call::Call(const char *function) noexcept : session_(Session::Get()), record_(ThreadRecord()) {
  try {
    record_.Begin(session_.format(), session_.show_secrets(), session_.NextSeq(), function);
  } catch (...) {
    lost_ = true;
  }
}

Record &Call::In() {
  record_.StartIn();
  return record_;
}

Record &Call::Out() {
  record_.StartOut();
  return record_;
}

ULONG Call::Finish(ULONG rv) noexcept {
  if (lost_) return rv;
  try {
    const double micros = std::chrono::duration<double, std::micro>(end_ - start_).count();
    record_.End(rv, micros);
    session_.Write(record_.text());
  } catch (...) {
    // The call's result matters more than its record.
  }
  return rv;
}

}  // namespace skfspy
