// The module as an application sees it: what it exports, where it finds the
// token library, and that its internal calls stay inside it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <skf.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "integration/skf_fixture.h"

namespace skf::itest {
namespace {

// Compares the module's real export table with the export list, the public header and the sources,
// and then tests how the module binds and loads. ExportedNames has one implementation for Windows
// and one for other platforms; ListedNames, ListedFiles and DeclaredNames get their side by
// reading text under SKF_SOURCE_DIR. The set comparisons depend on those text formats, so the
// list's columns and the "ULONG DEVAPI" spelling are part of what is tested. The last two tests
// load libraries themselves, and there the order of loading matters.
std::string ModulePath() { return std::string(SKF_LIB_DIR) + "/" + SKF_MODULE_FILE; }

#ifdef _WIN32
// The names of the DLL's export directory, read from the loaded image.
std::set<std::string> ExportedNames(const std::string &library) {
  std::set<std::string> names;
  // The handle is used as the image's base address, to which the relative addresses in the headers
  // are added.
  auto *base = static_cast<const unsigned char *>(dlopen(library.c_str(), RTLD_NOW));
  if (base == nullptr) return names;
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
  const auto *name_rvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
  // A directory of size 0 means the library exports nothing by name.
  for (DWORD i = 0; dir.Size != 0 && i < exports->NumberOfNames; ++i) {
    // The set copies the string, which has to happen before dlclose unmaps the image.
    names.insert(reinterpret_cast<const char *>(base + name_rvas[i]));
  }
  dlclose(const_cast<unsigned char *>(base));
  return names;
}
#else
std::set<std::string> ExportedNames(const std::string &library) {
  std::set<std::string> names;
  // Lists the dynamic symbols the library defines itself, one "address type name" line for a
  // symbol.
  std::string cmd = "nm -D --defined-only '" + library + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    if (in >> address >> type >> name) {
      if (type == "A") continue;  // version node, not a symbol
      // Cuts off a symbol version: "SKF_EnumDev@@V1" becomes "SKF_EnumDev". Without an '@' the
      // whole name is kept.
      names.insert(name.substr(0, name.find('@')));
    }
  }
  pclose(p);
  return names;
}
#endif

std::set<std::string> ListedNames() {
  std::set<std::string> names;
  std::ifstream in(std::string(SKF_SOURCE_DIR) + "/src/exports/exports.list");
  std::string line;
  int expected_ordinal = 1;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int ordinal;
    std::string name;
    fields >> ordinal >> name;
    // Ordinals must run 1, 2, 3 without a gap or repeat; comments and blank lines do not count.
    EXPECT_EQ(ordinal, expected_ordinal++) << line;
    names.insert(name);
  }
  return names;
}

// Searches the header as plain text: "ULONG DEVAPI SKF_EnumDev(" yields "SKF_EnumDev". A
// declaration with other spacing or a line break inside the marker is not found.
std::set<std::string> DeclaredNames() {
  std::ifstream in(std::string(SKF_SOURCE_DIR) + "/include/skf.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::string marker = "ULONG DEVAPI ";
  std::set<std::string> names;
  for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + 1)) {
    size_t start = at + marker.size();
    size_t end = s.find('(', start);
    if (end != std::string::npos && s.compare(start, 4, "SKF_") == 0) names.insert(s.substr(start, end - start));
  }
  return names;
}

TEST(ModuleExports, OnlyListedSkfNamesAndEveryDeclaredFunction) {
  std::set<std::string> exported = ExportedNames(ModulePath());
  std::set<std::string> listed = ListedNames();
  std::set<std::string> declared = DeclaredNames();
  // The names are in a set, so a name listed twice would also bring the count below 90.
  ASSERT_EQ(listed.size(), 90u);
  ASSERT_FALSE(exported.empty());
  for (const auto &name : exported) {
    EXPECT_TRUE(listed.count(name)) << name << " is exported but not in the export list";
    EXPECT_TRUE(declared.count(name)) << name << " is exported but not declared in skf.h";
  }
  // Together with the loop above this makes the exported and declared sets equal. A listed name
  // may still be absent from both, which is how an export not built yet appears.
  for (const auto &name : declared) {
    EXPECT_TRUE(exported.count(name)) << name << " is declared in skf.h but not exported";
  }
}

