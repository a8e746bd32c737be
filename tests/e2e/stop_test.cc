// SIGTERM while long work runs: the program ends with status 0, keeps every analysis record
// it had saved and the batch it was working on, and leaves no half-made rendition behind.
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <optional>

#include "demo_media.h"
#include "e2e/program_fixture.h"

namespace {

using namespace dd::e2e;

// Only tells a hang from an exit: how fast the exit is, bench/stop_bench measures.
constexpr int kHangLimitMs = 15'000;
// Polls for work to be in flight end after this many calls; a pass that gets there never
// takes that many.
constexpr int kMostPolls = 100'000;

// What one analysis record says of the file it describes.
struct SavedRecord {
  std::int64_t size = 0;
  bool hashed = false;
};

// The analysis records in the catalog file, by file key; read while the program may write.
std::map<std::string, SavedRecord> savedRecords(const fs::path& catalog) {
  std::map<std::string, SavedRecord> records;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return records;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT file_key, size, hash IS NOT NULL FROM similarity_analysis", -1,
                         &query, nullptr) == SQLITE_OK) {
    while (sqlite3_step(query) == SQLITE_ROW) {
      records[reinterpret_cast<const char*>(sqlite3_column_text(query, 0))] = {
          sqlite3_column_int64(query, 1), sqlite3_column_int(query, 2) != 0};
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return records;
}

Response callPlugin(const Running& app, const std::string& plugin, const std::string& method,
                    const Json& options = Json::object()) {
  return app.send(
      app.request(http::verb::post, "/bridge/" + plugin + "/" + method, options.dump()));
}

void writePhotos(const fs::path& library, int count, int width, int height) {
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(dd::demo::writeJpeg(library / "Camera" / ("IMG_" + std::to_string(i) + ".jpg"),
                                    width, height, i % 64));
  }
}

// 29 bytes claiming 16000x12000 pixels: within the pixel budget, so only the stop ends its
// decode once it has begun.
constexpr std::int64_t kBombBytes = 29;
void writeBomb(const fs::path& file) {
  std::string gif = "GIF89a";
  auto le16 = [&gif](int v) {
    gif.push_back(static_cast<char>(v & 0xff));
    gif.push_back(static_cast<char>(v >> 8));
  };
  le16(16000);
  le16(12000);
  gif.append({'\0', '\0', '\0', ','});
  le16(0);
  le16(0);
  le16(16000);
  le16(12000);
  gif.append({'\0', '\x02', '\x02', '\x4c', '\x01', '\0', ';'});
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << gif;
}

// Calls `method` of `plugin` until `ready` holds of its data; false if it never does.
bool pollUntil(const Running& app, const std::string& plugin, const std::string& method,
               const Json& options, const std::function<bool(const Json&)>& ready) {
  for (int i = 0; i < kMostPolls; ++i) {
    if (ready(callPlugin(app, plugin, method, options).json()["data"])) return true;
  }
  return false;
}

class StopTest : public ProgramTest {
 protected:
  fs::path catalog() const { return root_ / "container" / "PhotoLibrary" / "catalog.sqlite3"; }
};

// Each case fills the library, starts the program with access and gets its work in flight;
// what it returns is checked after the restart (none: nothing more to check).
struct Situation {
  const char* name;
  std::function<void(const fs::path& library)> fill;
  std::function<std::function<void(const Running&)>(const Running&)> begin;
};

