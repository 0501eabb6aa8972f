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
// type, its progress phases (0: none), and whether fill is tried first.
struct KeyPairPlan {
  bool sign = false;
  uint32_t public_kind = 0;
  uint32_t private_kind = 0;
  KeyFileSizes sizes{};
  uint8_t key_type = 0;
  uint32_t start_phase = 0;
  uint32_t done_phase = 0;
  // An import runs fill into the container's trial files first (see
  // TrialKeyFileId), then deletes them: only when the token took the pair
  // there is the container's pair replaced, by running fill again.
  bool try_first = false;
};

// Writes a key pair into the opened container: asks the token for the user
// right and reads the container's record before anything changes; with
// try_first, runs fill into the trial files, and a refusal there returns
// with the container as it was. Then it empties the pair's slots in the
// record, lets fill replace and fill the two files, and last names them in
// the record. Killed at any instant, the record names a whole pair (the old
// one up to the emptying, the new one from the naming) or none; the files
// nothing names are deleted by the next write of a pair of the container.
// Any failure after the slots were emptied deletes both files.
uint32_t WriteKeyPair(const ContainerFrame &container, const KeyPairPlan &plan,
                      const std::function<uint32_t(const KeyPairFiles &)> &fill);

// The DEVHANDLE of a container's application, for the software self-tests
// of the clear imports, which run before the import takes its lock.
uint32_t ContainerDevHandle(HCONTAINER container, DEVHANDLE *out);

// The token algorithm code of the symmetric algorithm that protects an
// imported key pair; 0 when an import may not name it.
uint32_t EnvelopeAlgorithm(uint32_t sgd);

}  // namespace skf
