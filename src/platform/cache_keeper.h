// What holds the cache folders (thumbnails, media previews, playable renditions) to one budget
// of bytes, removing the files used longest ago first. Whoever writes or hands out a cached
// file tells it so; nothing else about a file's use (its access time) is trusted.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

namespace dd::platform {

// A file answered or served this recently stays: the page that got its path has yet to load it.
inline constexpr std::chrono::seconds kCacheInUseWindow{60};

class CacheKeeper {
 public:
  CacheKeeper() = default;
  CacheKeeper(const CacheKeeper&) = delete;
  CacheKeeper& operator=(const CacheKeeper&) = delete;
  virtual ~CacheKeeper() = default;

  // `file`, in one of the kept folders, is about to be handed out (answered to a call or served
  // to the page): it becomes the most recently used and stays for kCacheInUseWindow. Call it
  // before testing that the file is there: a removal then either came first, and the caller
  // finds no file and makes it again, or waits the window out. Files outside the kept folders
  // are ignored. Any thread; returns at once, the bookkeeping runs on the keeper's own queue.
  virtual void noteAnswered(const std::filesystem::path& file) = 0;
  // `file` is being made or replaced until the matching endWriting, and is never removed
  // meanwhile, however long that takes. Calls for one file nest. Any thread.
  virtual void beginWriting(const std::filesystem::path& file) = 0;
  // The write began last is over, done or given up; the file, when there is one now, counts as
  // answered at this moment. Any thread.
  virtual void endWriting(const std::filesystem::path& file) = 0;
  // Its owner removed `file` itself (a folder's own pruning). Any thread.
  virtual void noteRemoved(const std::filesystem::path& file) = 0;
};

// Holds `file` as being written for its lifetime; a null keeper is no keeper.
class CacheWriting {
 public:
  CacheWriting(std::shared_ptr<CacheKeeper> keeper, std::filesystem::path file)
      : keeper_(std::move(keeper)), file_(std::move(file)) {
    if (keeper_) keeper_->beginWriting(file_);
  }
  CacheWriting(const CacheWriting&) = delete;
  CacheWriting& operator=(const CacheWriting&) = delete;
  ~CacheWriting() {
    if (keeper_) keeper_->endWriting(file_);
  }

 private:
  const std::shared_ptr<CacheKeeper> keeper_;
  const std::filesystem::path file_;
};

// Tells a possibly null keeper that `file` is answered.
inline void noteCacheAnswered(const std::shared_ptr<CacheKeeper>& keeper,
                              const std::filesystem::path& file) {
  if (keeper) keeper->noteAnswered(file);
}

}  // namespace dd::platform
