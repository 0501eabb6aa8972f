// Conversions between what the SKF functions take and what people and files
// hold: hexadecimal, files and standard streams, PEM and DER, public-key
// blobs, and the names of algorithm identifiers and access rights.
#pragma once

#include <skf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace skftool {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t *data, size_t len);
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }
// Hex digits, blanks and colons between byte pairs allowed; a ToolError on
// anything else or an odd number of digits.
Bytes FromHex(const std::string &text);

// A whole file, or standard input when path is empty or "-". Failures name
// the file and the system's reason.
Bytes ReadInput(const std::string &path);
// Writes data to a file, or to standard output when path is empty or "-".
void WriteOutput(const std::string &path, const Bytes &data);

// Exactly one X.509 certificate, as DER: PEM input is decoded; anything that
// OpenSSL does not parse as one certificate is a ToolError.
Bytes CertificateDer(const Bytes &file);
// DER certificate bytes as a PEM "CERTIFICATE" text.
std::string CertificatePem(const Bytes &der);

// A text field of a fixed-size structure, up to its first NUL.
template <size_t N>
std::string FieldText(const CHAR (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

// A copy of a field of a packed structure. Formatters and JSON take their
// arguments by reference, and a packed field may sit at a misaligned
// address, so numbers are copied out before they are formatted.
template <typename T>
constexpr T Unpacked(T value) {
  return value;
}

// The public key of a blob as a PEM SubjectPublicKeyInfo; empty when the
// key cannot be expressed (an unknown key type, a malformed blob).
std::string RsaPublicKeyPem(const RSAPUBLICKEYBLOB &blob);
std::string EccPublicKeyPem(const ECCPUBLICKEYBLOB &blob);

// The algorithm names whose identifier bits are all set in a capability mask.
std::vector<std::string> SymmetricAlgorithms(ULONG mask);
std::vector<std::string> AsymmetricAlgorithms(ULONG mask);
std::vector<std::string> HashAlgorithms(ULONG mask);
// The name of one algorithm identifier, or its hexadecimal value.
std::string AlgorithmName(ULONG id);

// Access rights: "admin", "user", "anyone", "never" and back.
ULONG ParseRights(const std::string &name);
std::string RightsName(ULONG rights);

}  // namespace skftool
