/*
 * Scripted analysis services held in maps, with one mutex per object so that a test can change
 * files or read counts while another thread analyses. Both decode methods go through one helper
 * that counts the attempt and then looks the file up; digests are counted the same way apart,
 * while asking for a fingerprint leaves no count. The store shares nothing with the source and
 * gets its records only through save.
 */
#include "fakes/fake_analysis.h"

#include <set>

#include "dispatch/foreground_work.h"

namespace dd::testing {

void FakeAnalysisSource::setFile(const std::string& localIdentifier, File file) {
  base::MutexLock lock(mutex_);
  files_[localIdentifier] = std::move(file);
}

void FakeAnalysisSource::removeFile(const std::string& localIdentifier) {
  base::MutexLock lock(mutex_);
  // The counts stay, so a test can still ask how often a removed file was decoded.
  files_.erase(localIdentifier);
}

int FakeAnalysisSource::decodes(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  auto found = decodes_.find(localIdentifier);
  return found == decodes_.end() ? 0 : found->second;
}

int FakeAnalysisSource::decodesTotal() const {
  base::MutexLock lock(mutex_);
  int total = 0;
  for (const auto& [id, count] : decodes_) total += count;
  return total;
}

int FakeAnalysisSource::digests(const std::string& localIdentifier) const {
  base::MutexLock lock(mutex_);
  auto found = digests_.find(localIdentifier);
  return found == digests_.end() ? 0 : found->second;
}

int FakeAnalysisSource::decodesWhileBusy() const {
  base::MutexLock lock(mutex_);
  return decodesWhileBusy_;
}

std::optional<platform::FileFingerprint> FakeAnalysisSource::fingerprint(
    const platform::Asset& asset) {
  base::MutexLock lock(mutex_);
  auto found = files_.find(asset.localIdentifier);
  if (found == files_.end()) return std::nullopt;
  return found->second.fingerprint;
}

const FakeAnalysisSource::File* FakeAnalysisSource::countDecode(const platform::Asset& asset) {
  const bool busy = dispatch::ForegroundWork::shared().busy();
  // Counted before the lookup: an attempt on an asset with no file, or with no picture, still adds
  // one.
  ++decodes_[asset.localIdentifier];
  if (busy) ++decodesWhileBusy_;
  auto found = files_.find(asset.localIdentifier);
  // The pointer leads into the map, so it holds only while the caller keeps the mutex; the decode
  // methods copy the picture out before they unlock.
  return found == files_.end() ? nullptr : &found->second;
}

std::optional<platform::GreyImage> FakeAnalysisSource::decodeGrey(const platform::Asset& asset,
                                                                  int) {
  base::MutexLock lock(mutex_);
  const File* file = countDecode(asset);
  return file ? file->picture : std::nullopt;
}

std::optional<platform::GreyVideo> FakeAnalysisSource::decodeGreyVideo(const platform::Asset& asset,
                                                                       int) {
  base::MutexLock lock(mutex_);
  const File* file = countDecode(asset);
  return file ? file->video : std::nullopt;
}

std::optional<std::string> FakeAnalysisSource::contentDigest(const platform::Asset& asset) {
  base::MutexLock lock(mutex_);
  ++digests_[asset.localIdentifier];
  auto found = files_.find(asset.localIdentifier);
  if (found == files_.end()) return std::nullopt;
  return found->second.digest;
}

std::vector<platform::AnalysisRecord> FakeAnalysisStore::loadAll() {
  base::MutexLock lock(mutex_);
  std::vector<platform::AnalysisRecord> all;
  for (const auto& [key, record] : records_) all.push_back(record);
  return all;
}

std::vector<platform::AnalysisRecord> FakeAnalysisStore::load(
    const std::vector<std::string>& keys) {
  base::MutexLock lock(mutex_);
  std::vector<platform::AnalysisRecord> found;
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    auto record = records_.find(key);
    // Answers follow the order of the keys, without unknown ones or repeats: with a and b stored,
    // asking for b, x, b, a gives b, a.
    if (record != records_.end() && seen.insert(key).second) found.push_back(record->second);
  }
  return found;
}

bool FakeAnalysisStore::save(const std::vector<platform::AnalysisRecord>& records) {
  base::MutexLock lock(mutex_);
  // A record replaces the one under the same key, so within one batch the last wins.
  for (const auto& record : records) records_[record.key] = record;
  return true;
}

std::optional<platform::AnalysisRecord> FakeAnalysisStore::record(const std::string& key) const {
  base::MutexLock lock(mutex_);
  auto found = records_.find(key);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

}  // namespace dd::testing
