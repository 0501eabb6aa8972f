#include "token.h"

#include <pthread.h>

#include <atomic>

#include "client/sar.h"
#include "provider.h"

namespace vexaskf {
namespace {

std::atomic<unsigned> g_generation{0};

void CountFork() { g_generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int g_fork_counter = pthread_atfork(nullptr, nullptr, &CountFork);

// Answers after which the handles are stale: the device was pulled out (and
// perhaps put back), or the library no longer knows the handle.
bool HandlesStale(ULONG sar) { return sar == SAR_DEVICE_REMOVED || sar == SAR_INVALIDHANDLEERR; }

constexpr ULONG kUserState = 1;

}  // namespace

unsigned TokenAccess::Generation() { return g_generation.load(std::memory_order_relaxed); }

ContainerSession::ContainerSession(ProviderContext &provider, ContainerPlace place)
    : provider_(provider), place_(std::move(place)), generation_(TokenAccess::Generation()),
      app_(*provider.lib), container_(*provider.lib) {}

ContainerSession::~ContainerSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation_ != TokenAccess::Generation()) {
    // The parent's handles: the parent closes them, not this child.
    container_.release();
    app_.release();
  }
}

void ContainerSession::SetPin(skfclient::Secret &&pin) {
  std::lock_guard<std::mutex> lock(mutex_);
  pin_ = std::move(pin);
}

bool ContainerSession::HasPin() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pin_.empty();
}

void ContainerSession::DropLocked() {
  if (generation_ != TokenAccess::Generation()) {
    container_.release();
    app_.release();
    generation_ = TokenAccess::Generation();
    return;
  }
  container_.Reset();
  app_.Reset();
}

ULONG ContainerSession::OpenLocked(bool renew_device) {
  if (generation_ != TokenAccess::Generation()) DropLocked();
  if (container_) return SAR_OK;
  DropLocked();
  const skfclient::SkfLibrary &lib = *provider_.lib;
  ULONG rv = SAR_OK;
  DEVHANDLE dev = provider_.access->Device(place_.listed, &rv, renew_device);
  if (dev == nullptr) return rv;
  rv = SKF_CLIENT_CALL(lib, SKF_OpenApplication, dev, const_cast<char *>(place_.application.c_str()), app_.out());
  if (rv != SAR_OK) return rv;
  return SKF_CLIENT_CALL(lib, SKF_OpenContainer, app_.get(), const_cast<char *>(place_.container.c_str()),
                         container_.out());
}

bool ContainerSession::LogInLocked() {
  if (pin_.empty()) {
    RaiseError(&provider_, kReasonNoPin,
               "application %s on %s needs the user PIN: give it with ?pin-value= or ?pin-source= in the URI, "
               "vexaskf-pin in openssl.cnf, or the passphrase (-passin) when the key is loaded",
               place_.application.c_str(), place_.device_name.c_str());
    return false;
  }
  const std::string where = place_.listed + "/" + place_.serial_hex + "/" + place_.application;
  skfclient::LoginResult result = provider_.access->logins().LogIn(*provider_.lib, app_.get(), where, pin_);
  if (result.ok()) return true;
  const std::string text = result.Describe();
  switch (result.kind) {
    case skfclient::LoginResult::Kind::kIncorrect:
    case skfclient::LoginResult::Kind::kRefusedBefore:
      RaiseError(&provider_, kReasonPinIncorrect, "application %s on %s: %s", place_.application.c_str(),
                 place_.device_name.c_str(), text.c_str());
      break;
    case skfclient::LoginResult::Kind::kLocked:
      RaiseError(&provider_, kReasonPinLocked, "application %s on %s: %s", place_.application.c_str(),
                 place_.device_name.c_str(), text.c_str());
      break;
    default:
      RaiseSarError(&provider_, "SKF_VerifyPIN", result.sar, "application " + place_.application);
      break;
  }
  return false;
}

bool ContainerSession::RunPrivate(const char *what, const std::function<ULONG(HCONTAINER)> &op) {
  std::lock_guard<std::mutex> lock(mutex_);
  ULONG rv = OpenLocked();
  if (rv == SAR_OK) {
    rv = op(container_.get());
    if (HandlesStale(rv)) {
      DropLocked();
      rv = OpenLocked(true);
      if (rv == SAR_OK) rv = op(container_.get());
    }
  }
  if (rv == SAR_USER_NOT_LOGGED_IN) {
    ULONG state = 0;
    if (SKF_CLIENT_CALL(*provider_.lib, SKF_GetSecureState, app_.get(), &state) == SAR_OK && state == kUserState) {
      // Logged in meanwhile (by another process): nothing to send.
    } else if (!LogInLocked()) {
      return false;
    }
    rv = op(container_.get());
  }
  if (rv == SAR_OK) return true;
  RaiseSarError(&provider_, what, rv, "container " + place_.container + " of application " + place_.application +
                                          " on " + place_.device_name);
  return false;
}

DEVHANDLE TokenAccess::Device(const std::string &listed, ULONG *sar, bool renew) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection &connection = devices_[listed];
  if (renew || connection.generation != Generation()) connection.handle = nullptr;  // not ours to close
  if (connection.handle == nullptr) {
    *sar = SKF_CLIENT_CALL(*provider_.lib, SKF_ConnectDev, const_cast<char *>(listed.c_str()), &connection.handle);
    if (*sar != SAR_OK) connection.handle = nullptr;
    connection.generation = Generation();
  }
  if (connection.handle != nullptr) *sar = SAR_OK;
  return connection.handle;
}

skfclient::DeviceInfoReader TokenAccess::InfoReader() {
  return [this](const std::string &listed, DEVINFO *info) {
    ULONG sar = SAR_OK;
    DEVHANDLE dev = Device(listed, &sar);
    return dev != nullptr && SKF_CLIENT_CALL(*provider_.lib, SKF_GetDevInfo, dev, info) == SAR_OK;
  };
}

std::shared_ptr<ContainerSession> TokenAccess::SessionFor(const ContainerPlace &place) {
  const std::string key = place.listed + '\0' + place.serial_hex + '\0' + place.application + '\0' + place.container;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<ContainerSession> session = sessions_[key].lock();
  if (!session) {
    session = std::make_shared<ContainerSession>(provider_, place);
    sessions_[key] = session;
  }
  return session;
}

unsigned TokenKey::Bits() const { return type == KeyType::kSm2 ? 256u : rsa.BitLen; }

}  // namespace vexaskf
