// The DLL as a Windows client sees it: every built export by its name and by
// its ordinal, the version blocks of the shipped files, and exports that work whatever alignment
// the caller's stack has (clients built by other compilers keep only 4).
#include <windows.h>

#include <gtest/gtest.h>
#include <skf.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// One row of exports.list: the ordinal, the exported name, and whether the DLL is expected to have
// it.
struct ListedExport {
  int ordinal;
  std::string name;
  bool built;
};

// Each row is split at white space into ordinal, name and file, and a file of "-" marks an export
// that is not built. Empty lines and lines starting with # are skipped. If the list cannot be
// opened the result is empty, which the row count in the test below catches.
std::vector<ListedExport> ListedExports() {
  std::vector<ListedExport> rows;
  std::ifstream in(std::string(SKF_SOURCE_DIR) + "/src/exports/exports.list");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ListedExport row{};
    std::string file;
    fields >> row.ordinal >> row.name >> file;
    row.built = file != "-";
    rows.push_back(row);
  }
  return rows;
}

HMODULE Dll() { return static_cast<HMODULE>(Module()); }

TEST(DllExports, EveryBuiltExportResolvesByNameAndByItsOrdinal) {
  ASSERT_NE(Dll(), nullptr);
  const std::vector<ListedExport> rows = ListedExports();
  // The count is fixed, so adding or removing a row in exports.list means changing this number
  // too.
  ASSERT_EQ(rows.size(), 90u);
  for (const ListedExport &row : rows) {
    FARPROC by_name = GetProcAddress(Dll(), row.name.c_str());
    // MAKEINTRESOURCEA puts the ordinal in the low word of the pointer with a zero high word,
    // which GetProcAddress takes as an ordinal and not as a name.
    FARPROC by_ordinal = GetProcAddress(Dll(), MAKEINTRESOURCEA(row.ordinal));
    if (row.built) {
      EXPECT_NE(by_name, nullptr) << row.name;
      EXPECT_EQ(by_name, by_ordinal) << row.name << " @" << row.ordinal;
    } else {
      EXPECT_EQ(by_name, nullptr) << row.name << " is exported but listed as not built";
      EXPECT_EQ(by_ordinal, nullptr) << "@" << row.ordinal;
    }
  }
  // No decorated __stdcall names ("SKF_EnumDev@12") leave the DLL.
  EXPECT_EQ(GetProcAddress(Dll(), "SKF_EnumDev@12"), nullptr);
  // The 12 is the size of three 4-byte stack arguments; this form also has the leading underscore.
  EXPECT_EQ(GetProcAddress(Dll(), "_SKF_EnumDev@12"), nullptr);
}

TEST(DllExports, TwoNamesOfOneFunctionAreOneAddress) {
  ASSERT_NE(Dll(), nullptr);
  EXPECT_EQ(GetProcAddress(Dll(), "SKF_DecryptFinal"), GetProcAddress(Dll(), "SKF_EncryptFinal"));
  EXPECT_EQ(GetProcAddress(Dll(), "SKF_ECCDecryptExVexa"), GetProcAddress(Dll(), "SKF_ECCDecrypt"));
}

// A value of the version block's English (United States, Unicode) strings.
std::string VersionString(const std::vector<char> &block, const char *key) {
  char *value = nullptr;
  UINT len = 0;
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
  if (!VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void **>(&value), &len) || len == 0) return {};
  return std::string(value);
}

// Every shipped DLL and program: version 3.0.0.0, its own file name, and the
// company and copyright lines that Windows shows in the file's properties.
TEST(DllExports, EveryShippedFileHasTheVersionBlock) {
  for (const std::string &file : {std::string(SKF_MODULE_FILE), std::string(SKF_TOKEN_FILE),
                                 std::string("skftool.exe"), std::string("lumotoken.exe")}) {
    SCOPED_TRACE(file);
    const std::string path = std::string(SKF_BIN_DIR) + "/" + file;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO *info = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&info), &len));
    EXPECT_EQ(info->dwFileVersionMS, 0x00030000u);
    EXPECT_EQ(info->dwFileVersionLS, 0u);
    EXPECT_EQ(info->dwProductVersionMS, 0x00030000u);
    EXPECT_EQ(info->dwProductVersionLS, 0u);
    EXPECT_EQ(VersionString(block, "OriginalFilename"), file);
    EXPECT_EQ(VersionString(block, "FileVersion"), "3.0.0.0");
    EXPECT_EQ(VersionString(block, "CompanyName"), "VexaSKF project");
    EXPECT_EQ(VersionString(block, "LegalCopyright"), "Copyright (C) VexaSKF project");
    EXPECT_NE(VersionString(block, "FileDescription"), "");
  }
}

// Calls a __stdcall function of five 32-bit arguments with the stack at the
// call `skew` bytes below a 16-byte boundary (0: the alignment GCC keeps).
extern "C" uint32_t CallWithSkewedStack(const void *fn, uint32_t skew, const uint32_t *args);
// After the stack is rounded down to 16, the 12 bytes and the five 4-byte arguments take 32, a
// multiple of 16, so only skew remains: with skew 4 the stack at the call is 4 below a boundary.
// Arguments are pushed last first. The __stdcall callee pops them itself, and restoring %esp from
// %ebp drops the rest of the frame, wherever %esp then stands. The result passes through in %eax.
asm(R"(
  .text
  .globl _CallWithSkewedStack
_CallWithSkewedStack:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  andl $-16, %esp
  subl $12, %esp
  subl 12(%ebp), %esp
  movl 16(%ebp), %esi
  pushl 16(%esi)
  pushl 12(%esi)
  pushl 8(%esi)
  pushl 4(%esi)
  pushl (%esi)
  call *8(%ebp)
  leal -4(%ebp), %esp
  popl %esi
  popl %ebp
  ret
)");

