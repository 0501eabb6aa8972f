// The PKCS #11 side of the module: the p11-kit headers, and the wrapper that
// every C_* function runs its body in, so that nothing but a CK_RV ever
// crosses the C boundary.
#pragma once

#include <p11-kit/pkcs11.h>

#include <new>

namespace vexaskf::pkcs11 {

template <typename F>
CK_RV Pkcs11Call(F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace vexaskf::pkcs11

#include <cstring>
#include <vector>

namespace vexaskf::pkcs11 {

// The size protocol of PKCS #11 outputs: a null buffer gets the count; a
// short one gets CKR_BUFFER_TOO_SMALL with the count; else the items.
template <typename T>
CK_RV AnswerList(const T *items, size_t n, T *out, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  if (out == nullptr) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (n) std::memcpy(out, items, n * sizeof(T));
  *count = n;
  return CKR_OK;
}
template <typename T>
CK_RV AnswerList(const std::vector<T> &items, T *out, CK_ULONG_PTR count) {
  return AnswerList(items.data(), items.size(), out, count);
}

}  // namespace vexaskf::pkcs11
