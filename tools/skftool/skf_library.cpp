#include "skf_library.h"

#include <fmt/format.h>

namespace skftool {

SkfLibrary::SkfLibrary(const std::string &path) {
  std::string why;
  lib_ = skfclient::SkfLibrary::Load(path, &why);
  if (!lib_) throw ToolError(fmt::format("cannot load the SKF library {}: {}", path, why));
}

void SkfLibrary::ThrowMissing(const char *name) const {
  throw ToolError(fmt::format("this SKF library has no {} ({})", name, path()));
}

}  // namespace skftool
