/*
 * Exports photo library assets into a cache folder of previews and checks the answers, the files
 * left behind and the pruning of old ones. A request passes through mediaUrl() to a job on a
 * serial queue, which looks the asset up and either answers from the cache or starts a write to a
 * temporary file. The test ends that write by hand with finishNextWrite(), after which the file
 * takes its preview name and the call is answered. Queue, fakes and folder are shared by these
 * steps, so files and counts are settled once the queue is drained.
 */
#include "media/media_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dispatch/worker_pool.h"
#include "fakes/call_capture.h"
#include "fakes/fake_platform.h"
#include "storage/folders.h"

namespace dd::media {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using testing::CallCapture;

class MediaFilesTest : public ::testing::Test {
 protected:
  // The initialisers rely on the declaration order of the members: folder_ exists before its path
  // goes to the fakes, and the queue exists before media_ is built on it. Destruction runs the
  // other way, so the folder goes last.
  MediaFilesTest()
      : fake_(testing::makeFakePlatform(folder_.path())),
        scanQueue_(std::make_unique<dispatch::SerialQueue>("org.dedodurur.app.scan",
                                                           dispatch::Priority::kUserInitiated)),
        media_(std::make_unique<MediaFiles>(fake_.photos, fake_.resources, fake_.typeRegistry,
                                            fake_.environment, *scanQueue_)) {}
  // Drain first: a job still on the queue could start another write after the pending ones were
  // dropped.
  ~MediaFilesTest() override {
    scanQueue_->waitUntilIdleForTesting();
    fake_.resources->dropPendingWrites();
  }

  static platform::Asset asset(const std::string& id, int mediaType) {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = mediaType;
    return asset;
  }

  void addAsset(const std::string& id, int mediaType, const std::string& uti) {
    platform::AssetResource resource;
    resource.assetLocalIdentifier = id;
    resource.type = mediaType == platform::media_type::kVideo ? platform::resource_type::kVideo
                                                              : platform::resource_type::kPhoto;
    // The name has no extension, so a preview's extension has to come from the type identifier or
    // the media type.
    resource.originalFilename = "IMG_0001";
    resource.uniformTypeIdentifier = uti;
    fake_.photos->addAsset(asset(id, mediaType), {resource});
  }

  void addVideo(const std::string& id) {
    addAsset(id, platform::media_type::kVideo, "com.apple.quicktime-movie");
  }

  // Calls mediaUrl() and drains scanQueue; an export is then still waiting for its write.
  std::unique_ptr<CallCapture> request(const std::string& uri) {
    auto capture = std::make_unique<CallCapture>(Json{{"uri", uri}});
    media_->mediaUrl(capture->call());
    scanQueue_->waitUntilIdleForTesting();
    return capture;
  }

  fs::path videoFolder() const { return folder_.path() / "Library" / "Caches" / "video_preview"; }

  fs::path previewFor(const std::string& id, const std::string& extension = "mov") const {
    return videoFolder() / (storage::sha256Hex(id) + "." + extension);
  }

