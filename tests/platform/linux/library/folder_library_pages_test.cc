// The folder library read in pages: the orders, the filters, arrivals after a mark, the counts
// by group, and paging while files come and go between pages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "demo_media.h"
#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1682899200;  // 2023-05-01 00:00:00 UTC

// A file the indexer keeps as an asset without facts: its date is its time, its size its
// length.
bool junk(const fs::path& file, std::size_t bytes, double minute) {
  return writeBytes(file, std::string(bytes, 'x')) &&
         demo::setModificationTime(file, kStart + minute * 60);
}

bool runSql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool opened = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  char* message = nullptr;
  const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (message != nullptr) {
    ADD_FAILURE() << message;
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return ran;
}

std::string fileOf(const LibraryEntry& entry) {
  return entry.resources.empty() ? std::string() : entry.resources.front().originalFilename;
}

// Image and video counts by (folder, capture).
using Counts = std::map<std::pair<std::string, bool>, std::pair<std::int64_t, std::int64_t>>;

class FolderLibraryPagesTest : public FolderLibraryTest {
 protected:
  // Every entry of the query, page after page of `limit`.
  std::vector<LibraryEntry> everyPage(PageQuery query, std::size_t limit) {
    query.limit = limit;
    std::vector<LibraryEntry> all;
    for (int pages = 0; pages < 1000; ++pages) {
      LibraryPage page = library_->fetchPage(query);
      EXPECT_LE(page.entries.size(), limit);
      for (LibraryEntry& entry : page.entries) all.push_back(std::move(entry));
      if (!page.more) break;
      query.after = all.back().position;
    }
    return all;
  }

  std::vector<std::string> names(const PageQuery& query, std::size_t limit = 1000) {
    std::vector<std::string> found;
    for (const LibraryEntry& entry : everyPage(query, limit)) found.push_back(fileOf(entry));
    return found;
  }

  std::string identifierOf(const std::string& name) { return assetNamed(name).localIdentifier; }

  // Image and video counts by (folder, capture).
  Counts counts(const std::optional<std::vector<std::string>>& identifiers = std::nullopt) {
    Counts found;
    for (const SourceCount& count : library_->countSources(identifiers)) {
      EXPECT_EQ(found.count({count.group.folder, count.group.capture}), 0u);
      EXPECT_EQ(count.group.albumTitles, count.group.folder.empty()
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{count.group.folder});
      found[{count.group.folder, count.group.capture}] = {count.images, count.videos};
    }
    return found;
  }
};

PageQuery inOrder(PageOrder order) {
  PageQuery query;
  query.order = order;
  return query;
}

TEST_F(FolderLibraryPagesTest, EachOrderHasItsSequenceInOnePageOrMany) {
  // Taken in one by one, so that their rows follow a to e. Dates and sizes tie in pairs.
  const std::vector<std::tuple<const char*, std::size_t, double>> files = {
      {"a.jpg", 5, 2}, {"b.jpg", 9, 1}, {"c.jpg", 5, 1}, {"d.jpg", 9, 2}, {"e.jpg", 1, 1}};
  open();
  for (const auto& [name, bytes, minute] : files) {
    ASSERT_TRUE(junk(root() / name, bytes, minute));
    library_->refresh();
  }
  const std::vector<std::pair<PageOrder, std::vector<std::string>>> cases = {
      // Date, then row.
      {PageOrder::kOldest, {"b.jpg", "c.jpg", "e.jpg", "a.jpg", "d.jpg"}},
      // Date down, then row down.
      {PageOrder::kNewest, {"d.jpg", "a.jpg", "e.jpg", "c.jpg", "b.jpg"}},
      // Size down, then date, then row.
      {PageOrder::kLargest, {"b.jpg", "d.jpg", "c.jpg", "a.jpg", "e.jpg"}},
  };
  for (const auto& [order, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(order));
    for (const std::size_t limit : {1, 2, 5, 100}) {
      EXPECT_EQ(names(inOrder(order), limit), expected) << limit;
    }
  }
  const LibraryPage whole = library_->fetchPage(inOrder(PageOrder::kLargest));
  ASSERT_EQ(whole.entries.size(), 5u);
  EXPECT_FALSE(whole.more);
  EXPECT_EQ(whole.entries.front().position.bytes, 9);
  EXPECT_EQ(whole.entries.front().position.date, kStart + 60);
  // A page that ends where the library does says that nothing follows.
  PageQuery exact = inOrder(PageOrder::kOldest);
  exact.limit = 5;
  EXPECT_FALSE(library_->fetchPage(exact).more);
  exact.limit = 4;
  EXPECT_TRUE(library_->fetchPage(exact).more);
}

