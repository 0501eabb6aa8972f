/*
 * Maps a token library status to a SAR code by a mask test followed by a linear search of a
 * constant range table, with SAR_UNKNOWNERR for whatever neither one matches.
 */
#include "frame/token_status.h"

#include <skf.h>

namespace skf {
namespace {

struct StatusRange {
  uint32_t first;
  uint32_t last;
  uint32_t sar;
};

// Both bounds are inclusive and the ranges do not overlap, so their order does not affect the
// result. For example, 0x0F000006 lies in 0x0F000005 to 0x0F000008 and gives SAR_DEVICE_REMOVED,
// while 0x0F000036 is past the last range and gives SAR_UNKNOWNERR.
constexpr StatusRange kTranslation[] = {
    {0x00000000, 0x00000000, SAR_OK},
    {0x0F000001, 0x0F000001, SAR_INVALIDPARAMERR},
    {0x0F000002, 0x0F000002, SAR_UNKNOWNERR},
    {0x0F000003, 0x0F000003, SAR_MEMORYERR},
    {0x0F000004, 0x0F000004, SAR_BUFFER_TOO_SMALL},
    {0x0F000005, 0x0F000008, SAR_DEVICE_REMOVED},
    {0x0F000009, 0x0F000009, SAR_INDATAERR},
    {0x0F00000A, 0x0F00000A, SAR_INDATALENERR},
    {0x0F00000B, 0x0F00000B, SAR_FAIL},
    {0x0F00000C, 0x0F00000E, SAR_DEVICE_REMOVED},
    {0x0F00000F, 0x0F00001F, SAR_UNKNOWNERR},
    {0x0F000020, 0x0F000020, SAR_PIN_LEN_RANGE},
    {0x0F000021, 0x0F000021, SAR_PIN_INCORRECT},
    {0x0F000022, 0x0F000022, SAR_PIN_LOCKED},
    {0x0F000023, 0x0F000024, SAR_FAIL},
    {0x0F000025, 0x0F000026, SAR_USER_NOT_LOGGED_IN},
    {0x0F000027, 0x0F000027, SAR_FAIL},
    {0x0F000028, 0x0F000028, SAR_NOTSUPPORTYETERR},
    {0x0F000029, 0x0F000029, SAR_FAIL},
    {0x0F00002A, 0x0F00002A, SAR_NO_ROOM},
    {0x0F00002B, 0x0F00002B, SAR_FILE_ALREADY_EXIST},
    {0x0F00002C, 0x0F00002C, SAR_FILE_NOT_EXIST},
    {0x0F00002D, 0x0F00002D, SAR_UNKNOWNERR},
    {0x0F00002E, 0x0F000035, SAR_FAIL},
};

}  // namespace

uint32_t TokenStatusToSar(uint32_t status) {
  // The mask drops the top four bits and the low sixteen, so 0x0FFF0012 and 0x1FFF0012 both give
  // SAR_FAIL.
  if ((status & 0x0FFF0000u) == 0x0FFF0000u) return SAR_FAIL;
  for (const StatusRange &range : kTranslation) {
    if (status >= range.first && status <= range.last) return range.sar;
  }
  return SAR_UNKNOWNERR;
}

}  // namespace skf