  // Every entry of the cache folder, hidden ones included.
  std::set<std::string> cachedNames() const {
    std::set<std::string> names;
    std::error_code error;
    // The error_code overloads turn a folder that does not exist yet into an empty set instead of
    // an exception.
    for (fs::directory_iterator it(videoFolder(), error), end; !error && it != end;
         it.increment(error)) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

  void writeEntry(const std::string& name, int hoursOld, const std::string& bytes = "old") {
    const fs::path path = videoFolder() / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    // Set the date last, because writing would put it back to the present. The stream above is a
    // temporary and is closed at the end of its line.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hoursOld));
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempFolder folder_;
  testing::FakePlatform fake_;
  std::unique_ptr<dispatch::SerialQueue> scanQueue_;
  std::unique_ptr<MediaFiles> media_;
};

// Names in the pruning table that stand for files whose names the test learns as it runs.
constexpr const char* kPreviewEntry = "@preview";  // the preview the call asks for
constexpr const char* kRunningEntry = "@running";  // the temporary file of a running export

enum class EntryKind { kFile, kDanglingLink };

// `name` is a file name or one of the @ placeholders. `hoursOld` has no effect on a dangling link.
struct Entry {
  std::string name;
  int hoursOld = 0;
  EntryKind kind = EntryKind::kFile;
};

struct PruneCase {
  const char* name;
  std::vector<Entry> entries;
  // What is left of `entries` once the call's job has run (before any export finishes).
  std::set<std::string> survivors;
};

class MediaPruneTest : public MediaFilesTest, public ::testing::WithParamInterface<PruneCase> {};

// Builds the folder entry by entry, asks for V1 and compares the folder twice: after the job, and
// again after the pending exports have finished.
TEST_P(MediaPruneTest, KeepsTheNewestEntriesOnceTheFolderIsFull) {
  const PruneCase& c = GetParam();
  addVideo("V1");
  addVideo("RUNNING");
  // Maps the placeholders to real names. The running export's name is chosen when it starts, so it
  // stays blank until then.
  std::map<std::string, std::string> actual{{kPreviewEntry, previewFor("V1").filename()},
                                            {kRunningEntry, ""}};
  bool cacheHit = false;
  std::unique_ptr<CallCapture> running;
  for (const Entry& entry : c.entries) {
    // The table lists the running export first, so its own job finds an empty folder and prunes
    // nothing.
    if (entry.name == kRunningEntry) {
      running = request("RUNNING");
      ASSERT_EQ(fake_.resources->pendingWrites(), 1u);
      // A real manager has begun the file by now; the fake writes only when finished.
      const fs::path temporary = fake_.resources->writes().back().file;
      actual[kRunningEntry] = temporary.filename();
      // At 100 hours this would be the first file to go by age, so its survival shows that a
      // running export is exempt.
      writeEntry(temporary.filename(), entry.hoursOld, "partial");
    } else if (entry.kind == EntryKind::kDanglingLink) {
      fs::create_directories(videoFolder());
      // last_write_time() follows links, so asking for the date of this one fails for want of a
      // target.
      fs::create_symlink(videoFolder() / "nowhere", videoFolder() / entry.name);
    } else {
      cacheHit = cacheHit || entry.name == kPreviewEntry;
      writeEntry(actual.count(entry.name) ? actual[entry.name] : entry.name, entry.hoursOld);
    }
  }
  auto resolve = [&](std::set<std::string> names) {
    std::set<std::string> resolved;
    for (const auto& name : names) resolved.insert(actual.count(name) ? actual[name] : name);
    return resolved;
  };
  // Taken after the setup, so that the write of a running export is not mistaken for one made for
  // V1.
  const std::size_t writesBefore = fake_.resources->writes().size();

  const auto capture = request("ph://V1");

  // The fake has written nothing for V1 yet, so the folder holds just what pruning spared.
  EXPECT_EQ(cachedNames(), resolve(c.survivors));
  if (cacheHit) {
    EXPECT_EQ(capture->result(), Json({{"path", previewFor("V1").string()}}));
    EXPECT_EQ(fake_.resources->writes().size(), writesBefore);
    return;
  }
  EXPECT_FALSE(capture->answered());
  while (fake_.resources->pendingWrites() > 0) fake_.resources->finishNextWrite(true);
  EXPECT_EQ(capture->result(), Json({{"path", previewFor("V1").string()}}));
  if (running) {
    EXPECT_EQ(running->result(), Json({{"path", previewFor("RUNNING").string()}}));
  }
  // Finishing an export renames its file but prunes nothing more. With five plain entries, three
  // survive and V1's preview makes four. With a running export, three old files and two previews
  // make five.
  std::set<std::string> after = resolve(c.survivors);
  // Without a running export the mapped name is blank, erase() returns 0 and no RUNNING preview is
  // expected.
  if (after.erase(actual[kRunningEntry]) > 0) after.insert(previewFor("RUNNING").filename());
  after.insert(previewFor("V1").filename());
  EXPECT_EQ(cachedNames(), after);
}

// Four visible entries stay, while a fifth brings the folder down to the three newest: of files
// aged 1 to 5 hours, those of 4 and 5 hours go. Hidden files are neither counted nor deleted, so
// .DS_Store beside five visible files leaves a, b, c and itself. A running export makes five with
// four old files, so d.mov goes while the export's older file stays. A cache hit skips pruning
// even with ten entries.
INSTANTIATE_TEST_SUITE_P(
    Pruning, MediaPruneTest,
    ::testing::ValuesIn(std::vector<PruneCase>{
        {"FourEntriesAllStay",
         {{"a.mov", 1}, {"b.mov", 2}, {"c.mov", 3}, {"d.mov", 4}},
         {"a.mov", "b.mov", "c.mov", "d.mov"}},
        // Names out of age order: the dates decide, not the names.
        {"FiveEntriesKeepTheThreeNewest",
         {{"c.mov", 1}, {"a.mov", 2}, {"e.mov", 3}, {"b.mov", 4}, {"d.mov", 5}},
         {"c.mov", "a.mov", "e.mov"}},
        {"CacheHitDeletesNothing",
         {{kPreviewEntry, 100},
          {"1.mov", 1},
          {"2.mov", 2},
          {"3.mov", 3},
          {"4.mov", 4},
          {"5.mov", 5},
          {"6.mov", 6},
          {"7.mov", 7},
          {"8.mov", 8},
          {"9.mov", 9}},
         {kPreviewEntry, "1.mov", "2.mov", "3.mov", "4.mov", "5.mov", "6.mov", "7.mov", "8.mov",
          "9.mov"}},
        {"EntryWithoutADateCountsAsOldest",
         {{"link.mov", 0, EntryKind::kDanglingLink},
          {"a.mov", 1},
          {"b.mov", 2},
          {"c.mov", 3},
          {"d.mov", 4}},
         {"a.mov", "b.mov", "c.mov"}},
        {"HiddenFilesDoNotCount",
         {{".DS_Store", 100},
          {".x.tmp", 200},
          {"a.mov", 1},
          {"b.mov", 2},
          {"c.mov", 3},
          {"d.mov", 4}},
         {".DS_Store", ".x.tmp", "a.mov", "b.mov", "c.mov", "d.mov"}},
        {"HiddenFilesAreNotDeleted",
         {{".DS_Store", 100}, {"a.mov", 1}, {"b.mov", 2}, {"c.mov", 3}, {"d.mov", 4}, {"e.mov", 5}},
         {".DS_Store", "a.mov", "b.mov", "c.mov"}},
        // The running export's file counts, so one old file goes, but the file itself stays.
        {"RunningExportKeepsItsTemporaryFile",
         {{kRunningEntry, 100}, {"a.mov", 1}, {"b.mov", 2}, {"c.mov", 3}, {"d.mov", 4}},
         {kRunningEntry, "a.mov", "b.mov", "c.mov"}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaFilesTest, ExportAnswersOnceTheWriteIsCompleteThenTheFileIsCached) {
  addVideo("V1");

  const auto capture = request("ph://V1");

  // The job is done but the write is not; an answer now would name a path with no file behind it.
  EXPECT_FALSE(capture->answered());
  const auto writes = fake_.resources->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].resource.assetLocalIdentifier, "V1");
  EXPECT_TRUE(writes[0].options.networkAccessAllowed);
  EXPECT_EQ(writes[0].file.parent_path(), videoFolder());
  // The pattern is an uppercase random UUID: its third group starts with the version, 4, and its
  // fourth with the variant, one of 8, 9, A or B. There is no leading dot, so pruning counts the
  // file as visible.
  EXPECT_TRUE(std::regex_match(
      writes[0].file.filename().string(),
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.tmp")))
      << writes[0].file;

  fake_.resources->finishNextWrite(true, "the whole movie");

  const fs::path preview = previewFor("V1");
  EXPECT_EQ(capture->result(), Json({{"path", preview.string()}}));
  EXPECT_EQ(readFile(preview), "the whole movie");
  EXPECT_EQ(cachedNames(), std::set<std::string>{preview.filename()});

  // Without the prefix it is the same asset, and so the same file.
  const auto again = request("V1");
  EXPECT_EQ(again->result(), Json({{"path", preview.string()}}));
  // writes() keeps finished writes as well, so a count still at one means that the second request
  // was a cache hit.
  EXPECT_EQ(fake_.resources->writes().size(), 1u);
}

struct ExtensionCase {
  const char* name;
  int mediaType;
  const char* uti;
  const char* extension;
};

class MediaExtensionTest : public MediaFilesTest,
                           public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(MediaExtensionTest, NamesThePreviewByTheResourceType) {
  const ExtensionCase& c = GetParam();
  addAsset("A1", c.mediaType, c.uti);

  const auto capture = request("A1");
  fake_.resources->finishNextWrite(true);

  const fs::path preview = previewFor("A1", c.extension);
  EXPECT_EQ(capture->result(), Json({{"path", preview.string()}}));
  EXPECT_TRUE(fs::is_regular_file(preview));
}

// A known type identifier picks the extension. An unknown one falls back on the media type: mov
// for video, jpg for images and audio.
INSTANTIATE_TEST_SUITE_P(
    Extensions, MediaExtensionTest,
    ::testing::ValuesIn(std::vector<ExtensionCase>{
        {"QuickTime", platform::media_type::kVideo, "com.apple.quicktime-movie", "mov"},
        {"Mpeg4", platform::media_type::kVideo, "public.mpeg-4", "mp4"},
        {"Heic", platform::media_type::kImage, "public.heic", "heic"},
        {"UnknownVideo", platform::media_type::kVideo, "com.example.unknown", "mov"},
        {"UnknownImage", platform::media_type::kImage, "com.example.unknown", "jpg"},
        {"UnknownAudio", platform::media_type::kAudio, "", "jpg"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct LookupCase {
  const char* name;
  Json options;
  bool answeredAtOnce;
};

class MediaLookupTest : public MediaFilesTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(MediaLookupTest, AnswersAnEmptyPathWithoutExporting) {
  const LookupCase& c = GetParam();
  fake_.photos->addAsset(asset("BARE", platform::media_type::kVideo));

  CallCapture capture(c.options);
  media_->mediaUrl(capture.call());
  // Looked at before the drain, so that an answer from the queue cannot pass for one given during
  // the call. The other rows claim nothing here, as their job may already have run.
  if (c.answeredAtOnce) {
    EXPECT_TRUE(capture.answered()) << "answered on the calling thread";
  }
  scanQueue_->waitUntilIdleForTesting();

  EXPECT_EQ(capture.result(), Json({{"path", ""}}));
  EXPECT_EQ(fake_.photos->fetchCount(), c.answeredAtOnce ? 0u : 1u);
  EXPECT_TRUE(fake_.resources->writes().empty());
  EXPECT_TRUE(cachedNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Lookups, MediaLookupTest,
                         ::testing::ValuesIn(std::vector<LookupCase>{
                             {"NoUri", Json::object(), true},
                             {"EmptyUri", {{"uri", ""}}, true},
                             {"PrefixOnly", {{"uri", "ph://"}}, false},
                             {"UnknownAsset", {{"uri", "ph://NOPE"}}, false},
                             {"AssetWithoutResources", {{"uri", "ph://BARE"}}, false},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExportFailureCase {
  const char* name;
  bool writeSucceeds;
  bool previewPathTaken;  // by a folder, after the job looked and before the write finished
};

class MediaExportFailureTest : public MediaFilesTest,
                               public ::testing::WithParamInterface<ExportFailureCase> {};

TEST_P(MediaExportFailureTest, LeavesNoTemporaryFileAndAnswersAnEmptyPath) {
  const ExportFailureCase& c = GetParam();
  addVideo("V1");
  // request() has drained the job, so the cache was already found empty and the write is pending
  // before the path gets blocked.
  const auto capture = request("V1");
  const fs::path preview = previewFor("V1");
  if (c.previewPathTaken) {
    fs::create_directories(preview);
    std::ofstream(preview / "inside") << "keeps the folder from being replaced";
  }

  fake_.resources->finishNextWrite(c.writeSucceeds);

  EXPECT_EQ(capture->result(), Json({{"path", ""}}));
  // The blocking folder is expected to stay, but the temporary file must be gone whether the write
  // or the rename failed.
  const std::set<std::string> expected =
      c.previewPathTaken ? std::set<std::string>{preview.filename()} : std::set<std::string>{};
  EXPECT_EQ(cachedNames(), expected);
  // exists() would not do here, since in the rename case the folder itself sits at that path.
  EXPECT_FALSE(fs::is_regular_file(preview));
}

INSTANTIATE_TEST_SUITE_P(Failures, MediaExportFailureTest,
                         ::testing::ValuesIn(std::vector<ExportFailureCase>{
                             {"WriteFails", false, false},
                             {"RenameFails", true, true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// No preview exists until a write finishes, so the second request misses the cache too and starts
// an export of its own.
TEST_F(MediaFilesTest, TwoExportsOfOneAssetBothAnswerTheSameCompleteFile) {
  addVideo("V1");

  const auto first = request("ph://V1");
  const auto second = request("V1");  // the first is still exporting: scanQueue is free

  const auto writes = fake_.resources->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].file, writes[1].file);
  fake_.resources->finishNextWrite(true, "first complete copy");
  const fs::path preview = previewFor("V1");
  EXPECT_EQ(first->result(), Json({{"path", preview.string()}}));
  EXPECT_FALSE(second->answered());
  // The later write replaces the preview under the same path, so the path given to the first
  // caller still leads to a complete file.
  fake_.resources->finishNextWrite(true, "second complete copy");

  EXPECT_EQ(second->result(), Json({{"path", preview.string()}}));
  EXPECT_EQ(readFile(preview), "second complete copy");
  EXPECT_EQ(cachedNames(), std::set<std::string>{preview.filename()});
}

TEST_F(MediaFilesTest, JobWaitsForTheTaskOccupyingScanQueue) {
  addVideo("V1");
  std::latch release(1);
  // Keeps the serial queue busy, so the job behind this task cannot start until the latch opens.
  scanQueue_->post([&release] { release.wait(); });

  CallCapture capture(Json{{"uri", "V1"}});
  media_->mediaUrl(capture.call());

  // No fetch yet shows that mediaUrl() left the lookup to the queue and returned without waiting.
  // EXPECT lets a failing test go on to count_down(); returning here would leave the queue blocked
  // and the fixture's destructor waiting for it.
  EXPECT_EQ(fake_.photos->fetchCount(), 0u);
  EXPECT_EQ(fake_.resources->pendingWrites(), 0u);
  release.count_down();
  scanQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.resources->pendingWrites(), 1u);
  EXPECT_FALSE(capture.answered());
}

TEST_F(MediaFilesTest, ExportFinishingAfterTheSubsystemIsGoneStillAnswers) {
  addVideo("V1");
  const auto capture = request("V1");

  // The pending write outlives MediaFiles, so its completion must carry what it needs to rename
  // the file and answer, without using the destroyed object.
  media_.reset();
  fake_.resources->finishNextWrite(true);

  EXPECT_EQ(capture->result(), Json({{"path", previewFor("V1").string()}}));
}

}  // namespace
}  // namespace dd::media
