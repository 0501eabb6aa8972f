// The frame of every export of the spy: the record of the call, the
// forwarding to the real library and the writing of the record. The real
// library is the one SKF_SPY_LIBRARY names, loaded on the first call; when
// it cannot be loaded every call answers SAR_FAIL and the log says why once.
#pragma once

#include <skf.h>

#include <chrono>
#include <cstdint>

#include "client/skf_library.h"
#include "spy_args.h"
#include "spy_record.h"

namespace skfspy {

// The spy's settings and state in this process, made on the first call
// and kept to the end (never destroyed: other threads may still call).
class Session {
 public:
  static Session &Get();
  // The real library; null when it could not be loaded.
  const skfclient::SkfLibrary *library() const { return library_.get(); }
  Format format() const { return format_; }
  bool show_secrets() const { return show_secrets_; }
  uint64_t NextSeq();
  void Write(const std::string &text) const;

 private:
  Session();
  struct Impl;
  Impl *impl_;
  std::shared_ptr<const skfclient::SkfLibrary> library_;
  Format format_ = Format::kText;
  bool show_secrets_ = false;
};

class Call {
 public:
  explicit Call(const char *function) noexcept;
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  Record &In();
  Record &Out();
  // The record could not be completed (no memory): it is dropped.
  void Lost() noexcept { lost_ = true; }

  template <auto Member, typename... Args>
  ULONG Forward(Args... args) noexcept {
    const skfclient::SkfLibrary *lib = session_.library();
    if (lib == nullptr) return SAR_FAIL;
    start_ = std::chrono::steady_clock::now();
    const ULONG rv = lib->Call<Member>(args...);
    end_ = std::chrono::steady_clock::now();
    return rv;
  }

  // Writes the record and gives back rv.
  ULONG Finish(ULONG rv) noexcept;

 private:
  Session &session_;
  Record &record_;
  bool lost_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point end_{};
};

}  // namespace skfspy
