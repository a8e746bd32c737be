// The similarity benchmark's own tool:
//   similarity-set labelled DIR [SEED]
//                                     writes the labelled set (scenes, their copies, bursts) and
//                                     DIR/labels.tsv: file, scene, what the file is; SEED (default
//                                     1000, the set the thresholds were chosen on) makes other
//                                     scenes with the same kinds of copies, to check them on
//   similarity-set videos DIR [SEED]  writes a labelled set of short clips (their re-encoded
//                                     and trimmed copies; other clips that open alike, shorter
//                                     ones, stills of their opening) and DIR/labels.tsv as above
//   similarity-set large DIR N        writes N photos of 12 MP
//   similarity-set analyse DIR [T]    analyses every JPEG and video below DIR on T threads
//                                     (default: one per core) as the plugin does, and prints one
//                                     JSON object: the seconds it took and the duplicate and
//                                     similar groups
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "demo_media.h"
#include "platform/linux/media/vips_grey_source.h"
#include "platform/linux/media/vips_image_manager.h"
#include "similar_scenes.h"
#include "similarity/analyser.h"
#include "similarity/grouping.h"

namespace fs = std::filesystem;
using dd::demo::SceneClip;
using dd::demo::SceneShot;

namespace {

constexpr double kFirstDay = 1682931600;  // 2023-05-01 09:00 UTC

bool setTime(const fs::path& file, double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  const timespec times[2] = {{whole, 0}, {whole, 0}};
  return utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

int makeLabelled(const fs::path& dir, int firstSeed) {
  fs::create_directories(dir);
  std::ofstream labels(dir / "labels.tsv");
  labels << "file\tscene\tkind\n";
  int written = 0;
  auto shoot = [&](const std::string& name, int scene, const std::string& kind,
                   const SceneShot& shot, double time) {
    const fs::path file = dir / name;
    if (!dd::demo::writeSceneJpeg(file, shot) || !setTime(file, time)) return false;
    labels << name << '\t' << scene << '\t' << kind << '\n';
    ++written;
    return true;
  };
  constexpr int kScenes = 120;
  for (int s = 0; s < kScenes; ++s) {
    const double t = kFirstDay + s * 86400.0;
    SceneShot base;
    base.seed = firstSeed + s;
    base.width = 1600;
    base.height = 1200;
    const std::string stem = "s" + std::to_string(s);
    if (!shoot(stem + ".jpg", s, "original", base, t)) return 1;
    auto variant = [&](const std::string& suffix, const std::string& kind, double dt, auto change) {
      SceneShot shot = base;
      change(shot);
      return shoot(stem + "-" + suffix + ".jpg", s, kind, shot, t + dt);
    };
    bool ok = true;
    switch (s % 6) {
      case 0:
        ok = variant("resized", "duplicate", 60,
                     [](SceneShot& x) { x.width = 800, x.height = 600; });
        break;
      case 1:
        ok = variant("recompressed", "duplicate", 60, [](SceneShot& x) { x.quality = 50; });
        break;
      case 2:
        ok = variant("cropped", "similar", 60, [](SceneShot& x) { x.crop = 0.025; });
        break;
      case 3:
        ok = variant("brightened", "similar", 60, [](SceneShot& x) { x.brightness = 1.2; });
        break;
      case 4:
        ok = variant("sideways", "duplicate", 60, [](SceneShot& x) { x.sideways = true; });
        break;
      default:
        break;
    }
    if (ok && s % 3 == 0) {
      ok = variant("burst1", "similar", 20, [](SceneShot& x) { x.shiftX = 0.01; }) &&
           variant("burst2", "similar", 40, [](SceneShot& x) { x.shiftX = 0.02, x.shiftY = 0.01; });
    }
    if (ok && s % 5 == 0) {
      const fs::path copy = dir / (stem + "-copy.jpg");
      std::error_code error;
      fs::copy_file(dir / (stem + ".jpg"), copy, fs::copy_options::overwrite_existing, error);
      ok = !error && setTime(copy, t + 120);
      labels << copy.filename().string() << '\t' << s << "\texact\n";
    }
    if (!ok) return 1;
  }
  std::fprintf(stderr, "%d files in %s\n", written, dir.c_str());
  return 0;
}

// Re-encodes `from` into `to` with ffmpeg's output options `options`, as a phone's sharing
// or an editor's export would.
bool transcode(const fs::path& from, const fs::path& to, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-y", "-i", from.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  for (const char* option : {"-an", "-pix_fmt", "yuv420p", "-fflags", "+bitexact", "-flags:v",
                             "+bitexact", "-map_metadata", "-1"}) {
    arguments.push_back(option);
  }
  arguments.push_back(to.string());
  return dd::demo::runProgram(arguments);
}

