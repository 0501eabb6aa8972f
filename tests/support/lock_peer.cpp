// A second process for the cross-process lock tests, built for each
// architecture: takes the lock pair of the name given, writes "L" when it
// holds it, lets go when it reads a byte (or end of input) on stdin,
// writes "U" and exits 0. A failed acquisition writes "F" and exits 1.
#include <unistd.h>

#include "frame/mutex_pair.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  skf::MutexPair *pair = nullptr;
  if (skf::MutexPairAcquire(argv[1], &pair) != 0) {
    (void)!write(1, "F", 1);
    return 1;
  }
  (void)!write(1, "L", 1);
  char go;
  (void)!read(0, &go, 1);
  skf::MutexPairRelease(pair);
  (void)!write(1, "U", 1);
  return 0;
}
