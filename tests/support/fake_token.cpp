/*
 * Answers every token entry point through a generated thunk, which records the call, runs
 * around_call, then returns what the test's handler or default_status says. Constructing a
 * FakeToken makes it the current one and installs the table of thunks; destruction removes the
 * table before it clears the pointer. The thunks reach the fake through that one global pointer
 * and don't test it for null, so a token call needs a live FakeToken.
 */
#include "support/fake_token.h"

#include <cstring>
#include <mutex>

#include "frame/token_library.h"
#include "support/failing_allocation.h"

namespace skf::test {
namespace {

FakeToken *g_current = nullptr;
std::mutex g_calls_lock;

template <typename T>
uint64_t AsRecorded(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <typename... A>
void Record(const char *name, A... args) {
  std::lock_guard<std::mutex> guard(g_calls_lock);
  g_current->calls.push_back({name, {AsRecorded(args)...}});
}

// The pause object lives for the whole call, handler and hooks included. Recording comes first, so
// a refused call is still counted, and its lock is released before the handler runs.
#define SKF_FAKE_THUNK(name, params, args)                                               \
  TKSTATUS Fake_##name params {                                                          \
    AllocationFailurePause pause;                                                        \
    Record(#name, LUMO_TOKEN_UNPACK args);                                               \
    if (g_current->around_call) g_current->around_call(#name, false);                    \
    TKSTATUS status = g_current->name ? g_current->name args : g_current->default_status; \
    if (g_current->around_call) g_current->around_call(#name, true);                     \
    return status;                                                                       \
  }
// Strips the parentheses from args, so that (a, b) can follow the name in Record's argument list.
#define LUMO_TOKEN_UNPACK(...) __VA_ARGS__
LUMO_TOKEN_ENTRY_POINTS(SKF_FAKE_THUNK)
#undef SKF_FAKE_THUNK

TokenApi FakeTable() {
  TokenApi table{};
#define SKF_FAKE_BIND(name, params, args) table.name = &Fake_##name;
  LUMO_TOKEN_ENTRY_POINTS(SKF_FAKE_BIND)
#undef SKF_FAKE_BIND
  return table;
}

}  // namespace

FakeToken::FakeToken() {
  g_current = this;
  TokenApi table = FakeTable();
  TokenLibraryInstallForTest(&table);
}

FakeToken::~FakeToken() {
  TokenLibraryInstallForTest(nullptr);
  g_current = nullptr;
}

FakeToken *FakeToken::current() { return g_current; }

void FakeToken::ClearHandlers() {
#define SKF_FAKE_CLEAR(name, params, args) name = nullptr;
  LUMO_TOKEN_ENTRY_POINTS(SKF_FAKE_CLEAR)
#undef SKF_FAKE_CLEAR
  default_status = TK_OK;
  around_call = nullptr;
}

std::vector<std::string> FakeToken::CallNames() const {
  std::vector<std::string> names;
  for (const auto &c : calls) names.push_back(c.name);
  return names;
}

size_t FakeToken::CountOf(const std::string &name) const {
  size_t n = 0;
  for (const auto &c : calls) n += c.name == name;
  return n;
}

void FakeToken::ListDevices(const std::vector<std::string> &names, uint32_t status) {
  // Captures copies, so the handler may outlive the caller's arguments.
  ListDevs = [names, status](char *list, uint32_t *size, uint32_t *count) -> TKSTATUS {
    if (status != TK_OK) return status;
    std::string flat;
    // Each name ends in a NUL and one more closes the list: "A" and "BC" take 6 bytes, no names
    // take 1.
    for (const auto &n : names) flat += n + '\0';
    flat += '\0';
    if (flat.size() > *size) return TK_BUFFER_TOO_SMALL;
    std::memcpy(list, flat.data(), flat.size());
    *size = static_cast<uint32_t>(flat.size());
    *count = static_cast<uint32_t>(names.size());
    return TK_OK;
  };
}

}  // namespace skf::test
