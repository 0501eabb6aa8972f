// The steps every key-pair generation and import shares: the two key-slot
// files of a container's signature or encryption pair, replaced and filled,
// and the container record pointed at them once they are whole.
#pragma once

#include <cstdint>
#include <functional>

#include "store/containers.h"

namespace skf {

// Sizes of the two key files an operation creates.
struct KeyFileSizes {
  uint32_t public_size;
  uint32_t private_size;
};

// The pair being written: its two file ids, the file kinds and sizes and
// the right the files are created with.
struct KeyPairFiles {
  uint32_t token_id = 0;
  bool sign = false;
  uint32_t public_id = 0;
  uint32_t private_id = 0;
  uint32_t public_kind = 0;
  uint32_t private_kind = 0;
  KeyFileSizes sizes{};
  uint32_t user_right = 0;

  // Deletes the old file of that id (only a right not held stops the
  // operation; a missing file does not matter) and creates the new one,
  // which is then the current file.
  uint32_t ReplacePublic() const;
  uint32_t ReplacePrivate() const;
};

// What one operation writes: the kinds and sizes of its files, its key
// type, and its progress phases (0: none).
struct KeyPairPlan {
  bool sign = false;
  uint32_t public_kind = 0;
  uint32_t private_kind = 0;
  KeyFileSizes sizes{};
  uint8_t key_type = 0;
  uint32_t start_phase = 0;
  uint32_t done_phase = 0;
};

// Writes a key pair into the opened container: asks the token for the user right
// and reads the container's record before anything changes, then empties
// the pair's slots in the record, lets fill replace and fill the two files,
// and last names them in the record. Killed at any instant, the record
// names a whole pair or none; the files of a pair it does not name are
// deleted by the next write of that pair. Any failure after the slots were
// emptied deletes both files.
uint32_t WriteKeyPair(const ContainerFrame &container, const KeyPairPlan &plan,
                      const std::function<uint32_t(const KeyPairFiles &)> &fill);

// The DEVHANDLE of a container's application, for the software self-tests
// of the clear imports, which run before the import takes its lock.
uint32_t ContainerDevHandle(HCONTAINER container, DEVHANDLE *out);

// The token algorithm code of the symmetric algorithm that protects an
// imported key pair; 0 when an import may not name it.
uint32_t EnvelopeAlgorithm(uint32_t sgd);

}  // namespace skf
