// The provider's view of the tokens: a key is a pair (signature or
// encryption) of a container in an application on a device, used through
// the SKF library and never read. One ContainerSession per container holds
// its open handles and the PIN it logs in with; every private operation
// runs through it, so handles are reopened in a child after fork() and after
// the device was unplugged and plugged in again, and the user is logged in
// when the token asks for it, once.
#pragma once

#include <skf.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/handles.h"
#include "client/lookup.h"
#include "client/pin_login.h"
#include "client/secret.h"

namespace vexaskf {

struct ProviderContext;

// Where a container lives, as the store found it.
struct ContainerPlace {
  std::string listed;       // the device as SKF_EnumDev lists it
  std::string device_name;  // for URIs: the token name when known, else the listed name
  std::string serial_hex;   // tells devices of one name apart for the PIN refusals
  std::string application;
  std::string container;
};

class ContainerSession {
 public:
  ContainerSession(ProviderContext &provider, ContainerPlace place);
  ContainerSession(const ContainerSession &) = delete;
  ContainerSession &operator=(const ContainerSession &) = delete;
  ~ContainerSession();

  const ContainerPlace &place() const { return place_; }
  // The PIN to log in with from now on.
  void SetPin(skfclient::Secret &&pin);
  bool HasPin();

  // Runs op on the open container. A device that went away (or a child
  // after fork) is reopened and op runs again; a token that asks for the
  // user PIN gets it once and op runs again. On failure raises the error,
  // naming the function what, and returns false.
  bool RunPrivate(const char *what, const std::function<ULONG(HCONTAINER)> &op);

 private:
  ULONG OpenLocked(bool renew_device = false);
  void DropLocked();
  bool LogInLocked();

  ProviderContext &provider_;
  const ContainerPlace place_;
  std::mutex mutex_;
  unsigned generation_ = 0;
  skfclient::ApplicationHandle app_;
  skfclient::ContainerHandle container_;
  skfclient::Secret pin_;
};

// Every session of a provider, one per container, and its PIN refusals.
class TokenAccess {
 public:
  explicit TokenAccess(ProviderContext &provider) : provider_(provider) {}
  std::shared_ptr<ContainerSession> SessionFor(const ContainerPlace &place);

  // The provider's connection to a listed device, made once and never
  // closed: an SKF library gives every caller in a process the same handle
  // for a device, so closing it would cut off the host program's own use
  // of the device. renew forgets a handle that went stale (the device was
  // unplugged) and connects again. Null with the SAR code in *sar.
  DEVHANDLE Device(const std::string &listed, ULONG *sar, bool renew = false);
  // Reads device information through those connections.
  skfclient::DeviceInfoReader InfoReader();
  skfclient::PinLogin &logins() { return logins_; }

  // Counts fork()s: handles opened under another count belong to the parent.
  static unsigned Generation();

 private:
  ProviderContext &provider_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ContainerSession>> sessions_;
  struct Connection {
    unsigned generation = 0;
    DEVHANDLE handle = nullptr;
  };
  std::map<std::string, Connection> devices_;
  skfclient::PinLogin logins_;
};

enum class KeyType { kSm2, kRsa };

// A key: its public half as the token exported it and, for a key the store
// found on a token, the session that uses its private half there.
struct TokenKey {
  ProviderContext *provider = nullptr;
  KeyType type = KeyType::kSm2;
  bool sign_pair = true;
  bool has_private = false;
  bool has_public = false;
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsa{};
  std::shared_ptr<ContainerSession> session;
  std::string uri;

  unsigned Bits() const;
  // The RSA modulus length in bytes.
  size_t ModulusLen() const { return rsa.BitLen / 8; }
};

}  // namespace vexaskf
