/*
 * Renders thumbnails from fake images and checks their size, their cache files and when a call is
 * answered. thumbnail() works out the identifier and the size, then answers on the calling thread
 * if a cached file exists and photo access still shows the asset. Otherwise a job on a queue of
 * four slots fetches the asset, asks for a high-quality image and, failing that, a fast local one,
 * and writes the JPEG file. Fakes, queue and folder are shared by these steps, so files and counts
 * are settled once the queue is drained.
 */
#include "media/thumbnails.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatch/worker_pool.h"
#include "fakes/call_capture.h"
#include "fakes/fake_cache_keeper.h"
#include "fakes/fake_platform.h"
#include "storage/folders.h"

namespace dd::media {
namespace {

namespace fs = std::filesystem;
using bridge::Json;
using platform::DeliveryMode;
using testing::CallCapture;
using testing::FakeImage;

// The upper end of the range: a size this large must reach both the request and the file name
// without overflowing.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

class ThumbnailsTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so the folder's path is ready for the fakes and
  // the queue for thumbnails_.
  ThumbnailsTest()
      : fake_(testing::makeFakePlatform(folder_.path())),
        thumbQueue_(std::make_unique<dispatch::OperationQueue>("org.dedodurur.app.thumbs", 4,
                                                               dispatch::Priority::kUserInitiated)),
        thumbnails_(fake_.photos, fake_.images, fake_.environment, *thumbQueue_) {}

  static platform::Asset photo(const std::string& id) {
    platform::Asset asset;
    asset.localIdentifier = id;
    asset.mediaType = platform::media_type::kImage;
    return asset;
  }

  void addPhoto(const std::string& id) { fake_.photos->addAsset(photo(id)); }

  // The image is registered for a single delivery mode, so a request in the other mode finds none.
  // With `encodable` false the image is delivered but yields no JPEG data.
  void addPhotoWithImage(const std::string& id,
                         DeliveryMode mode = DeliveryMode::kHighQualityFormat,
                         bool encodable = true) {
    addPhoto(id);
    fake_.images->setImage(id, mode, std::make_shared<FakeImage>(300, 400, encodable));
  }

  // Calls thumbnail() and drains the queue; the capture holds the answer.
  std::unique_ptr<CallCapture> render(Json options) {
    auto capture = std::make_unique<CallCapture>(std::move(options));
    thumbnails_.thumbnail(capture->call());
    // Image requests are synchronous on the queue, so the answer is in the capture once the queue
    // is idle.
    thumbQueue_->waitUntilIdleForTesting();
    return capture;
  }

  fs::path thumbsFolder() const { return folder_.path() / "Library" / "Caches" / "thumbs2"; }

  fs::path fileFor(const std::string& key) const {
    return thumbsFolder() / (storage::sha256Hex(key) + ".jpg");
  }

