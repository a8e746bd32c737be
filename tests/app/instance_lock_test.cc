#include "app/instance_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/fake_platform.h"

namespace dd::app {
namespace {

using ::testing::HasSubstr;

TEST(InstanceLockTest, OneHolderAtATimeAndTheSecondIsToldWhichOne) {
  testing::TempFolder temp;
  const auto file = temp.path() / "Library" / "Preferences" / "dedodurur.lock";
  std::string holder;
  std::unique_ptr<InstanceLock> first = InstanceLock::acquire(file, holder);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder, "");
  first->describe("http://127.0.0.1:8741/");

  // A lock is held by an open file, so a second open in this process is refused like another
  // process would be.
  EXPECT_EQ(InstanceLock::acquire(file, holder), nullptr);
  EXPECT_THAT(holder, HasSubstr("process " + std::to_string(::getpid())));
  EXPECT_THAT(holder, HasSubstr("http://127.0.0.1:8741/"));
  EXPECT_EQ(holder.find('\n'), std::string::npos);

  // Let go, however the holder ends: the next one gets it.
  first.reset();
  std::unique_ptr<InstanceLock> second = InstanceLock::acquire(file, holder);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(holder, "");
}

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedIsNoHolder) {
  testing::TempFolder temp;
  // A link where the file should be is never followed.
  std::filesystem::create_symlink(temp.path() / "elsewhere", temp.path() / "dedodurur.lock");
  std::string holder = "stale";
  EXPECT_EQ(InstanceLock::acquire(temp.path() / "dedodurur.lock", holder), nullptr);
  EXPECT_EQ(holder, "");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "elsewhere"));
}

}  // namespace
}  // namespace dd::app
