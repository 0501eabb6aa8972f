/*
 * Keeps one application open for the sessions of a slot, with its containers, login state and
 * objects. Open must succeed before anything else; Refresh then reads the objects, and Visible,
 * FindObject and HandleOf answer from that last reading. The mutable state is guarded by mu_,
 * which is not recursive, so code holding it must not call a method that locks it again.
 */
#include "token.h"

#include <algorithm>

namespace vexaskf::pkcs11 {

std::shared_ptr<Token> Token::Open(std::shared_ptr<const skfclient::SkfLibrary> lib, const SlotEntry &slot,
                                   const Sm2Codes &codes, std::shared_ptr<skfclient::DeviceHandle> dev, ULONG *sar) {
  // The constructor is private, which rules out make_shared. If the application does not open,
  // dropping this pointer runs the destructor and lets go of the device.
  std::shared_ptr<Token> token(new Token(std::move(lib), slot, codes, std::move(dev)));
  *sar = SKF_CLIENT_CALL(*token->lib_, SKF_OpenApplication, token->dev(), const_cast<LPSTR>(slot.application.c_str()),
                         token->app_.out());
  if (*sar != SAR_OK) return nullptr;
  return token;
}

Token::~Token() {
  // Containers close before their application, the application before the
  // device (whose connection goes when its last user lets go).
  objects_.clear();
  containers_.clear();
  app_.Reset();
}

LoginState Token::login() const {
  std::lock_guard<std::mutex> guard(mu_);
  return login_;
}

// A call without a PIN replaces the kept one with an empty Secret, so leaving the SO state also
// drops the PIN.
void Token::SetLogin(LoginState login, skfclient::Secret so_pin) {
  std::lock_guard<std::mutex> guard(mu_);
  login_ = login;
  so_pin_ = std::move(so_pin);
}

// The callback runs with mu_ held, so the PIN cannot be replaced under it. It must not call login,
// SetLogin or another locking method, or it would deadlock.
bool Token::WithSoPin(const std::function<void(char *pin)> &use) {
  std::lock_guard<std::mutex> guard(mu_);
  if (login_ != LoginState::kSo) return false;
  use(so_pin_.c_str());
  return true;
}

bool Token::removed() const {
  std::lock_guard<std::mutex> guard(mu_);
  return removed_;
}

void Token::MarkRemoved() {
  std::lock_guard<std::mutex> guard(mu_);
  removed_ = true;
  login_ = LoginState::kNone;
  so_pin_ = {};
}

// The cache owns the handle. The caller must not close it, and may use it only until
// ForgetContainer or the destructor drops it.
HCONTAINER Token::Container(const std::string &name, ULONG *sar) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = containers_.find(name);
  if (it != containers_.end()) return it->second->get();
  auto handle = std::make_shared<skfclient::ContainerHandle>(*lib_);
  *sar = SKF_CLIENT_CALL(*lib_, SKF_OpenContainer, app_.get(), const_cast<LPSTR>(name.c_str()), handle->out());
  if (*sar != SAR_OK) return nullptr;
  containers_[name] = handle;
  return handle->get();
}

void Token::ForgetContainer(const std::string &name) {
  // Declared before the guard so that it is destroyed after it: if this was the last reference,
  // the container closes with mu_ already released.
  std::shared_ptr<skfclient::ContainerHandle> gone;
  std::lock_guard<std::mutex> guard(mu_);
  auto it = containers_.find(name);
  if (it == containers_.end()) return;
  gone = std::move(it->second);
  containers_.erase(it);
}

ULONG Token::Refresh() {
  // Read without mu_, because the reading calls back into Container, which locks it. A failed
  // reading leaves the old objects and handles in place.
  ReadResult read =
      ReadApplicationObjects(*lib_, app_.get(), slot_.application, *this, login() == LoginState::kUser, codes_);
  if (read.sar != SAR_OK) return read.sar;
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<std::shared_ptr<Object>> next;
  for (Object &o : read.objects) {
    // A handle is the address of its Object, so reusing the old record is what keeps the handle. A
    // certificate replaced in the same pair has other attributes and gets a new one.
    auto same = std::find_if(objects_.begin(), objects_.end(), [&](const std::shared_ptr<Object> &old) {
      return old->SameOrigin(o) && old->attributes == o.attributes;
    });
    if (same != objects_.end()) {
      next.push_back(*same);
    } else {
      auto record = std::make_shared<Object>(std::move(o));
      handles_.Insert(record);
      next.push_back(std::move(record));
    }
  }
  for (const std::shared_ptr<Object> &old : objects_) {
    if (std::find(next.begin(), next.end(), old) == next.end()) handles_.Remove(old.get());
  }
  objects_ = std::move(next);
  return SAR_OK;
}

std::vector<std::pair<CK_OBJECT_HANDLE, std::shared_ptr<Object>>> Token::Visible() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<std::pair<CK_OBJECT_HANDLE, std::shared_ptr<Object>>> out;
  for (const std::shared_ptr<Object> &o : objects_) {
    if (Visible(*o)) out.emplace_back(HandleOfRecord(o.get()), o);
  }
  return out;
}

// The handle of a private object stays registered after logout, so visibility is checked here
// again.
std::shared_ptr<Object> Token::FindObject(CK_OBJECT_HANDLE handle) const {
  std::shared_ptr<Object> o = handles_.Find(reinterpret_cast<const void *>(handle));
  std::lock_guard<std::mutex> guard(mu_);
  return o && Visible(*o) ? o : nullptr;
}

// Compares the origin only, not attributes or visibility, so an object just written is found once
// Refresh has read it.
CK_OBJECT_HANDLE Token::HandleOf(const Object &like) const {
  std::lock_guard<std::mutex> guard(mu_);
  for (const std::shared_ptr<Object> &o : objects_) {
    if (o->SameOrigin(like)) return HandleOfRecord(o.get());
  }
  return CK_INVALID_HANDLE;
}

}  // namespace vexaskf::pkcs11