TEST_F(FolderLibraryPagesTest, KindsGroupsAndArrivalsFilterThePage) {
  ASSERT_TRUE(junk(root() / "Camera/a.jpg", 1, 1));
  ASSERT_TRUE(junk(root() / "Camera/RPReplay_Final1.mp4", 1, 2));
  ASSERT_TRUE(junk(root() / "WhatsApp Images/b.jpg", 1, 3));
  ASSERT_TRUE(junk(root() / "WhatsApp Images/c.mp4", 1, 4));
  ASSERT_TRUE(junk(root() / "d.jpg", 1, 5));
  open();
  PageQuery query;
  EXPECT_EQ(names(query),
            (std::vector<std::string>{"a.jpg", "RPReplay_Final1.mp4", "b.jpg", "c.mp4", "d.jpg"}));
  query.mediaTypes = {media_type::kVideo};
  EXPECT_EQ(names(query), (std::vector<std::string>{"RPReplay_Final1.mp4", "c.mp4"}));
  query.mediaTypes = {};
  EXPECT_TRUE(names(query).empty());

  // The question is asked of groups, each once a page, and leaves their assets out.
  query = PageQuery();
  std::vector<SourceGroup> asked;
  query.leaveOut = [&asked](const SourceGroup& group) {
    asked.push_back(group);
    return group.folder == "WhatsApp Images" || group.capture;
  };
  EXPECT_EQ(names(query), (std::vector<std::string>{"a.jpg", "d.jpg"}));
  const std::vector<SourceGroup> groups = {{"", {}, false},
                                           {"Camera", {"Camera"}, false},
                                           {"WhatsApp Images", {"WhatsApp Images"}, false},
                                           {"", {}, true},
                                           {"Camera", {"Camera"}, true},
                                           {"WhatsApp Images", {"WhatsApp Images"}, true}};
  for (const SourceGroup& group : groups) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), group), 1) << group.folder << group.capture;
  }
  EXPECT_EQ(asked.size(), groups.size());
  const LibraryPage page = library_->fetchPage(PageQuery());
  EXPECT_TRUE(page.entries[1].group.capture);
  EXPECT_EQ(page.entries[2].group, (SourceGroup{"WhatsApp Images", {"WhatsApp Images"}, false}));
  EXPECT_EQ(page.entries[4].group, (SourceGroup{"", {}, false}));

  // Arrivals: a new file, older than everything, and a file that came back. The newest row's
  // file went meanwhile, and its row is not given again.
  ASSERT_TRUE(junk(root() / "late.jpg", 1, 6));
  library_->refresh();
  const std::int64_t mark = library_->fetchPage(PageQuery()).mark;
  fs::remove(root() / "late.jpg");
  library_->refresh();
  fs::rename(root() / "WhatsApp Images/b.jpg", base_ / "b.jpg");
  library_->refresh();
  ASSERT_TRUE(junk(root() / "Camera/old.jpg", 1, 0));
  fs::rename(base_ / "b.jpg", root() / "WhatsApp Images/b.jpg");
  library_->refresh();
  query = PageQuery();
  query.since = mark;
  const std::vector<LibraryEntry> arrivals = everyPage(query, 1);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(fileOf(arrivals[0]), "old.jpg");
  EXPECT_EQ(fileOf(arrivals[1]), "b.jpg");
  for (const LibraryEntry& arrival : arrivals) EXPECT_GT(arrival.position.row, mark);
  const std::int64_t later = library_->fetchPage(PageQuery()).mark;
  EXPECT_GT(later, mark);
  query.since = later;
  EXPECT_TRUE(names(query).empty());
  query.since = mark;
  query.order = PageOrder::kNewest;
  EXPECT_EQ(names(query, 1), (std::vector<std::string>{"b.jpg", "old.jpg"}));
}