// The file column of the export list: name -> the source under src/ that
// defines it, or "-" while it is not built.
std::map<std::string, std::string> ListedFiles() {
  std::map<std::string, std::string> files;
  std::ifstream in(std::string(SKF_SOURCE_DIR) + "/src/exports/exports.list");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int ordinal;
    std::string name, file;
    fields >> ordinal >> name >> file;
    // A line without a third field stores an empty string, which the test below reports as a
    // missing column.
    files[name] = file;
  }
  return files;
}

// A file that cannot be opened gives an empty text, so the search for a definition in it fails and
// names the file.
std::string SourceText(const std::string &file) {
  std::ifstream in(std::string(SKF_SOURCE_DIR) + "/src/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ModuleExports, TheListNamesTheFileOfEveryBuiltExport) {
  std::set<std::string> exported = ExportedNames(ModulePath());
  for (const auto &[name, file] : ListedFiles()) {
    ASSERT_FALSE(file.empty()) << name << " has no file column";
    if (file == "-") {
      EXPECT_FALSE(exported.count(name)) << name << " is built: the export list should name its file";
    } else {
      // Looks for the exact text up to the opening parenthesis, so that a longer name with the
      // same beginning does not match.
      EXPECT_NE(SourceText(file).find("ULONG DEVAPI " + name + "("), std::string::npos)
          << name << " is not defined in src/" << file;
    }
  }
}

TEST(ModuleExports, InternalCallsStayInsideTheModule) {
  // A client library exporting SKF_ names is loaded into the global scope first.
  void *interposer = dlopen(SKF_INTERPOSER_FILE, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(interposer, nullptr) << dlerror();
  ASSERT_NE(Module(), nullptr);
  auto verify = Export<decltype(SKF_ECCVerify)>("SKF_ECCVerify");
  if (!verify) GTEST_SKIP() << "SKF_ECCVerify is not built yet";
  // SKF_ECCVerify is SKF_ExtECCVerify: with null arguments it refuses them
  // itself; the interposer's SKF_ExtECCVerify would answer 0xDEADBEEF.
  int dummy = 0;
  EXPECT_EQ(verify(&dummy, nullptr, nullptr, 0, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

TEST(ModuleLoading, TheTokenLibraryIsFoundNextToTheModuleOnly) {
  // A copy of the module in a directory without the token library, loaded
  // while the current directory holds one: nothing is found.
  char tmpl[] = "/tmp/skf-alone-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string copy = std::string(tmpl) + "/" + SKF_MODULE_FILE;
  {
    // The block closes both streams, which writes the copy out completely before it is loaded.
    std::ifstream src(ModulePath(), std::ios::binary);
    std::ofstream dst(copy, std::ios::binary);
    dst << src.rdbuf();
  }
  // SKF_LIB_DIR holds the token library, so a lookup by bare file name through the current
  // directory would succeed and the checks below would fail.
  ASSERT_EQ(chdir(SKF_LIB_DIR), 0);
  void *alone = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(alone, nullptr) << dlerror();
  // Looked up in the copy's own handle, so the calls reach the copy and not the module the other
  // tests use.
  auto enum_dev = reinterpret_cast<decltype(&SKF_EnumDev)>(dlsym(alone, "SKF_EnumDev"));
  auto connect = reinterpret_cast<decltype(&SKF_ConnectDev)>(dlsym(alone, "SKF_ConnectDev"));
  // A marker value: the call has to return SAR_OK and leave it untouched.
  ULONG size = 12345;
  char list[64];
  EXPECT_EQ(enum_dev(TRUE, list, &size), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(size, 12345u) << "no token library: nothing produced";
  DEVHANDLE h = nullptr;
  EXPECT_EQ(connect(const_cast<char *>("260"), &h), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  unlink(copy.c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace skf::itest
