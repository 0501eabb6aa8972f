// A scripted in-process token library for the unit tests. Each entry point
// answers what the test sets (a handler per entry point, or the default
// status) and records every call with its arguments, so that tests can
// assert facts such as "nothing was sent to the token" or "exactly these
// two calls, in this order".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "token_api.h"

namespace skf::test {

struct TokenCallRecord {
  std::string name;            // entry point name without the prefix, e.g. "ListDevs"
  std::vector<uint64_t> args;  // integers as values, pointers as addresses
};

template <typename Fn>
struct HandlerOf;
template <typename R, typename... A>
struct HandlerOf<R (*)(A...)> {
  using type = std::function<R(A...)>;
};

class FakeToken {
 public:
  // Binds this fake as the module's token library; unbinds on destruction.
  FakeToken();
  ~FakeToken();
  FakeToken(const FakeToken &) = delete;
  FakeToken &operator=(const FakeToken &) = delete;

  // Handlers, one per entry point; an empty one answers default_status.
#define SKF_FAKE_HANDLER(name, params, args) HandlerOf<TokenFn_##name>::type name;
  LUMO_TOKEN_ENTRY_POINTS(SKF_FAKE_HANDLER)
#undef SKF_FAKE_HANDLER

  uint32_t default_status = TK_OK;
  std::vector<TokenCallRecord> calls;
  // Called just before (after = false) and just after (after = true) each
  // entry point runs, with its name: for tests that stop a process at a
  // chosen token call.
  std::function<void(const char *name, bool after)> around_call;

  // Names of the calls made, in order.
  std::vector<std::string> CallNames() const;
  size_t CountOf(const std::string &name) const;
  void ClearCalls() { calls.clear(); }
  // Empties every handler and restores the default status, as constructed.
  void ClearHandlers();

  // Convenience: a token device list answer for ListDevs.
  void ListDevices(const std::vector<std::string> &names, uint32_t status = TK_OK);

  static FakeToken *current();
};

}  // namespace skf::test
