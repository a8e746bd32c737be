/*
 * Checks the small HTML page that sends a browser on to the running program: its text, the folder
 * chosen for it and the life of its file. LaunchPage names the file from a prefix, the process
 * number and ".html", and launchPageOf finds it again from the same parts. The destructor removes
 * a page the object wrote, so the inner scopes of the file tests are part of what is checked.
 * XDG_RUNTIME_DIR and the umask belong to the whole process, so the tests that change them save
 * the old value first and put it back at the end.
 */
#include "app/launch_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fakes/fake_environment.h"
#include "fakes/fake_platform.h"
#include "storage/folders.h"

namespace dd::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a match with non-empty text also shows that
// the file exists.
std::string contentsOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat describes a link itself rather than its target. The mask keeps the setuid, setgid and
// sticky bits beside the permissions, so a result of 0600 also means that none of those is set.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LaunchPageText, EscapesWhatCouldEndTheAttributeOrStartATag) {
  // Text that looks escaped already is escaped once more, so that the browser decodes it back to
  // exactly what was given. Single quotes may stay because the page puts its attributes in double
  // quotes.
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"http://127.0.0.1:8080/#t=abc", "http://127.0.0.1:8080/#t=abc"},
      {"a&b", "a&amp;b"},
      {"<script>", "&lt;script&gt;"},
      {"\"quoted\"", "&quot;quoted&quot;"},
      {"'single' stays", "'single' stays"},
      {"&amp;", "&amp;amp;"},
      {"x\"><a href=\"y", "x&quot;&gt;&lt;a href=&quot;y"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscaped(c.text), c.escaped) << c.text;
}

TEST(LaunchPageText, MovesOnToTheAddressAndLinksIt) {
  // The address holds an ampersand and double quotes so that its raw and escaped forms differ;
  // otherwise the last check would contradict the first two.
  const std::string url = "http://127.0.0.1:1/?a=1&b=\"2\"#token";
  const std::string page = launchPageText(url);
  const std::string href = htmlEscaped(url);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + href + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"" + href + "\">"), std::string::npos) << page;
  EXPECT_EQ(page.find(url), std::string::npos)
      << "the raw address would break out of the attribute";
}