// Files come and go between pages: every asset that stays throughout is seen once, and none
// twice, in every order.
TEST_F(FolderLibraryPagesTest, PagingUnderChangesSeesWhatStaysOnceAndNothingTwice) {
  constexpr int kFiles = 300;
  std::set<fs::path> present;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file =
        fs::path("F" + std::to_string(i % 5)) / ("p" + std::to_string(i) + ".jpg");
    // Forty dates and thirty sizes: ties everywhere.
    ASSERT_TRUE(junk(root() / file, 1 + (i * 7) % 30, (i * 13) % 40));
    present.insert(file);
  }
  open();
  int made = 0;
  for (const PageOrder order : {PageOrder::kOldest, PageOrder::kNewest, PageOrder::kLargest}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::set<fs::path> stayed = present;
    std::map<std::string, int> seen;  // by file name, unique across the test
    PageQuery query = inOrder(order);
    query.limit = 7;
    for (int pages = 0; pages < 1000; ++pages) {
      const LibraryPage page = library_->fetchPage(query);
      for (const LibraryEntry& entry : page.entries) ++seen[fileOf(entry)];
      if (!page.more) break;
      query.after = page.entries.back().position;
      // One seen and one unseen file go, one unseen moves to another folder (it stays), and
      // two new ones come, with dates and sizes on both sides of the position.
      const auto seenFile = std::find_if(present.begin(), present.end(), [&](const fs::path& p) {
        return seen.count(p.filename().string()) > 0;
      });
      const auto unseen = [&](std::size_t skip) {
        auto it = present.begin();
        for (; it != present.end(); ++it) {
          if (seen.count(it->filename().string()) == 0 && skip-- == 0) break;
        }
        return it;
      };
      for (auto gone : {seenFile, unseen(0)}) {
        if (gone == present.end()) continue;
        ASSERT_TRUE(fs::remove(root() / *gone));
        stayed.erase(*gone);
        present.erase(gone);
      }
      if (auto moving = unseen(1); moving != present.end()) {
        const fs::path moved = fs::path("Moved") / moving->filename();
        fs::create_directories(root() / "Moved");
        fs::rename(root() / *moving, root() / moved);
        if (stayed.erase(*moving) > 0) stayed.insert(moved);
        present.erase(moving);
        present.insert(moved);
      }
      for (int k = 0; k < 2; ++k, ++made) {
        const fs::path file = fs::path("New") / ("n" + std::to_string(made) + ".jpg");
        ASSERT_TRUE(junk(root() / file, 1 + (made * 11) % 30, (made * 17) % 40));
        present.insert(file);
      }
      library_->refresh();
    }
    for (const fs::path& file : stayed) {
      EXPECT_EQ(seen[file.filename().string()], 1) << file;
    }
    for (const auto& [name, times] : seen) EXPECT_LE(times, 1) << name;
  }
}

