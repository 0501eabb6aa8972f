#include "state.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vexaskf::pkcs11 {
namespace {

// Never destroyed: a host that exits without C_Finalize must not have the
// module close its SKF handles while the SKF library's own statics are
// being torn down.
std::mutex &g_mu = *new std::mutex;
std::shared_ptr<Module> &g_module = *new std::shared_ptr<Module>;
pid_t g_pid = 0;

// Whether C_Initialize's locking arguments can be met: no callbacks, or
// all of them with permission to use the system's own locks.
CK_RV CheckLocking(const CK_C_INITIALIZE_ARGS &args) {
  int given = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) + (args.LockMutex != nullptr) +
              (args.UnlockMutex != nullptr);
  if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  if (given == 4 && (args.flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  return CKR_OK;
}

}  // namespace

CK_RV Initialize(CK_VOID_PTR raw_args) {
  const char *reserved = nullptr;
  if (raw_args != nullptr) {
    const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(raw_args);
    if (CK_RV rv = CheckLocking(*args); rv != CKR_OK) return rv;
    reserved = static_cast<const char *>(args->pReserved);
  }
  std::lock_guard<std::mutex> guard(g_mu);
  if (g_module) {
    if (g_pid == getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // A child of fork(): the parent's handles and sessions stay the parent's.
    // They are left unreleased here, since closing them would run the SKF
    // library's cleanup on state copied from another process.
    new std::shared_ptr<Module>(std::move(g_module));
  }
  Config config;
  std::string error;
  if (!LoadConfig(reserved, &config, &error)) return CKR_ARGUMENTS_BAD;
  std::string path = config.library.empty() ? skfclient::DefaultLibraryPath() : config.library;
  auto lib = skfclient::SkfLibrary::Load(path, &error);
  if (!lib) return CKR_GENERAL_ERROR;
  auto module = std::make_shared<Module>(std::move(config), std::move(lib));
  module->RefreshSlots();
  module->ForgetSlotEvents();  // what is there at the start is no event
  g_module = std::move(module);
  g_pid = getpid();
  return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Module> module;
  {
    std::lock_guard<std::mutex> guard(g_mu);
    if (!g_module || g_pid != getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    module = std::move(g_module);
  }
  module->Finalizing();
  module->sessions().Clear();
  return CKR_OK;
}

std::shared_ptr<Module> Current() {
  std::lock_guard<std::mutex> guard(g_mu);
  if (!g_module || g_pid != getpid()) return nullptr;
  return g_module;
}

void Module::RefreshSlots() {
  std::vector<CK_SLOT_ID> changed = slots_.Refresh(*lib_, connections_);
  std::lock_guard<std::mutex> guard(mu_);
  for (CK_SLOT_ID id : changed) {
    if (std::find(events_.begin(), events_.end(), id) == events_.end()) events_.push_back(id);
  }
}

CK_RV Module::NextSlotEvent(bool dont_block, CK_SLOT_ID *slot) {
  bool looked = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (finalizing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
      if (!events_.empty()) {
        *slot = events_.front();
        events_.pop_front();
        return CKR_OK;
      }
    }
    // What changed since the last look comes first; then, unless asked not
    // to, the next device event.
    if (!looked) {
      RefreshSlots();
      looked = true;
      continue;
    }
    if (dont_block) return CKR_NO_EVENT;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (finalizing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
      ++waiting_;
    }
    char name[64];
    ULONG len = sizeof name, event = 0;
    const ULONG waited = SKF_CLIENT_CALL(*lib_, SKF_WaitForDevEvent, name, &len, &event);
    {
      std::lock_guard<std::mutex> guard(mu_);
      --waiting_;
      waiters_left_.notify_all();
      if (finalizing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (waited != SAR_OK) {
      // A library without events: look again in a while.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    RefreshSlots();
  }
}

void Module::ForgetSlotEvents() {
  std::lock_guard<std::mutex> guard(mu_);
  events_.clear();
}

void Module::Finalizing() {
  std::unique_lock<std::mutex> guard(mu_);
  finalizing_ = true;
  // A cancel ends only the waits already inside the SKF library: a caller
  // that is just entering one would miss it, so cancel again until every
  // waiter has left (for a few seconds at most, for a library whose cancel
  // does nothing).
  for (int round = 0; waiting_ > 0 && round < 250; ++round) {
    guard.unlock();
    SKF_CLIENT_CALL(*lib_, SKF_CancelWaitForDevEvent);
    guard.lock();
    waiters_left_.wait_for(guard, std::chrono::milliseconds(20), [&] { return waiting_ == 0; });
  }
}

std::shared_ptr<Token> Module::TokenOf(CK_SLOT_ID slot, CK_RV *rv) {
  std::optional<SlotEntry> entry = slots_.Find(slot);
  if (!entry) {
    *rv = CKR_SLOT_ID_INVALID;
    return nullptr;
  }
  if (!entry->present) {
    *rv = CKR_TOKEN_NOT_PRESENT;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(mu_);
  std::shared_ptr<Token> token = tokens_[slot].lock();
  if (token && !token->removed()) return token;
  ULONG sar = SAR_OK;
  std::shared_ptr<skfclient::DeviceHandle> dev = connections_.Connect(entry->device, &sar);
  token = dev ? Token::Open(lib_, *entry, config_.sm2, std::move(dev), &sar) : nullptr;
  if (!token) {
    if (sar == SAR_DEVICE_REMOVED || sar == SAR_INVALIDHANDLEERR) connections_.Forget(entry->device);
    *rv = sar == SAR_DEVICE_REMOVED ? CKR_DEVICE_REMOVED : CKR_TOKEN_NOT_PRESENT;
    return nullptr;
  }
  tokens_[slot] = token;
  *rv = CKR_OK;
  return token;
}

void Module::CountSessions(CK_SLOT_ID slot, CK_ULONG *all, CK_ULONG *rw) {
  *all = 0;
  *rw = 0;
  sessions_.FindIf([&](const Session &s) {
    if (s.token->slot().id == slot) {
      ++*all;
      if (s.rw()) ++*rw;
    }
    return false;
  });
}

void Module::DropToken(const std::shared_ptr<Token> &token) {
  token->MarkRemoved();
  connections_.Forget(token->slot().device);
  sessions_.RemoveIf([&](const Session &s) { return s.token == token; });
  std::lock_guard<std::mutex> guard(mu_);
  auto it = tokens_.find(token->slot().id);
  if (it != tokens_.end() && it->second.lock() == token) tokens_.erase(it);
}

CK_RV SessionCall::Outcome(Fn fn, ULONG sar) const {
  CK_RV rv = CkrOf(fn, sar);
  if (rv == CKR_DEVICE_REMOVED) module->DropToken(session->token);
  if (sar == SAR_USER_NOT_LOGGED_IN) session->token->SetLogin(LoginState::kNone);
  return rv;
}

SessionCall FindSession(CK_SESSION_HANDLE handle) {
  SessionCall call;
  call.module = Current();
  if (!call.module) {
    call.rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    return call;
  }
  call.session = call.module->sessions().Find(reinterpret_cast<const void *>(handle));
  if (!call.session) {
    call.rv = CKR_SESSION_HANDLE_INVALID;
    return call;
  }
  call.lock = std::unique_lock<std::mutex>(call.session->mu);
  if (call.session->token->removed()) call.rv = CKR_DEVICE_REMOVED;
  return call;
}

}  // namespace vexaskf::pkcs11