  // Every entry of the thumbnail folder, hidden ones (temporary files) included.
  std::vector<std::string> cachedNames() const {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that was never made gives an empty list. So does a plain file at this path, which
    // one failure case puts there and which a directory_iterator would reject with an exception.
    if (!fs::is_directory(thumbsFolder(), error)) return names;
    for (const auto& entry : fs::directory_iterator(thumbsFolder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempFolder folder_;
  testing::FakePlatform fake_;
  std::unique_ptr<dispatch::OperationQueue> thumbQueue_;
  Thumbnails thumbnails_;
};

// `width` and `height` are the size expected once defaults and the minimum have been applied, not
// the values sent.
struct SizeCase {
  const char* name;
  Json sizeOptions;
  std::int64_t width;
  std::int64_t height;
};

class ThumbnailSizeTest : public ThumbnailsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ThumbnailSizeTest, RendersAndNamesTheFileByTheEffectiveSize) {
  const SizeCase& size = GetParam();
  addPhotoWithImage("P1");
  Json options = size.sizeOptions;
  options["uri"] = "ph://P1";

  const auto capture = render(options);

  const fs::path expected =
      fileFor("P1_" + std::to_string(size.width) + "_" + std::to_string(size.height));
  EXPECT_EQ(capture->result(), Json({{"path", expected.string()}}));
  // The bytes as the image encodes them: no second scaling after delivery.
  EXPECT_EQ(readFile(expected), FakeImage(300, 400).jpegData(0.86));
  const auto requests = fake_.images->requests();
  // A single request, because the high-quality image was delivered and the fast fallback was not
  // needed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].localIdentifier, "P1");
  EXPECT_EQ(requests[0].target.width, size.width);
  EXPECT_EQ(requests[0].target.height, size.height);
}

// Whole numbers below 64 are raised to 64 and larger ones pass unchanged, with no upper limit. A
// whole double counts as an integer, so 3.0 becomes 3 and then 64. Values of another kind give the
// default instead of being converted: a height of 0.5 or false yields 1080, not 64, and the text
// "300" yields 1080, not 300. The two sides are settled separately, so a width of 300 alone gives
// 300 by 1080.
INSTANTIATE_TEST_SUITE_P(
    Options, ThumbnailSizeTest,
    ::testing::ValuesIn(std::vector<SizeCase>{
        {"Defaults", Json::object(), 720, 1080},
        {"OnlyWidth", {{"width", 300}}, 300, 1080},
        {"OnlyHeight", {{"height", 300}}, 720, 300},
        {"Zero", {{"width", 0}, {"height", 0}}, 64, 64},
        {"Negative", {{"width", -1}, {"height", -500}}, 64, 64},
        {"BelowMinimum", {{"width", 10}, {"height", 63}}, 64, 64},
        {"Minimum", {{"width", 64}, {"height", 64}}, 64, 64},
        {"AboveMinimum", {{"width", 65}, {"height", 65}}, 65, 65},
        {"Huge", {{"width", 100000}, {"height", 100000}}, 100000, 100000},
        {"Int64Max", {{"width", kInt64Max}, {"height", kInt64Max}}, kInt64Max, kInt64Max},
        {"IntegralDoubles", {{"width", 3.0}, {"height", 2000.0}}, 64, 2000},
        {"Fractions", {{"width", 100.5}, {"height", 0.5}}, 720, 1080},
        {"Text", {{"width", "x"}, {"height", "300"}}, 720, 1080},
        {"Booleans", {{"width", true}, {"height", false}}, 720, 1080},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThumbnailsTest, OneFilePerAssetAndSizeWhateverTheUriPrefix) {
  addPhotoWithImage("P1");

  const auto prefixed = render({{"uri", "ph://P1"}});
  // render() has drained the queue after the first call, so the file is in place when this one
  // looks for it.
  const auto bare = render({{"uri", "P1"}});
  // Another size is another key, so this call renders afresh although a file for the same asset
  // exists.
  const auto larger = render({{"uri", "P1"}, {"width", 1440}, {"height", 2160}});

  const fs::path standard = fileFor("P1_720_1080");
  EXPECT_EQ(prefixed->result(), Json({{"path", standard.string()}}));
  EXPECT_EQ(bare->result(), Json({{"path", standard.string()}}));
  EXPECT_EQ(larger->result(), Json({{"path", fileFor("P1_1440_2160").string()}}));
  EXPECT_EQ(fake_.images->requests().size(), 2u) << "the bare URI should have hit the cache";
  EXPECT_EQ(cachedNames().size(), 2u);
}

struct MissingUriCase {
  const char* name;
  Json options;
  bool looksUp;  // the URI is not empty, so an (empty) identifier is looked up
};

class ThumbnailMissingUriTest : public ThumbnailsTest,
                                public ::testing::WithParamInterface<MissingUriCase> {};

TEST_P(ThumbnailMissingUriTest, AnswersAnEmptyPath) {
  const MissingUriCase& c = GetParam();
  CallCapture capture(c.options);
  thumbnails_.thumbnail(capture.call());
  // Checked before the drain: with no usable URI the call must answer by itself and queue nothing.
  if (!c.looksUp) {
    EXPECT_TRUE(capture.answered()) << "answered on the calling thread";
  }
  thumbQueue_->waitUntilIdleForTesting();

  EXPECT_EQ(capture.result(), Json({{"path", ""}}));
  if (c.looksUp) {
    // One fetch with one empty identifier: the prefix is stripped after the test for an empty URI,
    // so the lookup still takes place.
    EXPECT_EQ(fake_.photos->identifierFetches(), std::vector<std::vector<std::string>>{{""}});
  } else {
    EXPECT_EQ(fake_.photos->fetchCount(), 0u);
  }
  EXPECT_TRUE(cachedNames().empty());
}

// A URI that is not text, here the number 7, is treated like an absent one.
INSTANTIATE_TEST_SUITE_P(Options, ThumbnailMissingUriTest,
                         ::testing::ValuesIn(std::vector<MissingUriCase>{
                             {"Absent", Json::object(), false},
                             {"Empty", {{"uri", ""}}, false},
                             {"NotText", {{"uri", 7}}, false},
                             {"PrefixOnly", {{"uri", "ph://"}}, true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThumbnailsTest, CachedFileIsAnsweredOnTheCallingThreadWithoutAFetch) {
  // The asset was never in the library: a cached file is answered even for a deleted asset.
  const fs::path cached = fileFor("GONE_200_300");
  fs::create_directories(cached.parent_path());
  std::ofstream(cached) << "old thumbnail";

  CallCapture capture(Json{{"uri", "ph://GONE"}, {"width", 200}, {"height", 300}});
  thumbnails_.thumbnail(capture.call());

  // Checked before the drain, so the answer cannot be the work of a queued job.
  EXPECT_TRUE(capture.answered());
  EXPECT_EQ(capture.result(), Json({{"path", cached.string()}}));
  thumbQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.photos->fetchCount(), 0u);
  EXPECT_TRUE(fake_.images->requests().empty());
  // The content is no JPEG, yet it is answered and left as it was: a hit rests on the file being
  // there, not on what it holds.
  EXPECT_EQ(readFile(cached), "old thumbnail");
}

struct WithdrawnCase {
  const char* name;
  platform::AuthorizationStatus status;
  // Under limited access, the assets shown; the rendered photo is never among them.
  std::set<std::string> shown;
};

class ThumbnailWithdrawnAccessTest : public ThumbnailsTest,
                                     public ::testing::WithParamInterface<WithdrawnCase> {};

TEST_P(ThumbnailWithdrawnAccessTest, CachedFileIsNotAnsweredUntilAccessShowsTheAssetAgain) {
  addPhotoWithImage("P1");
  addPhotoWithImage("OTHER");
  const auto granted = render({{"uri", "ph://P1"}});
  const fs::path file = fileFor("P1_720_1080");
  ASSERT_EQ(granted->result(), Json({{"path", file.string()}}));
  // A baseline taken after the first render, against which the later checks show that no further
  // image was requested.
  const std::size_t renders = fake_.images->requests().size();

  fake_.photos->setAuthorizationStatus(GetParam().status);
  // The selection counts under limited access; the other rows pass an empty set.
  fake_.photos->setLimitedSelection(GetParam().shown);
  // The cached size, and one never rendered: neither may show the asset.
  for (const Json& options : {Json{{"uri", "ph://P1"}}, Json{{"uri", "ph://P1"}, {"width", 99}}}) {
    SCOPED_TRACE(options.dump());
    // The second set of options leads to P1_99_1080, which is not cached, so the refusal has to
    // hold on the rendering path as well as for a hit.
    const auto withdrawn = render(options);
    EXPECT_EQ(withdrawn->result(), Json({{"path", ""}}));
  }
  // Neither size got as far as an image request, so access is settled before rendering starts.
  EXPECT_EQ(fake_.images->requests().size(), renders);
  EXPECT_TRUE(fs::exists(file)) << "a refused hit keeps the file for when access comes back";
  EXPECT_FALSE(fs::exists(fileFor("P1_99_1080")));

  // The limited selection is left as it was, even where it is empty: under full access it no
  // longer hides the asset.
  fake_.photos->setAuthorizationStatus(platform::authorization::kAuthorized);
  CallCapture again(Json{{"uri", "ph://P1"}});
  thumbnails_.thumbnail(again.call());
  EXPECT_TRUE(again.answered()) << "a hit is answered on the calling thread";
  EXPECT_EQ(again.result(), Json({{"path", file.string()}}));
  thumbQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.images->requests().size(), renders);
}

// A status value outside the known ones is refused just like a denial. Limited access is refused
// when the selection lacks P1, whether it names another asset or nothing.
INSTANTIATE_TEST_SUITE_P(Access, ThumbnailWithdrawnAccessTest,
                         ::testing::ValuesIn(std::vector<WithdrawnCase>{
                             {"Denied", platform::authorization::kDenied, {}},
                             {"Restricted", platform::authorization::kRestricted, {}},
                             {"NotDetermined", platform::authorization::kNotDetermined, {}},
                             {"UnknownStatus", 9, {}},
                             {"LimitedToOtherAssets", platform::authorization::kLimited, {"OTHER"}},
                             {"LimitedToNothing", platform::authorization::kLimited, {}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThumbnailsTest, LimitedAccessThatShowsTheAssetAnswersTheCachedFileAtOnce) {
  addPhotoWithImage("P1");
  const auto granted = render({{"uri", "P1"}});
  const fs::path file = fileFor("P1_720_1080");
  ASSERT_EQ(granted->result(), Json({{"path", file.string()}}));

  fake_.photos->setAuthorizationStatus(platform::authorization::kLimited);
  // Naming P1 in the selection is what sets this apart from the refused limited cases; the status
  // is the same.
  fake_.photos->setLimitedSelection(std::set<std::string>{"P1"});
  CallCapture limited(Json{{"uri", "P1"}});
  thumbnails_.thumbnail(limited.call());

  EXPECT_TRUE(limited.answered());
  EXPECT_EQ(limited.result(), Json({{"path", file.string()}}));
  thumbQueue_->waitUntilIdleForTesting();
  EXPECT_EQ(fake_.images->requests().size(), 1u);
}

TEST_F(ThumbnailsTest, FallsBackToTheLocalFastImageWhenNoHighQualityOneComes) {
  // No high-quality image is registered for P1, so the first request comes back without one.
  addPhoto("P1");
  fake_.images->setImage("P1", DeliveryMode::kFastFormat, std::make_shared<FakeImage>(40, 60));

  const auto first = render({{"uri", "P1"}});

  const fs::path file = fileFor("P1_720_1080");
  EXPECT_EQ(first->result(), Json({{"path", file.string()}}));
  // The bytes of the 40 by 60 image show that the file came from the second request.
  EXPECT_EQ(readFile(file), FakeImage(40, 60).jpegData(0.86));
  const auto requests = fake_.images->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.mode, platform::ContentMode::kAspectFit);
    EXPECT_TRUE(request.options.synchronous);
    EXPECT_EQ(request.options.resizeMode, platform::ResizeMode::kFast);
    EXPECT_EQ(request.target.width, 720);
    EXPECT_EQ(request.target.height, 1080);
  }
  // The order matters: the better image is tried first and may be downloaded, while the fast one
  // is a last resort that must be available locally.
  EXPECT_EQ(requests[0].options.deliveryMode, DeliveryMode::kHighQualityFormat);
  EXPECT_TRUE(requests[0].options.networkAccessAllowed);
  EXPECT_EQ(requests[1].options.deliveryMode, DeliveryMode::kFastFormat);
  EXPECT_FALSE(requests[1].options.networkAccessAllowed);

  // The first render already fetched the asset, so the hit is measured against this count instead
  // of zero.
  const std::size_t fetches = fake_.photos->fetchCount();
  CallCapture again(Json{{"uri", "P1"}});
  thumbnails_.thumbnail(again.call());
  EXPECT_TRUE(again.answered());
  EXPECT_EQ(again.result(), Json({{"path", file.string()}}));
  EXPECT_EQ(fake_.photos->fetchCount(), fetches);
  // A thumbnail made from the fast image is cached like any other, so the high-quality request is
  // not repeated while the file exists.
  EXPECT_EQ(fake_.images->requests().size(), 2u);
}

// The faults stop a render at successive steps: looking the asset up, getting an image, encoding
// it and writing the file.
enum class Fault { kNoAsset, kNoImage, kUnencodableImage, kUnwritableFolder };

struct FailureCase {
  const char* name;
  Fault fault;
  std::size_t requests;
};

class ThumbnailFailureTest : public ThumbnailsTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ThumbnailFailureTest, AnswersAnEmptyPathAndLeavesNoFile) {
  switch (GetParam().fault) {
    case Fault::kNoAsset:
      break;
    case Fault::kNoImage:
      addPhoto("P1");
      break;
    case Fault::kUnencodableImage:
      // An image that arrives but cannot be encoded ends the render. The fast request is made when
      // no image comes, not when encoding fails, so one request is expected.
      addPhotoWithImage("P1", DeliveryMode::kHighQualityFormat, /*encodable=*/false);
      break;
    case Fault::kUnwritableFolder: {
      addPhotoWithImage("P1");
      // A file where the folder should be: the folder can be neither made nor written into.
      const fs::path caches = folder_.path() / "Library" / "Caches";
      fs::create_directories(caches);
      std::ofstream(caches / "thumbs2") << "not a folder";
      break;
    }
  }

  const auto capture = render({{"uri", "ph://P1"}});

  EXPECT_EQ(capture->result(), Json({{"path", ""}}));
  EXPECT_EQ(fake_.images->requests().size(), GetParam().requests);
  std::error_code error;
  // The error_code overload returns false instead of throwing, which matters where a plain file
  // takes the folder's place in the path.
  EXPECT_FALSE(fs::exists(fileFor("P1_720_1080"), error));
  EXPECT_TRUE(cachedNames().empty()) << "no thumbnail and no temporary file";
}

// The counts show how far a render got: none without an asset, two when both delivery modes come
// back empty, and one when the first image arrived but encoding or writing failed.
INSTANTIATE_TEST_SUITE_P(Failures, ThumbnailFailureTest,
                         ::testing::ValuesIn(std::vector<FailureCase>{
                             {"NoAsset", Fault::kNoAsset, 0},
                             {"NoImageFromEitherRequest", Fault::kNoImage, 2},
                             {"UnencodableImage", Fault::kUnencodableImage, 1},
                             {"UnwritableCacheFolder", Fault::kUnwritableFolder, 1},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThumbnailsTest, RendersFourAtOnceAndTheFifthWaitsForAFreeSlot) {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int mostActive = 0;
  int entered = 0;
  bool released = false;
  bool offQueue = false;
  // The gate runs inside an image request and holds the render there, so its slot stays taken
  // until the test lets go. The counters and flags above are guarded by `mutex`.
  fake_.images->setGate([&] {
    std::unique_lock lock(mutex);
    if (!thumbQueue_->isCurrent()) {
      offQueue = true;  // blocking here could hang the test thread itself
      return;
    }
    ++entered;
    mostActive = std::max(mostActive, ++active);
    changed.notify_all();
    // wait() gives up the mutex while it sleeps, so other renders can enter and be counted.
    // `released` stays true once set, so the fifth render passes straight through.
    changed.wait(lock, [&] { return released; });
    --active;
  });

  std::vector<std::unique_ptr<CallCapture>> captures;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "P" + std::to_string(i);
    addPhotoWithImage(id);
    captures.push_back(std::make_unique<CallCapture>(Json{{"uri", id}}));
    thumbnails_.thumbnail(captures.back()->call());
  }

  {
    std::unique_lock lock(mutex);
    // Waiting for the count rather than for a fixed time keeps this independent of thread
    // scheduling. `offQueue` also ends the wait, since four renders would never gather if they ran
    // elsewhere.
    changed.wait(lock, [&] { return active == 4 || offQueue; });
    EXPECT_FALSE(offQueue) << "renders must run on the thumbnail queue";
    EXPECT_EQ(entered, 4);
  }
  // Four renders are held at the gate and the fifth has no slot, so none of the five can have
  // answered.
  for (const auto& capture : captures) EXPECT_FALSE(capture->answered());
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a render cannot test the flag, find it false and then miss the
    // notification before it sleeps.
    released = true;
  }
  changed.notify_all();
  thumbQueue_->waitUntilIdleForTesting();

  // The maximum covers the whole run, including the time after the release, so a fifth render
  // running beside the other four would show up as 5.
  EXPECT_EQ(mostActive, 4);
  EXPECT_EQ(entered, 5);
  for (int i = 0; i < 5; ++i) {
    const fs::path file = fileFor("P" + std::to_string(i) + "_720_1080");
    EXPECT_EQ(captures[i]->result(), Json({{"path", file.string()}}));
  }
}

// The keeper hears of an answer before the file is tested and of a render around its writing,
// so that a sweep either removes the file before the test (and it is rendered again) or keeps
// it for the page; a file removed so is simply made again.
TEST_F(ThumbnailsTest, TheCacheKeeperHearsOfAnswersFirstAndAFileItRemovedIsRenderedAgain) {
  auto keeper = std::make_shared<testing::FakeCacheKeeper>();
  // The fixture's own thumbnails_ has no keeper, so a second object is built on the same fakes,
  // queue and cache folder.
  Thumbnails kept(fake_.photos, fake_.images, fake_.environment, *thumbQueue_, nullptr, keeper);
  addPhotoWithImage("P1");
  const fs::path file = fileFor("P1_720_1080");
  // Drains the queue on each call, so the events of one request are complete before the next
  // begins.
  auto ask = [&] {
    auto capture = std::make_unique<CallCapture>(Json{{"uri", "ph://P1"}});
    kept.thumbnail(capture->call());
    thumbQueue_->waitUntilIdleForTesting();
    return capture;
  };
  using Event = testing::FakeCacheKeeper::Event;

  EXPECT_EQ(ask()->result(), Json({{"path", file.string()}}));
  // The answer is announced first although there is no file yet; "begin" and "end" then enclose
  // the writing. The true in "end" goes with a file that was written.
  EXPECT_EQ(keeper->events(), (std::vector<Event>{
                                  {"answered", file, false},
                                  {"begin", file, false},
                                  {"end", file, true},
                              }));

  // This hit adds a single "answered" event, which brings the total to four.
  EXPECT_EQ(ask()->result(), Json({{"path", file.string()}}));
  EXPECT_EQ(fake_.images->requests().size(), 1u) << "a cached file is answered as it is";

  // A sweep that took the file just before the answer's test.
  keeper->onAnswered([](const fs::path& answered) { fs::remove(answered); });
  // The hook removes the file during the "answered" event. The test for the file comes after it,
  // finds nothing and leads to a new render; in the opposite order the call would answer a path
  // whose file is gone.
  EXPECT_EQ(ask()->result(), Json({{"path", file.string()}}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fake_.images->requests().size(), 2u);
  const std::vector<Event> events = keeper->events();
  // Three events from the first render, one from the hit and three from the second render. The new
  // file is not announced as answered again, or the hook would have removed it too.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events.back(), (Event{"end", file, true}));
}

}  // namespace
}  // namespace dd::media
