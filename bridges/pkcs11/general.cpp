// Module information, slots, tokens, sessions and login.
#include <cstring>

#include "api.h"
#include "client/secret.h"
#include "state.h"

namespace vexaskf::pkcs11::api {
namespace {

skfclient::Secret PinOf(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  return skfclient::Secret(std::string(reinterpret_cast<const char *>(pin), len));
}

bool HasReadOnlySession(Module &module, const Token &token) {
  return module.sessions().FindIf([&](const Session &s) { return s.token.get() == &token && !s.rw(); }) != nullptr;
}

}  // namespace

CK_RV GetInfo(CK_INFO_PTR info) {
  return InModule([&](Module &) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    PadField(info->manufacturerID, "VexaSKF");
    PadField(info->libraryDescription, "PKCS #11 over SKF");
    info->libraryVersion = {VEXASKF_PKCS11_VERSION_MAJOR, VEXASKF_PKCS11_VERSION_MINOR};
    return CKR_OK;
  });
}

CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return InModule([&](Module &module) -> CK_RV {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // A size query looks at the devices; the call that fills the list gives the
    // same slots, so that the two agree.
    if (list == nullptr) module.RefreshSlots();
    std::vector<CK_SLOT_ID> ids;
    for (const SlotEntry &s : module.slots().List(token_present != CK_FALSE)) ids.push_back(s.id);
    return AnswerList(ids, list, count);
  });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return InModule([&](Module &module) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    auto entry = module.slots().Find(slot);
    if (!entry) return CKR_SLOT_ID_INVALID;
    FillSlotInfo(*entry, info);
    return CKR_OK;
  });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return InModule([&](Module &module) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    std::shared_ptr<Token> token = module.TokenOf(slot, &rv);
    if (!token) return rv;
    CK_ULONG all = 0, rw = 0;
    module.CountSessions(slot, &all, &rw);
    FillTokenInfo(module.lib(), token->slot(), token->app(), all, rw, info);
    return CKR_OK;
  });
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot) {
  return InModule([&](Module &module) -> CK_RV {
    if (slot == nullptr) return CKR_ARGUMENTS_BAD;
    return module.NextSlotEvent((flags & CKF_DONT_BLOCK) != 0, slot);
  });
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return InModule([&](Module &module) -> CK_RV {
    if (!module.slots().Find(slot)) return CKR_SLOT_ID_INVALID;
    std::vector<CK_MECHANISM_TYPE> types;
    for (const Mechanism &mech : module.mechanisms().all()) types.push_back(mech.type);
    return AnswerList(types, list, count);
  });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return InModule([&](Module &module) -> CK_RV {
    if (!module.slots().Find(slot)) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const Mechanism *mech = module.mechanisms().Find(type);
    if (mech == nullptr) return CKR_MECHANISM_INVALID;
    *info = mech->info;
    return CKR_OK;
  });
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session) {
  return InModule([&](Module &module) -> CK_RV {
    if (session == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    CK_RV rv = CKR_OK;
    std::shared_ptr<Token> token = module.TokenOf(slot, &rv);
    if (!token) return rv;
    if ((flags & CKF_RW_SESSION) == 0 && token->login() == LoginState::kSo) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    auto record = std::make_shared<Session>();
    record->token = std::move(token);
    record->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    *session = HandleOfSession(record.get());
    module.sessions().Insert(std::move(record));
    return CKR_OK;
  });
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  return InModule([&](Module &module) -> CK_RV {
    return module.sessions().Remove(reinterpret_cast<const void *>(session)) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return InModule([&](Module &module) -> CK_RV {
    if (!module.slots().Find(slot)) return CKR_SLOT_ID_INVALID;
    module.sessions().RemoveIf([slot](const Session &s) { return s.token->slot().id == slot; });
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    bool rw = call.session->rw();
    info->slotID = call.token().slot().id;
    info->flags = call.session->flags;
    info->ulDeviceError = 0;
    switch (call.token().login()) {
      case LoginState::kUser:
        info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        break;
      case LoginState::kSo:
        info->state = CKS_RW_SO_FUNCTIONS;
        break;
      case LoginState::kNone:
        info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        break;
    }
    return CKR_OK;
  });
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (user != CKU_USER && user != CKU_SO) {
      return user == CKU_CONTEXT_SPECIFIC ? CKR_OPERATION_NOT_INITIALIZED : CKR_USER_TYPE_INVALID;
    }
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    Token &token = call.token();
    LoginState now = token.login();
    LoginState wanted = user == CKU_USER ? LoginState::kUser : LoginState::kSo;
    if (now == wanted) return CKR_USER_ALREADY_LOGGED_IN;
    if (now != LoginState::kNone) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (wanted == LoginState::kSo && HasReadOnlySession(*call.module, token)) return CKR_SESSION_READ_ONLY_EXISTS;
    skfclient::Secret secret = PinOf(pin, pin_len);
    ULONG retry = 0;
    ULONG sar = SKF_CLIENT_CALL(call.lib(), SKF_VerifyPIN, token.app(),
                                wanted == LoginState::kUser ? USER_TYPE : ADMIN_TYPE, secret.c_str(), &retry);
    if (sar != SAR_OK) return call.Outcome(Fn::kLogin, sar);
    token.SetLogin(wanted, wanted == LoginState::kSo ? std::move(secret) : skfclient::Secret{});
    return CKR_OK;
  });
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    Token &token = call.token();
    if (token.login() == LoginState::kNone) return CKR_USER_NOT_LOGGED_IN;
    token.SetLogin(LoginState::kNone);
    ULONG sar = SKF_CLIENT_CALL(call.lib(), SKF_ClearSecureState, token.app());
    return sar == SAR_OK ? CKR_OK : call.Outcome(Fn::kAny, sar);
  });
}

CK_RV InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (!call.session->rw()) return CKR_SESSION_READ_ONLY;
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    skfclient::Secret secret = PinOf(pin, pin_len);
    ULONG sar = SAR_OK, retry = 0;
    bool so = call.token().WithSoPin([&](char *so_pin) {
      sar = SKF_CLIENT_CALL(call.lib(), SKF_UnblockPIN, call.token().app(), so_pin, secret.c_str(), &retry);
    });
    if (!so) return CKR_USER_NOT_LOGGED_IN;
    return sar == SAR_OK ? CKR_OK : call.Outcome(Fn::kInitPin, sar);
  });
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
             CK_ULONG new_len) {
  return InSession(session, [&](const SessionCall &call) -> CK_RV {
    if (!call.session->rw()) return CKR_SESSION_READ_ONLY;
    if (old_pin == nullptr || new_pin == nullptr) return CKR_ARGUMENTS_BAD;
    skfclient::Secret old_secret = PinOf(old_pin, old_len), new_secret = PinOf(new_pin, new_len);
    bool so = call.token().login() == LoginState::kSo;
    ULONG retry = 0;
    ULONG sar = SKF_CLIENT_CALL(call.lib(), SKF_ChangePIN, call.token().app(), so ? ADMIN_TYPE : USER_TYPE,
                                old_secret.c_str(), new_secret.c_str(), &retry);
    if (sar != SAR_OK) return call.Outcome(Fn::kSetPin, sar);
    if (so) call.token().SetLogin(LoginState::kSo, std::move(new_secret));
    return CKR_OK;
  });
}

}  // namespace vexaskf::pkcs11::api