TEST_F(FolderLibraryPagesTest, CountsByGroupOfAllOrOfSomeUnderTheAccessGranted) {
  ASSERT_TRUE(junk(root() / "Camera/a.jpg", 1, 1));
  ASSERT_TRUE(junk(root() / "Camera/b.jpg", 1, 2));
  ASSERT_TRUE(junk(root() / "Camera/ScreenRecording_01.mp4", 1, 3));
  ASSERT_TRUE(junk(root() / "WhatsApp Images/c.jpg", 1, 4));
  ASSERT_TRUE(junk(root() / "WhatsApp Images/d.mp4", 1, 5));
  ASSERT_TRUE(junk(root() / "e.jpg", 1, 6));
  ASSERT_TRUE(writeBytes(root() / "Camera/voice.m4a", "not counted"));
  open();
  EXPECT_EQ(counts(), (Counts{{{"", false}, {1, 0}},
                              {{"Camera", false}, {2, 0}},
                              {{"Camera", true}, {0, 1}},
                              {{"WhatsApp Images", false}, {1, 1}}}));
  const std::string a = identifierOf("a.jpg");
  const std::string c = identifierOf("c.jpg");
  const std::string d = identifierOf("d.mp4");
  const std::string recording = identifierOf("ScreenRecording_01.mp4");
  EXPECT_EQ(counts(std::vector<std::string>{a, d, a, "nothing/L0/001", d}),
            (Counts{{{"Camera", false}, {1, 0}}, {{"WhatsApp Images", false}, {0, 1}}}));
  EXPECT_TRUE(counts(std::vector<std::string>{}).empty());

  // The counts follow a move and a removal.
  fs::rename(root() / "Camera/b.jpg", root() / "WhatsApp Images/b.jpg");
  library_->refresh();
  ASSERT_TRUE(change([&](ChangeRequests& r) {
                r.deleteAssets(*library_->fetchAssetsWithLocalIdentifiers({d}));
              }).first);
  EXPECT_EQ(counts(), (Counts{{{"", false}, {1, 0}},
                              {{"Camera", false}, {1, 0}},
                              {{"Camera", true}, {0, 1}},
                              {{"WhatsApp Images", false}, {2, 0}}}));

  // Limited access shows its albums' assets only, and nothing of the others.
  FolderPhotoLibraryOptions limited = defaults();
  limited.access = authorization::kLimited;
  limited.limitedAlbums = std::vector<std::string>{"Camera"};
  open(std::move(limited));
  EXPECT_EQ(counts(), (Counts{{{"Camera", false}, {1, 0}}, {{"Camera", true}, {0, 1}}}));
  EXPECT_EQ(names(PageQuery()), (std::vector<std::string>{"a.jpg", "ScreenRecording_01.mp4"}));
  const auto entries = library_->fetchEntries({recording, c, a});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0] && !entries[1] && entries[2]);
  EXPECT_EQ(counts(std::vector<std::string>{a, c}), (Counts{{{"Camera", false}, {1, 0}}}));

  FolderPhotoLibraryOptions denied = defaults();
  denied.access = authorization::kDenied;
  open(std::move(denied));
  EXPECT_TRUE(counts().empty());
  EXPECT_TRUE(counts(std::vector<std::string>{a}).empty());
  EXPECT_TRUE(library_->fetchPage(PageQuery()).entries.empty());
  EXPECT_EQ(library_->fetchEntries({a, c}).size(), 2u);
  EXPECT_FALSE(library_->fetchEntries({a, c})[0]);
}

// A first indexing takes hundreds of files in one batch, which counts its groups itself; the
// counts must be those of the rows, and later arrivals, moves and removals keep them so.
TEST_F(FolderLibraryPagesTest, CountsOfALargeFirstBatchFollowLaterChanges) {
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(junk(root() / "Camera" / ("p" + std::to_string(i) + ".jpg"), 1, i));
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(junk(root() / "Camera" / ("ScreenRecording_" + std::to_string(i) + ".mp4"), 1, i));
  }
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(junk(root() / "WhatsApp Images" / ("v" + std::to_string(i) + ".mp4"), 1, i));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(junk(root() / ("r" + std::to_string(i) + ".jpg"), 1, i));
  }
  open();
  EXPECT_EQ(counts(), (Counts{{{"", false}, {50, 0}},
                              {{"Camera", false}, {150, 0}},
                              {{"Camera", true}, {0, 40}},
                              {{"WhatsApp Images", false}, {0, 70}}}));

  // One more arrival is counted by the catalog's own trigger, which the batch put back.
  ASSERT_TRUE(junk(root() / "WhatsApp Images/new.jpg", 1, 1));
  fs::rename(root() / "Camera/p0.jpg", root() / "WhatsApp Images/p0.jpg");
  library_->refresh();
  ASSERT_TRUE(change([&](ChangeRequests& r) {
                r.deleteAssets(
                    *library_->fetchAssetsWithLocalIdentifiers({identifierOf("r0.jpg")}));
              }).first);
  EXPECT_EQ(counts(), (Counts{{{"", false}, {49, 0}},
                              {{"Camera", false}, {149, 0}},
                              {{"Camera", true}, {0, 40}},
                              {{"WhatsApp Images", false}, {2, 70}}}));
  // And the catalog's counts are what it holds, read again.
  open();
  EXPECT_EQ(counts(), (Counts{{{"", false}, {49, 0}},
                              {{"Camera", false}, {149, 0}},
                              {{"Camera", true}, {0, 40}},
                              {{"WhatsApp Images", false}, {2, 70}}}));
}

