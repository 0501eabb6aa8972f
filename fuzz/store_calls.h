// The file, container and certificate exports as fuzz steps over an open
// application, shared by the harnesses that drive them (token_answers over
// scripted token answers, store_records over an in-memory token store).
// Names come from short lists most of the time, so that later calls meet
// what earlier calls made; every caller buffer has exactly the size the
// caller states.
#pragma once

#include <skf.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace skf::fuzz {

inline const std::vector<std::string> kFileNames = {"file", "f2", "data"};
inline const std::vector<std::string> kContainerNames = {"con", "c2", "keys"};

struct StoreCalls {
  FuzzInput &in;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;

  template <typename Call>
  void SizeQueryThenFetch(Call call) {
    fuzz::SizeQueryThenFetch(in, call);
  }
  ULONG Flag() { return in.U8() & 1; }

  void EnumFiles() {
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_EnumFiles(app, reinterpret_cast<LPSTR>(buf), len); });
  }
  void GetFileInfo() {
    CallerText name(in.Text(kFileNames));
    auto info = std::make_unique<FILEATTRIBUTE>();
    SKF_GetFileInfo(app, name.get(), info.get());
  }
  void ReadFile() {
    CallerText name(in.Text(kFileNames));
    ULONG offset = in.Size();
    CallerBuffer out(in.Size() % kMaxCallerBuffer);
    ULONG len = out.size();
    if (SKF_ReadFile(app, name.get(), offset, out.size(), out.data(), &len) == SAR_OK) {
      SKF_FUZZ_CHECK(len <= out.size());
    }
  }
  void WriteFile() {
    CallerText name(in.Text(kFileNames));
    ULONG offset = in.Size();
    std::vector<uint8_t> data = in.Bytes(in.Size());
    SKF_WriteFile(app, name.get(), offset, data.data(), static_cast<ULONG>(data.size()));
  }
  void CreateFile() {
    CallerText name(in.Text(kFileNames));
    ULONG size = in.Size(), read_rights = in.U32(), write_rights = in.U32();
    SKF_CreateFile(app, name.get(), size, read_rights, write_rights);
  }
  void DeleteFile() {
    CallerText name(in.Text(kFileNames));
    SKF_DeleteFile(app, name.get());
  }
  void EnumContainer() {
    SizeQueryThenFetch(
        [&](BYTE *buf, ULONG *len) { return SKF_EnumContainer(app, reinterpret_cast<LPSTR>(buf), len); });
  }
  void OpenContainer() {
    CallerText name(in.Text(kContainerNames));
    SKF_OpenContainer(app, name.get(), &con);
  }
  void CreateContainer() {
    CallerText name(in.Text(kContainerNames));
    SKF_CreateContainer(app, name.get(), &con);
  }
  void DeleteContainer() {
    CallerText name(in.Text(kContainerNames));
    SKF_DeleteContainer(app, name.get());
  }
  void CloseContainer() { SKF_CloseContainer(con); }
  void GetContainerType() {
    ULONG type = 0;
    SKF_GetContainerType(con, &type);
  }
  void ImportCertificate() {
    std::vector<uint8_t> cert = in.Bytes(in.Size());
    SKF_ImportCertificate(con, Flag(), cert.data(), static_cast<ULONG>(cert.size()));
  }
  void ExportCertificate() {
    BOOL sign = Flag();
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_ExportCertificate(con, sign, buf, len); });
  }
  void ExportPublicKey() {
    BOOL sign = Flag();
    SizeQueryThenFetch([&](BYTE *buf, ULONG *len) { return SKF_ExportPublicKey(con, sign, buf, len); });
  }
  void DeleteKeyPairOrCert() { SKF_DeleteKeyPairOrCert(con, Flag(), Flag()); }
};

}  // namespace skf::fuzz
