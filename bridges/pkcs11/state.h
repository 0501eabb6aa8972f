// The module's state in this process, from C_Initialize to C_Finalize: the
// SKF library, the settings, the slots, the tokens that sessions use and the
// sessions themselves, registered under their handles. After fork() the
// child sees no state until it calls C_Initialize itself (checked by pid).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>

#include "ckr.h"
#include "common/openssl_ptr.h"
#include "mechanisms.h"
#include "slots.h"

namespace vexaskf::pkcs11 {

// A sign, verify, decrypt or digest operation in progress.
struct Operation {
  const Mechanism *mechanism = nullptr;
  std::shared_ptr<Object> key;
  skf::MdCtxPtr md;  // the host's hash of the data, when the mechanism hashes
  Bytes data;        // the data of a mechanism that does not hash
  Bytes result;      // a decryption kept for a caller whose buffer was short
  bool updated = false;
};

struct Session {
  std::shared_ptr<Token> token;
  CK_FLAGS flags = 0;
  std::mutex mu;  // held for each call on the session
  std::optional<Operation> sign, verify, decrypt, digest;
  std::optional<std::vector<CK_OBJECT_HANDLE>> found;  // a search in progress
  size_t found_next = 0;

  bool rw() const { return (flags & CKF_RW_SESSION) != 0; }
};

class Module {
 public:
  Module(Config config, std::shared_ptr<const skfclient::SkfLibrary> lib)
      : config_(std::move(config)), lib_(std::move(lib)), mechanisms_(config_.sm2), connections_(*lib_) {}

  const Config &config() const { return config_; }
  const skfclient::SkfLibrary &lib() const { return *lib_; }
  const MechanismTable &mechanisms() const { return mechanisms_; }
  SlotTable &slots() { return slots_; }
  skf::Registry<Session> &sessions() { return sessions_; }

  // Looks at the devices again; slots that changed become events.
  void RefreshSlots();
  // The next slot event; blocks (until one comes or the module finalises)
  // unless dont_block.
  CK_RV NextSlotEvent(bool dont_block, CK_SLOT_ID *slot);
  void Finalizing();
  // Forgets the events seen so far.
  void ForgetSlotEvents();

  // The token of a present slot, shared by all its sessions.
  std::shared_ptr<Token> TokenOf(CK_SLOT_ID slot, CK_RV *rv);
  // Counts the sessions of a slot.
  void CountSessions(CK_SLOT_ID slot, CK_ULONG *all, CK_ULONG *rw);
  // A token reported gone: its sessions end.
  void DropToken(const std::shared_ptr<Token> &token);
  // The last session of a token ended: its login ends too.
  void SessionClosed(const std::shared_ptr<Token> &token);

 private:
  const Config config_;
  const std::shared_ptr<const skfclient::SkfLibrary> lib_;
  const MechanismTable mechanisms_;
  SlotTable slots_;
  skfclient::SharedConnections connections_;
  skf::Registry<Session> sessions_;

  std::mutex mu_;
  std::map<CK_SLOT_ID, std::weak_ptr<Token>> tokens_;
  std::deque<CK_SLOT_ID> events_;
  bool finalizing_ = false;
  int waiting_ = 0;  // callers inside SKF_WaitForDevEvent
  std::condition_variable waiters_left_;
};

CK_RV Initialize(CK_VOID_PTR args);
CK_RV Finalize(CK_VOID_PTR reserved);
// The module of this process, or null (not initialised, or a child of
// fork() that has not initialised yet).
std::shared_ptr<Module> Current();

// Session lookup for the C_* functions: the module, the session (locked for
// the call) and its token, or the CK_RV that ends the call.
struct SessionCall {
  std::shared_ptr<Module> module;
  std::shared_ptr<Session> session;
  std::unique_lock<std::mutex> lock;
  CK_RV rv = CKR_OK;
  Token &token() const { return *session->token; }
  const skfclient::SkfLibrary &lib() const { return module->lib(); }
  // The CK_RV of an SKF result; a removed device ends the token's sessions.
  CK_RV Outcome(Fn fn, ULONG sar) const;
};
SessionCall FindSession(CK_SESSION_HANDLE handle);

// Runs body(module) when the module is initialised in this process.
template <typename F>
CK_RV InModule(F &&body) {
  std::shared_ptr<Module> module = Current();
  if (!module) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return body(*module);
}

// Runs body(call) on a session that is valid, holding its lock.
template <typename F>
CK_RV InSession(CK_SESSION_HANDLE handle, F &&body) {
  SessionCall call = FindSession(handle);
  if (call.rv != CKR_OK) return call.rv;
  return body(static_cast<const SessionCall &>(call));
}

inline CK_SESSION_HANDLE HandleOfSession(const Session *s) { return reinterpret_cast<CK_SESSION_HANDLE>(s); }

}  // namespace vexaskf::pkcs11
