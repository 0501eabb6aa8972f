// The progress notification: while key pairs or certificates are written,
// an optional observer is told which phase has been reached. The observer
// binds the abstract Unix datagram socket SKF_PROGRESS_OBSERVER_NAME; each
// notification is one datagram of three unsigned 32-bit integers in host
// byte order: 5 (WM_SIZE), 0x701 and phase * 0x10000.
#pragma once

#include <cstdint>
#include <string>

namespace skf {

// Phases: key generation start/end, key import start/end, certificate
// writing start/end.
inline constexpr uint32_t kProgressGenerateStart = 1;
inline constexpr uint32_t kProgressGenerateDone = 2;
inline constexpr uint32_t kProgressImportStart = 3;
inline constexpr uint32_t kProgressImportDone = 4;
inline constexpr uint32_t kProgressCertStart = 5;
inline constexpr uint32_t kProgressCertDone = 6;

inline constexpr uint32_t kProgressMessage = 5;  // WM_SIZE
inline constexpr uint32_t kProgressWParam = 0x701;

// Sends the notification without blocking; with no observer nothing is
// sent and nothing fails.
void PostProgress(uint32_t phase);

// Test seam: the abstract socket name notifications go to (the default is
// SKF_PROGRESS_OBSERVER_NAME), so that concurrent test processes each
// listen on a name of their own.
void SetProgressObserverNameForTest(const std::string &name);

}  // namespace skf
