// The handle registry: records stay reachable by handle through any order
// of registrations and removals (its table moves records when one leaves),
// the searches over all records see the newest first, and the removal count
// tells a caller when something was unlinked.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "frame/registry.h"

namespace skf {
namespace {

struct Record {
  int id = 0;
};

// Registers n records, then removes them in a shuffled order, checking
// after every removal that each registered record is found and each removed
// one is not. Many records make long probe runs and wrap around the table's
// end, where a record moved into the wrong slot becomes unreachable.
TEST(Registry, EveryRecordStaysReachableThroughShuffledRemovals) {
  Registry<Record> registry;
  std::vector<std::shared_ptr<Record>> records;
  for (int i = 0; i < 300; ++i) {
    records.push_back(std::make_shared<Record>(Record{i}));
    ASSERT_EQ(registry.Insert(records.back()), records.back().get());
  }
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::set<size_t> removed;
  for (size_t victim : order) {
    ASSERT_EQ(registry.Remove(records[victim].get()), records[victim]);
    removed.insert(victim);
    for (size_t i = 0; i < records.size(); ++i) {
      auto found = registry.Find(records[i].get());
      ASSERT_EQ(found != nullptr, removed.count(i) == 0) << "record " << i << " after removing " << victim;
      if (found) {
        EXPECT_EQ(found->id, records[i]->id);
      }
    }
  }
  EXPECT_TRUE(registry.Empty());
  EXPECT_EQ(registry.RemoveReporting(records[0].get(), 1, 2), 1u) << "an empty registry";
}

TEST(Registry, SearchesSeeTheNewestFirstAndRemovalsAreCounted) {
  Registry<Record> registry;
  std::vector<std::shared_ptr<Record>> records;
  for (int i = 0; i < 40; ++i) {
    records.push_back(std::make_shared<Record>(Record{i % 4}));
    registry.Insert(records.back());
  }
  auto newest_even = registry.FindIf([](const Record &r) { return r.id == 2; });
  EXPECT_EQ(newest_even, records[38]);
  // Registering a record again makes it the newest.
  registry.Insert(records[2]);
  EXPECT_EQ(registry.FindIf([](const Record &r) { return r.id == 2; }), records[2]);

  uint64_t removals = 0;
  ASSERT_NE(registry.Find(records[5].get(), &removals), nullptr);
  EXPECT_TRUE(registry.NothingRemovedSince(removals));
  auto threes = registry.RemoveIf([](const Record &r) { return r.id == 3; });
  EXPECT_FALSE(registry.NothingRemovedSince(removals));
  ASSERT_EQ(threes.size(), 10u);
  for (size_t i = 0; i < threes.size(); ++i) EXPECT_EQ(threes[i], records[39 - 4 * i]) << "newest first";
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(registry.Find(records[i].get()) != nullptr, i % 4 != 3) << i;
  }
  EXPECT_EQ(registry.RemoveReporting(records[3].get(), 1, 2), 2u) << "not registered";
  EXPECT_EQ(registry.RemoveReporting(records[4].get(), 1, 2), 0u);
}

}  // namespace
}  // namespace skf