// Each clip is three shots cut at 30 % and 70 % of its length, away from the points where the
// analysis samples it (10, 50, 90 %), so a copy trimmed by a few frames still shows the same
// shots there. The copies that keep the clip are labelled "reencoded" and "trimmed"; the
// files that only share its opening ("opens-alike": the same first shot, others after;
// "shorter": its first half; "still": a photo of its first frame) carry its number with a
// kind of their own and are duplicates of nothing.
int makeVideos(const fs::path& dir, int firstSeed) {
  if (!dd::demo::ffmpegAvailable()) {
    std::fprintf(stderr, "the ffmpeg program is needed\n");
    return 1;
  }
  fs::create_directories(dir);
  constexpr int kClips = 30;
  std::vector<std::string> lines(kClips);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto makeClip = [&](int c) {
    std::string labels;
    const std::string stem = "v" + std::to_string(c);
    const double t = kFirstDay + c * 86400.0;
    auto keep = [&](const std::string& name, const std::string& kind, double dt, bool made) {
      if (!made || !setTime(dir / name, t + dt)) return false;
      labels += name + '\t' + std::to_string(c) + '\t' + kind + '\n';
      return true;
    };
    const int seed = 900000 + firstSeed * 10 + c * 8;
    const double length = 4 + c % 5;
    SceneClip clip;
    clip.parts = {{seed, 0.3 * length}, {seed + 1, 0.4 * length}, {seed + 2, 0.3 * length}};
    const fs::path original = dir / (stem + ".mp4");
    bool ok = keep(stem + ".mp4", "original", 0, dd::demo::writeSceneClip(original, clip));
    const int frames = static_cast<int>(std::lround(length * clip.framesPerSecond));
    auto copy = [&](const std::string& name, const std::string& kind,
                    const std::vector<std::string>& options) {
      return keep(name, kind, 60, transcode(original, dir / name, options));
    };
    switch (c % 4) {
      case 0:
        ok = ok && copy(stem + "-mpeg4.mov", "reencoded", {"-c:v", "mpeg4", "-q:v", "5"});
        break;
      case 1:
        ok = ok && copy(stem + "-small.mkv", "reencoded",
                        {"-vf", "scale=96:72", "-c:v", "libx264", "-crf", "30"});
        break;
      case 2:
        ok = ok && copy(stem + "-trimmed.mp4", "trimmed",
                        {"-vf", "trim=start_frame=3,setpts=PTS-STARTPTS", "-c:v", "libx264", "-crf",
                         "23"});
        break;
      default:
        ok = ok && copy(stem + "-cut.mp4", "trimmed",
                        {"-vf", "trim=end_frame=" + std::to_string(frames - 4), "-c:v", "libx264",
                         "-crf", "23"});
        break;
    }
    if (c % 5 == 0) {
      ok = ok && copy(stem + ".webm", "reencoded", {"-c:v", "libvpx", "-b:v", "400k"});
    }
    if (c % 2 == 0) {
      SceneClip other = clip;
      other.parts[1].seed = seed + 3;
      other.parts[2].seed = seed + 4;
      ok = ok && keep(stem + "-other.mp4", "opens-alike", 120,
                      dd::demo::writeSceneClip(dir / (stem + "-other.mp4"), other));
    } else {
      SceneClip shorter = clip;
      shorter.parts = {clip.parts[0], {seed + 1, 0.2 * length}};
      ok = ok && keep(stem + "-short.mp4", "shorter", 120,
                      dd::demo::writeSceneClip(dir / (stem + "-short.mp4"), shorter));
    }
    if (c % 3 == 0) {
      ok = ok && keep(stem + "-still.jpg", "still", 180,
                      dd::demo::writeClipFrameJpeg(dir / (stem + "-still.jpg"), clip, 0, 3));
    }
    if (!ok) failed = true;
    lines[c] = std::move(labels);
  };
  // ffmpeg runs each encode on a thread or two of its own at this size.
  std::vector<std::thread> threads;
  const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int c; (c = next++) < kClips && !failed;) makeClip(c);
    });
  }
  for (auto& thread : threads) thread.join();
  if (failed) return 1;
  std::ofstream labels(dir / "labels.tsv");
  labels << "file\tscene\tkind\n";
  int written = 0;
  for (const std::string& clipLines : lines) {
    labels << clipLines;
    written += static_cast<int>(std::count(clipLines.begin(), clipLines.end(), '\n'));
  }
  std::fprintf(stderr, "%d files in %s\n", written, dir.c_str());
  return labels.flush() ? 0 : 1;
}

