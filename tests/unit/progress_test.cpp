// The progress notification: one datagram per phase to an observer bound
// on an abstract Unix socket, and nothing at all without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <skf.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/progress.h"
#include "unit/store_fixture.h"

namespace skf {
namespace {

using test::ProgressObserver;

TEST(ProgressTest, ObserverReceivesMessageWParamAndPhase) {
  ProgressObserver observer;
  ASSERT_TRUE(observer.bound());
  PostProgress(kProgressCertStart);
  PostProgress(kProgressGenerateDone);
  EXPECT_EQ(observer.Next(), (ProgressObserver::Message{5, 0x701, 0x50000}));
  EXPECT_EQ(observer.Next(), (ProgressObserver::Message{5, 0x701, 0x20000}));
  EXPECT_FALSE(observer.Pending());
}

// The lowest descriptor number free now.
int LowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

TEST(ProgressTest, WithoutObserverNothingIsSentOrLeftOpen) {
  const std::string name = "skf-progress-late-" + std::to_string(getpid());
  SetProgressObserverNameForTest(name);
  int free_before = LowestFreeDescriptor();
  for (uint32_t phase = 1; phase <= 6; ++phase) PostProgress(phase);
  EXPECT_EQ(LowestFreeDescriptor(), free_before);  // every socket was closed again
  // An observer that binds the name afterwards finds nothing queued for it.
  ProgressObserver late(name);
  ASSERT_TRUE(late.bound());
  EXPECT_FALSE(late.Pending(50));
}

TEST(ProgressTest, ObserverThatStopsReadingDoesNotBlockTheSender) {
  ProgressObserver observer;
  for (int i = 0; i < 2000; ++i) PostProgress(kProgressImportStart);  // far beyond the socket queue
  EXPECT_TRUE(observer.Pending());
}

TEST(ProgressTest, DefaultNameIsTheWellKnownObserverName) {
  // The well-known name is machine-wide: test processes that bind it take
  // turns through a lock file.
  int lock_fd = open("/tmp/skf-progress-observer-test.lock", O_CREAT | O_RDWR, 0666);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
  {
    ProgressObserver observer(SKF_PROGRESS_OBSERVER_NAME);
    if (!observer.bound()) GTEST_SKIP() << "another observer holds the well-known name";
    PostProgress(kProgressCertDone);
    EXPECT_EQ(observer.Next(), (ProgressObserver::Message{5, 0x701, 0x60000}));
  }
  flock(lock_fd, LOCK_UN);
  close(lock_fd);
}

}  // namespace
}  // namespace skf
