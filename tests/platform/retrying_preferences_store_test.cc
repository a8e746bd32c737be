#include "platform/retrying_preferences_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fakes/fake_preferences_store.h"

namespace dd::platform {
namespace {

using Strings = std::vector<std::string>;
using testing::FailingPreferencesStore;
using testing::FakePreferencesStore;

class RetryingPreferencesStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePreferencesStore> durable_ = std::make_shared<FakePreferencesStore>();
  std::shared_ptr<FailingPreferencesStore> disk_ =
      std::make_shared<FailingPreferencesStore>(durable_);
  std::vector<std::string> lines_;
  RetryingPreferencesStore store_{disk_,
                                  [this](const std::string& line) { lines_.push_back(line); }};
};

TEST_F(RetryingPreferencesStoreTest, AFailedWriteIsReadBackUntilTheStoreTakesIt) {
  ASSERT_TRUE(store_.setStringArray("bag", {"old"}));
  disk_->setFailWrites(true);
  EXPECT_FALSE(store_.setStringArray("bag", {"new", ""}));
  EXPECT_FALSE(store_.setData("settings", std::string("{\0}", 3)));
  EXPECT_FALSE(store_.setInteger("swipes", 7));
  EXPECT_FALSE(store_.setDouble("bytes", 2.5));
  // Every later read of this run sees the writes; the durable store still has the old ones.
  EXPECT_EQ(store_.stringArray("bag"), (Strings{"new", ""}));
  EXPECT_EQ(store_.data("settings"), std::string("{\0}", 3));
  EXPECT_EQ(store_.integer("swipes"), 7);
  EXPECT_EQ(store_.doubleValue("bytes"), 2.5);
  EXPECT_EQ(durable_->stringArray("bag"), Strings{"old"});
  EXPECT_EQ(store_.pendingCount(), 4u);

  // The next write, once the store works again, takes every pending entry with it.
  disk_->setFailWrites(false);
  EXPECT_TRUE(store_.setInteger("other", 1));
  EXPECT_EQ(store_.pendingCount(), 0u);
  EXPECT_EQ(durable_->stringArray("bag"), (Strings{"new", ""}));
  EXPECT_EQ(durable_->data("settings"), std::string("{\0}", 3));
  EXPECT_EQ(durable_->integer("swipes"), 7);
  EXPECT_EQ(durable_->doubleValue("bytes"), 2.5);
  EXPECT_EQ(durable_->integer("other"), 1);
}

TEST_F(RetryingPreferencesStoreTest, PendingEntriesKeepTheirKindOnRead) {
  disk_->setFailWrites(true);
  store_.setDouble("d", -3.75);
  store_.setInteger("i", 9);
  store_.setDouble("huge", 1e300);
  store_.setDouble("nan", std::nan(""));
  store_.setData("bytes", "x");
  store_.setStringArray("list", {"x"});
  // As the store itself reads them: numbers convert, other kinds read as nothing.
  EXPECT_EQ(store_.integer("d"), -3);
  EXPECT_EQ(store_.doubleValue("i"), 9.0);
  EXPECT_EQ(store_.integer("huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store_.integer("nan"), 0);
  EXPECT_EQ(store_.stringArray("bytes"), std::nullopt);
  EXPECT_EQ(store_.data("list"), std::nullopt);
  EXPECT_EQ(store_.integer("list"), 0);
  EXPECT_EQ(store_.doubleValue("bytes"), 0.0);
  // A pending entry of one kind hides a durable one of another.
  disk_->setFailWrites(false);
  durable_->setStringArray("k", {"durable"});
  disk_->setFailWrites(true);
  store_.setInteger("k", 1);
  EXPECT_EQ(store_.stringArray("k"), std::nullopt);
  EXPECT_EQ(store_.integer("k"), 1);
}

TEST_F(RetryingPreferencesStoreTest, ARetryNeverPutsAnOlderValueOverANewerOne) {
  disk_->setFailWrites(true);
  store_.setStringArray("bag", {"first"});
  store_.setNumbers({{"swipes", std::int64_t{1}}, {"bytes", 1.0}});
  store_.setStringArray("bag", {"second"});
  store_.setNumbers({{"swipes", std::int64_t{2}}});
  EXPECT_EQ(store_.pendingCount(), 3u);
  disk_->setFailWrites(false);
  EXPECT_TRUE(store_.setNumbers({{"bytes", 2.0}}));
  EXPECT_EQ(durable_->stringArray("bag"), Strings{"second"});
  EXPECT_EQ(durable_->integer("swipes"), 2);
  EXPECT_EQ(durable_->doubleValue("bytes"), 2.0);
  EXPECT_EQ(store_.pendingCount(), 0u);
}

TEST_F(RetryingPreferencesStoreTest, SaysOnceWhenWritesStartFailingAndOnceWhenTheyWorkAgain) {
  store_.setInteger("a", 1);
  EXPECT_THAT(lines_, ::testing::IsEmpty());
  disk_->setFailWrites(true);
  for (int i = 0; i < 5; ++i) store_.setInteger("a", i);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::HasSubstr("cannot be written"));
  disk_->setFailWrites(false);
  store_.setInteger("b", 1);
  store_.setInteger("b", 2);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[1], ::testing::HasSubstr("can be written again"));
  for (const std::string& line : lines_) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// What a store that could not be read gave was nothing, whatever it holds: a write built on
// it (a total added to 0) must not replace the stored value once the store can be read.
TEST_F(RetryingPreferencesStoreTest, WritesBuiltOnBlindReadsNeverReplaceWhatTheStoreHolds) {
  ASSERT_TRUE(store_.setNumbers({{"swipes", std::int64_t{10}}, {"bytes", 1.5}}));
  ASSERT_TRUE(store_.setStringArray("bag", {"stored"}));
  disk_->setFailWrites(true);
  disk_->setUnreadable(true);
  const std::int64_t swipes = store_.integer("swipes") + 2;
  const double bytes = store_.doubleValue("bytes") + 0.25;
  EXPECT_FALSE(store_.setNumbers({{"swipes", swipes}, {"bytes", bytes}}));
  EXPECT_FALSE(store_.setInteger("swipes", store_.integer("swipes") + 1));
  Strings bag = store_.stringArray("bag").value_or(Strings{});
  bag.push_back("new");
  EXPECT_FALSE(store_.setStringArray("bag", bag));
  // Written without a read first: an ordinary pending write.
  EXPECT_FALSE(store_.setData("settings", "{}"));
  EXPECT_EQ(store_.integer("swipes"), 3);

  // The store can be read before it can be written: reads already add what this run added.
  disk_->setUnreadable(false);
  EXPECT_EQ(store_.integer("swipes"), 13);
  EXPECT_EQ(store_.doubleValue("bytes"), 1.75);
  EXPECT_EQ(store_.stringArray("bag"), Strings{"stored"});
  EXPECT_EQ(durable_->integer("swipes"), 10);

  disk_->setFailWrites(false);
  EXPECT_TRUE(store_.setInteger("other", 1));
  EXPECT_EQ(store_.pendingCount(), 0u);
  EXPECT_EQ(durable_->integer("swipes"), 13);
  EXPECT_EQ(durable_->doubleValue("bytes"), 1.75);
  EXPECT_EQ(durable_->stringArray("bag"), Strings{"stored"});
  EXPECT_EQ(durable_->data("settings"), "{}");
  EXPECT_EQ(std::count_if(
                lines_.begin(), lines_.end(),
                [](const std::string& line) { return line.find("dropped") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace dd::platform