int makeLarge(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency() / 2);
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < count && !failed;) {
        SceneShot shot;
        shot.seed = 50000 + i;
        shot.width = 4000;
        shot.height = 3000;
        shot.quality = 92;
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
        if (!dd::demo::writeSceneJpeg(dir / name, shot)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}

// The media type the folder library gives a file of this name; nothing for files it would
// not list here.
std::optional<int> mediaTypeOf(const fs::path& file) {
  static const std::set<std::string> kVideos = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};
  const std::string extension = file.extension().string();
  if (extension == ".jpg") return dd::platform::media_type::kImage;
  if (kVideos.contains(extension)) return dd::platform::media_type::kVideo;
  return std::nullopt;
}

// A video's frames and duration go into the candidate wherever grouping has a place for them:
// this tool is built beside whichever grouping the tree holds.
template <typename C>
void addVideoFacts(C& candidate, const dd::platform::AnalysisRecord& record, int mediaType) {
  if constexpr (requires { candidate.frameHashes = record.frameHashes; }) {
    candidate.frameHashes = record.frameHashes;
  }
  if constexpr (requires { candidate.durationSeconds = record.durationSeconds; }) {
    candidate.durationSeconds = record.durationSeconds;
  }
  if constexpr (requires { candidate.mediaType = mediaType; }) candidate.mediaType = mediaType;
  if constexpr (requires { candidate.video = true; }) {
    candidate.video = mediaType == dd::platform::media_type::kVideo;
  }
}