TEST_F(StopTest, SigtermEndsTheProgramWhateverRunsAndKeepsWhatWasSaved) {
  const Situation situations[] = {
      {"an analysis pass over many photos and a bomb",
       [](const fs::path& library) {
         writePhotos(library, 300, 640, 480);
         writeBomb(library / "Download" / "bomb.gif");
       },
       [](const Running& app) -> std::function<void(const Running&)> {
         EXPECT_TRUE(pollUntil(app, "Similarity", "status", Json::object(), [](const Json& data) {
           return data.value("analysed", 0) > 0 || !data.value("running", true);
         }));
         return nullptr;
       }},
      {"a Playback transcode of a longer clip",
       [](const fs::path& library) {
         writePhotos(library, 3, 320, 240);
         dd::demo::VideoClip clip;
         clip.width = 1280;
         clip.height = 720;
         clip.seconds = 60;
         ASSERT_TRUE(dd::demo::writeVideo(library / "Camera" / "VID_long.mp4", clip));
       },
       [](const Running& app) -> std::function<void(const Running&)> {
         const std::string video = urisByName(app).at("VID_long.mp4");
         // Below the clip's height: only a transcode makes it.
         const Json request = {{"uri", video}, {"maxHeight", 144}};
         auto open = std::make_shared<std::unique_ptr<OpenCall>>(app.bridge().open(
             app.request(http::verb::post, "/bridge/Playback/playable", request.dump())));
         EXPECT_TRUE(pollUntil(app, "Playback", "progress", request, [](const Json& data) {
           return data.value("state", "") != "queued" && data.value("state", "") != "none";
         }));
         const std::string state =
             callPlugin(app, "Playback", "progress", request).json()["data"].value("state", "");
         if (state != "working") return nullptr;  // done before the signal: nothing cut short
         return [request, open](const Running& again) {
           EXPECT_NE(callPlugin(again, "Playback", "progress", request).json()["data"]["state"],
                     "ready")
               << "a rendition cut short is kept as if whole";
         };
       }},
      {"thumbnail renders in flight",
       [](const fs::path& library) { writePhotos(library, 60, 2400, 1800); },
       [](const Running& app) -> std::function<void(const Running&)> {
         auto calls = std::make_shared<std::vector<std::unique_ptr<OpenCall>>>();
         for (const auto& [name, uri] : urisByName(app)) {
           calls->push_back(app.bridge().open(
               app.request(http::verb::post, "/bridge/DedoDurur/thumbnail",
                           Json{{"uri", uri}, {"width", 512}, {"height", 512}}.dump())));
         }
         EXPECT_EQ(calls->front()->finish().status, 200u);
         return [calls](const Running&) {};
       }},
  };
  for (const Situation& situation : situations) {
    SCOPED_TRACE(situation.name);
    fs::remove_all(library());
    fs::remove_all(root_ / "container");
    fs::create_directories(library());
    situation.fill(library());
    if (HasFatalFailure()) return;

    const Running app = start({"--access", "granted"});
    std::function<void(const Running&)> afterRestart = situation.begin(app);
    const std::int64_t analysedAtSignal =
        callPlugin(app, "Similarity", "status").json()["data"].value("analysed", 0);
    const std::map<std::string, SavedRecord> before = savedRecords(catalog());

    const Finished finished = program_->finish(SIGTERM, kHangLimitMs);
    EXPECT_FALSE(finished.hung) << finished.standardError;
    EXPECT_EQ(finished.status, 0) << finished.standardError;
    const std::map<std::string, SavedRecord> after = savedRecords(catalog());
    for (const auto& [key, record] : before) EXPECT_TRUE(after.contains(key)) << key;
    EXPECT_GE(static_cast<std::int64_t>(after.size()), analysedAtSignal)
        << "the batches in hand at the signal are saved";
    for (const auto& [key, record] : after) {
      // Every photo decodes; one without a hash would be a decode the stop cut short, kept
      // as though the file could not be read.
      if (record.size != kBombBytes) {
        EXPECT_TRUE(record.hashed) << key;
      }
    }

    const Running again = start({"--access", "granted"});
    EXPECT_EQ(callPlugin(again, "Similarity", "status").status, 200u);
    if (afterRestart) afterRestart(again);
    const Finished second = program_->finish(SIGTERM, kHangLimitMs);
    EXPECT_FALSE(second.hung) << second.standardError;
    EXPECT_EQ(second.status, 0) << second.standardError;
    const std::map<std::string, SavedRecord> kept = savedRecords(catalog());
    for (const auto& [key, record] : after) EXPECT_TRUE(kept.contains(key)) << key;
  }
}

}  // namespace
