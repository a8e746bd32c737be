#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dd::base {
namespace {

// The write end of a pipe is owned by the code under test; the read end tells whether it is
// still open (a read blocks then, so the check asks with O_NONBLOCK) or was closed (end of
// file).
class UniqueFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    reader_.reset(ends[0]);
    writer_ = ends[1];
  }

  bool writerOpen() const {
    char byte;
    const ssize_t n = ::read(reader_.get(), &byte, 1);
    return n < 0 && errno == EAGAIN;
  }

  unique_fd reader_;
  int writer_ = -1;
};

TEST_F(UniqueFdTest, ClosesOnDestruction) {
  {
    unique_fd owner(writer_);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), writer_);
    EXPECT_TRUE(writerOpen());
  }
  EXPECT_FALSE(writerOpen());
}

TEST_F(UniqueFdTest, MoveLeavesTheSourceEmptyAndTheTargetOwning) {
  unique_fd source(writer_);
  unique_fd target(std::move(source));
  EXPECT_FALSE(source);
  EXPECT_EQ(source.get(), -1);
  EXPECT_EQ(target.get(), writer_);

  unique_fd assigned;
  assigned = std::move(target);
  EXPECT_FALSE(target);
  EXPECT_TRUE(writerOpen());
  assigned = unique_fd();
  EXPECT_FALSE(writerOpen());
}

TEST_F(UniqueFdTest, SelfMoveKeepsTheDescriptor) {
  unique_fd owner(writer_);
  unique_fd& alias = owner;
  owner = std::move(alias);
  EXPECT_EQ(owner.get(), writer_);
  EXPECT_TRUE(writerOpen());
}

TEST_F(UniqueFdTest, ReleaseHandsOverWithoutClosing) {
  int released = -1;
  {
    unique_fd owner(writer_);
    released = owner.release();
    EXPECT_FALSE(owner);
  }
  EXPECT_EQ(released, writer_);
  EXPECT_TRUE(writerOpen());
  ::close(released);
}

TEST_F(UniqueFdTest, ResetClosesTheOldDescriptor) {
  unique_fd owner(writer_);
  const int other = ::dup(reader_.get());
  ASSERT_GE(other, 0);
  owner.reset(other);
  EXPECT_FALSE(writerOpen());
  EXPECT_EQ(owner.get(), other);
}

TEST_F(UniqueFdTest, CloseReportsItsOutcomeAndEmpties) {
  unique_fd owner(writer_);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(writerOpen());
  EXPECT_EQ(owner.close(), 0);

  // A number that is no open descriptor: close(2) says EBADF.
  unique_fd stale(1 << 20);
  EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
}  // namespace dd::base