int analyse(const fs::path& dir, unsigned threads) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && mediaTypeOf(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<int> mediaTypes;
  for (const fs::path& file : files) mediaTypes.push_back(*mediaTypeOf(file));
  std::unordered_map<std::string, std::size_t> byId;
  for (std::size_t i = 0; i < files.size(); ++i) byId[std::to_string(i)] = i;
  // As the program wires them: the source takes videos' frames from the image manager, both
  // over one locator.
  const dd::platform::linux_desktop::AssetLocator locate =
      [&](const std::string& id) -> std::optional<dd::platform::linux_desktop::LocatedAsset> {
    auto found = byId.find(id);
    if (found == byId.end()) return std::nullopt;
    return dd::platform::linux_desktop::LocatedAsset{files[found->second],
                                                     mediaTypes[found->second]};
  };
  dd::platform::linux_desktop::VipsGreySource source(
      locate, std::make_shared<dd::platform::linux_desktop::VipsImageManager>(locate));

  std::vector<dd::platform::AnalysisRecord> records(files.size());
  std::vector<double> times(files.size());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        dd::platform::Asset asset;
        asset.localIdentifier = std::to_string(i);
        asset.mediaType = mediaTypes[i];
        const auto print = source.fingerprint(asset);
        if (!print) continue;
        if (auto record = dd::similarity::analyseFile(source, asset, *print)) {
          records[i] = std::move(*record);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  // Digests for the sizes that repeat, as the analysis does after its first round.
  std::map<std::int64_t, int> sizes;
  for (const auto& r : records) ++sizes[r.size];
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (sizes[records[i].size] < 2) continue;
    dd::platform::Asset asset;
    asset.localIdentifier = std::to_string(i);
    asset.mediaType = mediaTypes[i];
    records[i].digest = source.contentDigest(asset);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<dd::similarity::Candidate> candidates(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat info {};
    stat(files[i].c_str(), &info);
    candidates[i].hash = records[i].hash;
    candidates[i].digest = records[i].digest;
    candidates[i].miniature = records[i].miniature;
    candidates[i].time = static_cast<double>(info.st_mtim.tv_sec);
    candidates[i].sharpness = records[i].sharpness;
    candidates[i].bytes = records[i].size;
    addVideoFacts(candidates[i], records[i], mediaTypes[i]);
  }
  nlohmann::json out;
  out["seconds"] = seconds;
  out["files"] = files.size();
  for (const auto& [name, kind] : {std::pair{"duplicates", dd::similarity::GroupKind::kDuplicates},
                                   std::pair{"similar", dd::similarity::GroupKind::kSimilar}}) {
    dd::similarity::GroupRules rules;
    rules.kind = kind;
    rules.distance = kind == dd::similarity::GroupKind::kSimilar
                         ? dd::similarity::kDefaultSimilarDistance
                         : dd::similarity::kDefaultDuplicateDistance;
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& group : dd::similarity::findGroups(candidates, rules)) {
      nlohmann::json names = nlohmann::json::array();
      for (std::size_t i : group) names.push_back(fs::relative(files[i], dir).string());
      groups.push_back(names);
    }
    out[name] = groups;
  }
  nlohmann::json exact = nlohmann::json::array();
  std::map<std::string, std::vector<std::string>> byDigest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (records[i].digest) byDigest[*records[i].digest].push_back(fs::relative(files[i], dir));
  }
  for (auto& [digest, names] : byDigest) {
    if (names.size() > 1) exact.push_back(names);
  }
  out["exact"] = exact;
  nlohmann::json hashes = nlohmann::json::object();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (records[i].hash) hashes[fs::relative(files[i], dir).string()] = *records[i].hash;
  }
  out["hashes"] = hashes;
  nlohmann::json miniatures = nlohmann::json::object();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& m = records[i].miniature;
    // Grey levels 0..255: the bytes read as unsigned, not as (signed) char.
    miniatures[fs::relative(files[i], dir).string()] =
        std::vector<std::uint8_t>(m.begin(), m.end());
  }
  out["miniatures"] = miniatures;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "labelled") {
    return makeLabelled(args[1], args.size() >= 3 ? std::stoi(args[2]) : 1000);
  }
  if (args.size() >= 2 && args[0] == "videos") {
    return makeVideos(args[1], args.size() >= 3 ? std::stoi(args[2]) : 1000);
  }
  if (args.size() >= 3 && args[0] == "large") return makeLarge(args[1], std::stoi(args[2]));
  if (args.size() >= 2 && args[0] == "analyse") {
    const unsigned threads = args.size() >= 3 ? static_cast<unsigned>(std::stoi(args[2]))
                                              : std::max(1u, std::thread::hardware_concurrency());
    return analyse(args[1], threads);
  }
  std::fprintf(stderr,
               "usage: similarity-set labelled DIR [SEED] | videos DIR [SEED] | large DIR N | "
               "analyse DIR [THREADS]\n");
  return 2;
}