TEST_F(FolderLibraryPagesTest, EntriesOfIdentifiersInTheOrderAsked) {
  ASSERT_TRUE(junk(root() / "Trips/a.jpg", 3, 1));
  ASSERT_TRUE(junk(root() / "b.jpg", 4, 2));
  open();
  const std::string a = identifierOf("a.jpg");
  const std::string b = identifierOf("b.jpg");
  const auto entries = library_->fetchEntries({b, "nothing", a, b});
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(entries[0] && entries[2] && entries[3]);
  EXPECT_FALSE(entries[1]);
  EXPECT_EQ(fileOf(*entries[0]), "b.jpg");
  EXPECT_EQ(fileOf(*entries[2]), "a.jpg");
  EXPECT_EQ(entries[2]->group, (SourceGroup{"Trips", {"Trips"}, false}));
  EXPECT_EQ(entries[2]->position.bytes, 3);
  EXPECT_EQ(entries[2]->asset.localIdentifier, a);
  // What a page lists of an asset is what its entry says.
  const LibraryPage page = library_->fetchPage(PageQuery());
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].position, entries[2]->position);
  EXPECT_EQ(page.entries[0].resources.size(), entries[2]->resources.size());
}

// The bytes are those of every file of the asset, kept as its files change.
TEST_F(FolderLibraryPagesTest, BytesAreTheSumOfTheAssetsFiles) {
  if (!demo::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg program to make videos with";
  ASSERT_TRUE(demo::writeJpeg(root() / "IMG_0001.JPG", 32, 24, 1));
  demo::VideoClip spec;
  spec.width = 32;
  spec.height = 24;
  spec.seconds = 0.5;
  ASSERT_TRUE(demo::writeVideo(root() / "IMG_0001.MOV", spec));
  open();
  const auto sum = [&] {
    return static_cast<std::int64_t>(fs::file_size(root() / "IMG_0001.JPG") +
                                     fs::file_size(root() / "IMG_0001.MOV"));
  };
  LibraryPage page = library_->fetchPage(PageQuery());
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].resources.size(), 2u);
  EXPECT_EQ(page.entries[0].position.bytes, sum());
  // The clip grows: the asset is read again, and its sum follows.
  spec.seconds = 2;
  ASSERT_TRUE(demo::writeVideo(root() / "IMG_0001.MOV", spec));
  library_->refresh();
  page = library_->fetchPage(PageQuery());
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].position.bytes, sum());
}

// A catalog of version 3 gains the sums, the capture flags, the counts and the last row.
TEST_F(FolderLibraryPagesTest, AVersionThreeCatalogIsUpgradedInPlace) {
  ASSERT_TRUE(junk(root() / "Camera/small.jpg", 2, 1));
  ASSERT_TRUE(junk(root() / "Camera/big.jpg", 20, 2));
  ASSERT_TRUE(junk(root() / "Camera/RPReplay_Final2.mp4", 9, 3));
  open();
  const LibraryPage before = library_->fetchPage(inOrder(PageOrder::kLargest));
  const auto countsBefore = counts();
  close();
  ASSERT_TRUE(runSql(catalogFile(),
                     "DROP TRIGGER assets_counted; DROP TRIGGER assets_uncounted; "
                     "DROP TRIGGER assets_recounted; DROP TABLE group_counts; "
                     "DROP INDEX assets_by_bytes; ALTER TABLE assets DROP COLUMN bytes; "
                     "ALTER TABLE assets DROP COLUMN capture; "
                     "DELETE FROM library WHERE key = 'last_row'; PRAGMA user_version = 3;"));
  open();
  const LibraryPage after = library_->fetchPage(inOrder(PageOrder::kLargest));
  ASSERT_EQ(after.entries.size(), 3u);
  std::vector<std::pair<std::string, std::int64_t>> sizes;
  for (const LibraryEntry& entry : after.entries) {
    sizes.emplace_back(fileOf(entry), entry.position.bytes);
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"big.jpg", 20}, {"RPReplay_Final2.mp4", 9}, {"small.jpg", 2}}));
  EXPECT_TRUE(after.entries[1].group.capture);
  EXPECT_EQ(after.mark, before.mark);
  EXPECT_EQ(counts(), countsBefore);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