// The spy DLL: the module's names and ordinals, each forwarding to the
// module that SKF_SPY_LIBRARY names, by name and by ordinal alike.
class SpyDll : public SoftTokenTest {};

TEST_F(SpyDll, ExportsTheModulesNamesAndOrdinalsAndForwardsByBoth) {
  ASSERT_NE(Dll(), nullptr);
  setenv("SKF_SPY_LIBRARY", (std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE).c_str(), 1);
  setenv("SKF_SPY_OUTPUT", (TokenHome() + "/spy.log").c_str(), 1);
  HMODULE spy = LoadLibraryA((std::string(SKF_LIB_DIR) + "/" + SKF_SPY_FILE).c_str());
  ASSERT_NE(spy, nullptr);
  int get_dev_state = 0;
  for (const ListedExport &row : ListedExports()) {
    FARPROC by_name = GetProcAddress(spy, row.name.c_str());
    EXPECT_NE(by_name, nullptr) << row.name;
    EXPECT_EQ(by_name, GetProcAddress(spy, MAKEINTRESOURCEA(row.ordinal))) << row.name << " @" << row.ordinal;
    if (row.name == "SKF_GetDevState") get_dev_state = row.ordinal;
  }
  EXPECT_EQ(GetProcAddress(spy, "SKF_EnumDev@12"), nullptr);

  InitToken("USBKEY  QRVL63");
  auto enum_dev = reinterpret_cast<decltype(&SKF_EnumDev)>(reinterpret_cast<void *>(GetProcAddress(spy, "SKF_EnumDev")));
  char direct[256] = {}, spied[256] = {};
  ULONG direct_len = sizeof direct, spied_len = sizeof spied;
  ASSERT_EQ(SKF(SKF_EnumDev)(TRUE, direct, &direct_len), SAR_OK);
  ASSERT_EQ(enum_dev(TRUE, spied, &spied_len), SAR_OK);
  EXPECT_EQ(std::string(spied, spied_len), std::string(direct, direct_len));
  EXPECT_NE(std::string(spied, spied_len).find("831"), std::string::npos);

  auto dev_state = reinterpret_cast<decltype(&SKF_GetDevState)>(
      reinterpret_cast<void *>(GetProcAddress(spy, MAKEINTRESOURCEA(get_dev_state))));
  ULONG state = 9;
  ASSERT_EQ(dev_state(const_cast<char *>("831"), &state), SAR_OK);
  EXPECT_EQ(state, ULONG(DEV_PRESENT_STATE));
  std::ifstream log(TokenHome() + "/spy.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("SKF_GetDevState\n"), std::string::npos) << text.str();
}

class SkewedStack : public SoftTokenTest {};

TEST_F(SkewedStack, Sm4OnTheHostGivesTheSameResultAtEveryStackAlignment) {
  InitToken("USBKEY  QRVL06");
  DEVHANDLE dev = Connect("774");
  ASSERT_NE(dev, nullptr);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(0x11 * i);
  std::vector<uint8_t> plain(4096);
  // The byte pattern starts 3, 10, 17 and repeats after 256 bytes, so neighbouring blocks differ.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 3);
  std::vector<std::vector<uint8_t>> results;
  // These are the four positions a 4-byte-aligned stack can have within 16 bytes.
  for (uint32_t skew : {0u, 4u, 8u, 12u}) {
    HANDLE h = nullptr;
    // Each pass gets a new key handle, so no cipher state carries over and the results can be
    // compared.
    ASSERT_EQ(SKF(SKF_SetSymmKey)(dev, key, SGD_SM4_ECB, &h), SAR_OK);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF(SKF_EncryptInit)(h, param), SAR_OK);
    std::vector<uint8_t> cipher(plain.size());
    ULONG len = ULONG(cipher.size());
    // The order is that of SKF_Encrypt's parameters: handle, input, input length, output, output
    // length. Pointers fit in uint32_t because the test calls 32-bit code.
    const uint32_t args[5] = {uint32_t(reinterpret_cast<uintptr_t>(h)), uint32_t(reinterpret_cast<uintptr_t>(plain.data())),
                              uint32_t(plain.size()), uint32_t(reinterpret_cast<uintptr_t>(cipher.data())),
                              uint32_t(reinterpret_cast<uintptr_t>(&len))};
    // Calls the address the DLL exports, so the entry point itself meets the skewed stack.
    const void *encrypt = reinterpret_cast<const void *>(GetProcAddress(Dll(), "SKF_Encrypt"));
    ASSERT_EQ(CallWithSkewedStack(encrypt, skew, args), uint32_t(SAR_OK)) << "skew " << skew;
    EXPECT_EQ(len, plain.size());
    results.push_back(cipher);
    EXPECT_EQ(SKF(SKF_CloseHandle)(h), SAR_OK);
  }
  // results[0] comes from skew 0 and is the reference. Index i stands for skew 4 * i, so the third
  // result is that of skew 8.
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << "skew " << 4 * i;
}

}  // namespace
}  // namespace skf::itest
