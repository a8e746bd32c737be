#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace dd::base {
namespace {

// Text whose every position is told from its neighbours, so that a lost, repeated or swapped
// chunk changes it.
std::string patterned(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ',';
  text.resize(size);
  return text;
}

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      reader.reset(ends[0]);
      writer.reset(ends[1]);
    }
  }
  unique_fd reader;
  unique_fd writer;
};

// A pipe holds 64 KiB: the writer blocks with most of the text unwritten and each read gets a
// part, so both loops must go on after short counts.
TEST(Io, WriteAllAndReadAllMoveMoreThanAPipeHolds) {
  Pipe pipe;
  ASSERT_TRUE(pipe.reader && pipe.writer);
  const std::string text = patterned((4u << 20) + 3);
  Status written;
  std::thread writer([&] {
    written = writeAll(pipe.writer.get(), text);
    pipe.writer.reset();
  });
  Result<std::string> read = readAll(pipe.reader.get());
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error().message();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->size(), text.size());
  EXPECT_TRUE(*read == text);
}

TEST(Io, ReadFullFillsTheBufferAcrossWritesAndIsShortOnlyAtTheEnd) {
  Pipe pipe;
  ASSERT_TRUE(pipe.reader && pipe.writer);
  ASSERT_TRUE(writeAll(pipe.writer.get(), "abc").ok());
  ASSERT_TRUE(writeAll(pipe.writer.get(), std::as_bytes(std::span("defgh", 5))).ok());
  pipe.writer.reset();

  std::array<std::byte, 6> first{};
  Result<std::size_t> got = readFull(pipe.reader.get(), first);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()), 6), "abcdef");

  std::array<std::byte, 6> rest{};
  got = readFull(pipe.reader.get(), rest);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 2u);
  got = readFull(pipe.reader.get(), rest);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
}

TEST(Io, WriteAllAtLeavesTheOffsetAlone) {
  unique_fd file(::memfd_create("io", MFD_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_TRUE(writeAll(file.get(), "0123456789").ok());
  ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);
  ASSERT_TRUE(writeAllAt(file.get(), "ab", 5).ok());
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 2);
  EXPECT_EQ(readAll(file.get(), 8).value_or("failed"), "234ab789");
}

TEST(Io, FailuresCarryTheErrno) {
  Pipe pipe;
  ASSERT_TRUE(pipe.reader && pipe.writer);
  // Each end refuses the other direction.
  const Status wrongEnd = writeAll(pipe.reader.get(), "x");
  ASSERT_FALSE(wrongEnd.ok());
  EXPECT_EQ(wrongEnd.error().code(), EBADF);
  EXPECT_NE(wrongEnd.error().message().find("write"), std::string::npos);

  const Result<std::string> fromWriter = readAll(pipe.writer.get());
  ASSERT_FALSE(fromWriter.ok());
  EXPECT_EQ(fromWriter.error().code(), EBADF);

  std::array<std::byte, 4> buffer{};
  EXPECT_EQ(readSome(-1, buffer).error().code(), EBADF);
  EXPECT_EQ(writeAllAt(pipe.writer.get(), "x", 0).error().code(), ESPIPE);
  // Nothing to write never calls write at all.
  EXPECT_TRUE(writeAll(-1, "").ok());
}

}  // namespace
}  // namespace dd::base