TEST(LaunchPageFolder, PrefersTheContainerThenAnAbsoluteRuntimeFolderThenTheSupportFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the loop because a later setenv or unsetenv may invalidate the pointer from
  // getenv. The optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  // The rows that expect the support folder leave `expected` empty: its path lies under a
  // temporary folder made anew in each round, so it is checked by name.
  const struct {
    const char* name;
    std::optional<fs::path> container;
    std::optional<std::string> runtime;
    bool support;  // the application support folder, made for the page
    fs::path expected;
  } cases[] = {
      {"container", fs::path("/c"), std::string("/run/user/1"), false, "/c"},
      {"runtime folder", std::nullopt, std::string("/run/user/1"), false, "/run/user/1"},
      {"relative runtime folder", std::nullopt, std::string("relative/run"), true, {}},
      {"no runtime folder", std::nullopt, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    // A fresh home in each round, so that a support folder made for one row cannot disturb the
    // emptiness check of another.
    testing::TempFolder temp;
    testing::FakeEnvironment environment(temp.path());
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    const fs::path folder = launchPageFolder(c.container, environment);
    if (c.support) {
      EXPECT_EQ(folder.filename().string(), std::string(storage::kAppSupportFolderName)) << c.name;
      EXPECT_TRUE(fs::is_directory(folder)) << c.name;
    } else {
      EXPECT_EQ(folder, c.expected) << c.name;
      // Nothing is made in the home folder when the page goes elsewhere.
      EXPECT_TRUE(fs::is_empty(temp.path())) << c.name;
    }
  }
  if (previous) {
    ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// The fixture outlives the locals of a test body, so pages remove their files before the folder
// itself goes.
class LaunchPageFile : public ::testing::Test {
 protected:
  testing::TempFolder temp_;
};

TEST_F(LaunchPageFile, IsOnlyTheUsersWhateverTheUmask) {
  // A mask of 0 takes no permission away: a file asked for with 0666 would stay 0666. The 0600
  // below must therefore come from the way the page is written.
  const mode_t previous = ::umask(0);
  {
    LaunchPage page(temp_.path(), "dedodurur-open-");
    EXPECT_EQ(page.path(),
              temp_.path() / ("dedodurur-open-" + std::to_string(::getpid()) + ".html"));
    ASSERT_TRUE(page.write("http://127.0.0.1:1/#a"));
    EXPECT_EQ(modeOf(page.path()), 0600u);
    EXPECT_EQ(contentsOf(page.path()), launchPageText("http://127.0.0.1:1/#a"));
    // A second write replaces the page whole, and leaves no temporary beside it.
    ASSERT_TRUE(page.write("http://127.0.0.1:2/#b"));
    EXPECT_EQ(contentsOf(page.path()), launchPageText("http://127.0.0.1:2/#b"));
    EXPECT_EQ(modeOf(page.path()), 0600u);
  }
  ::umask(previous);
  // Empty only if the destructor removed the page and neither of the two writes left a temporary.
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(LaunchPageFile, IsRemovedWhenItGoesOrOnRequestButOnlyIfItWroteIt) {
  fs::path written;
  {
    LaunchPage page(temp_.path(), "p-");
    written = page.path();
    ASSERT_TRUE(page.write("http://127.0.0.1:1/"));
  }
  EXPECT_FALSE(fs::exists(written));

  LaunchPage page(temp_.path(), "p-");
  ASSERT_TRUE(page.write("http://127.0.0.1:1/"));
  page.remove();
  EXPECT_FALSE(fs::exists(page.path()));

  // A file of the same name that this object never wrote is not its to remove.
  std::ofstream(temp_.path() / page.path().filename()) << "someone else's";
  {
    // The same folder, prefix and process give this object the same path as `page`. Neither its
    // remove() nor its destructor may touch a file it did not write.
    LaunchPage other(temp_.path(), "p-");
    other.remove();
  }
  EXPECT_EQ(contentsOf(page.path()), "someone else's");
}

TEST_F(LaunchPageFile, ThatCannotBeWrittenIsReportedAndLeavesNothing) {
  // Constructing a page for a missing folder is no error; the failure shows in the result of
  // write, which does not create the folder.
  LaunchPage page(temp_.path() / "missing", "p-");
  EXPECT_FALSE(page.write("http://127.0.0.1:1/"));
  EXPECT_FALSE(fs::exists(temp_.path() / "missing"));
}

TEST_F(LaunchPageFile, IsGivenToTheBrowserAsAFileAddress) {
  LaunchPage page(temp_.path() / "with space", "p-");
  // The address comes from the path alone: nothing was written and the folder does not exist.
  const std::string url = page.fileUrl();
  EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
  EXPECT_NE(url.find("with%20space/p-"), std::string::npos) << url;
}

// What a second program finds of the first one's page: only a page that program wrote, by its
// process number, and only one this user alone can read.
TEST_F(LaunchPageFile, OfAnotherProcessIsFoundOnlyWhenItIsItsOwnPrivateFile) {
  LaunchPage page(temp_.path(), "p-");
  ASSERT_TRUE(page.write("http://127.0.0.1:1/#t"));
  const long pid = ::getpid();
  EXPECT_EQ(launchPageOf(temp_.path(), "p-", pid), page.fileUrl());
  // A digit put in front makes another number, as 4321 becomes 14321, for which no page exists
  // here.
  EXPECT_EQ(launchPageOf(temp_.path(), "p-", std::stol("1" + std::to_string(pid))), std::nullopt)
      << "another process";

  fs::permissions(page.path(), fs::perms(0644));
  EXPECT_EQ(launchPageOf(temp_.path(), "p-", pid), std::nullopt) << "readable by others";
  // Private again before the link is made, so that the next refusal is due to the link and not to
  // the mode of its target.
  fs::permissions(page.path(), fs::perms(0600));
  const fs::path link = temp_.path() / ("q-" + std::to_string(pid) + ".html");
  fs::create_symlink(page.path(), link);
  EXPECT_EQ(launchPageOf(temp_.path(), "q-", pid), std::nullopt) << "a link";
  fs::create_directory(temp_.path() / ("r-" + std::to_string(pid) + ".html"));
  EXPECT_EQ(launchPageOf(temp_.path(), "r-", pid), std::nullopt) << "a folder";
}

}  // namespace
}  // namespace dd::app
