// One slot's token while sessions use it: the connection to the device and
// the application, the open containers, the login state that all sessions
// of the application share, and the objects it shows, each registered under
// its handle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/secret.h"
#include "client/shared_connections.h"
#include "common/registry.h"
#include "objects.h"

namespace vexaskf::pkcs11 {

struct SlotEntry {
  CK_SLOT_ID id = 0;
  std::string device;       // as SKF_EnumDev lists it
  std::string application;  // the token's label
  DEVINFO info{};
  bool present = false;
};

enum class LoginState { kNone, kUser, kSo };

class Token : public ContainerSource {
 public:
  // Opens the slot's application on the device's shared connection.
  static std::shared_ptr<Token> Open(std::shared_ptr<const skfclient::SkfLibrary> lib, const SlotEntry &slot,
                                     const Sm2Codes &codes, std::shared_ptr<skfclient::DeviceHandle> dev, ULONG *sar);
  ~Token() override;

  const SlotEntry &slot() const { return slot_; }
  const skfclient::SkfLibrary &lib() const { return *lib_; }
  DEVHANDLE dev() const { return dev_->get(); }
  HAPPLICATION app() const { return app_.get(); }

  LoginState login() const;
  void SetLogin(LoginState login, skfclient::Secret so_pin = {});
  // The administrator PIN while the SO is logged in (C_InitPIN needs it).
  bool WithSoPin(const std::function<void(char *pin)> &use);

  bool removed() const;
  void MarkRemoved();

  HCONTAINER Container(const std::string &name, ULONG *sar) override;
  void ForgetContainer(const std::string &name);

  // Reads the objects again; an object that did not change keeps its handle.
  ULONG Refresh();
  // The objects as last read (private ones only while logged in as the user).
  std::vector<std::pair<CK_OBJECT_HANDLE, std::shared_ptr<Object>>> Visible() const;
  std::shared_ptr<Object> FindObject(CK_OBJECT_HANDLE handle) const;
  CK_OBJECT_HANDLE HandleOf(const Object &like) const;

 private:
  Token(std::shared_ptr<const skfclient::SkfLibrary> lib, const SlotEntry &slot, const Sm2Codes &codes,
        std::shared_ptr<skfclient::DeviceHandle> dev)
      : lib_(std::move(lib)), slot_(slot), codes_(codes), dev_(std::move(dev)), app_(*lib_) {}
  bool Visible(const Object &o) const { return !o.is_private || login_ == LoginState::kUser; }

  const std::shared_ptr<const skfclient::SkfLibrary> lib_;
  const SlotEntry slot_;
  const Sm2Codes codes_;
  std::shared_ptr<skfclient::DeviceHandle> dev_;  // shared by every user of the device
  skfclient::ApplicationHandle app_;

  mutable std::mutex mu_;
  LoginState login_ = LoginState::kNone;
  skfclient::Secret so_pin_;
  bool removed_ = false;
  std::map<std::string, std::shared_ptr<skfclient::ContainerHandle>> containers_;
  std::vector<std::shared_ptr<Object>> objects_;
  skf::Registry<Object> handles_;
};

inline CK_OBJECT_HANDLE HandleOfRecord(const Object *o) { return reinterpret_cast<CK_OBJECT_HANDLE>(o); }

}  // namespace vexaskf::pkcs11
