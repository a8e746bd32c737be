// The paged reads of a library that keeps no index of its own: the whole library read through
// the fetches for every call. Fine for the small libraries that have no catalog; a library of
// any size answers from its index instead. Rows are positions in library order, which such a
// library keeps as assets are added (new ones last); a removal moves the rows after it, so
// cursors and marks hold across changes only where a library gives rows of its own.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/photo_library.h"
#include "platform/screen_capture.h"

namespace dd::platform {
namespace {

Timestamp dateOf(const Asset& asset) {
  return asset.creationDate.value_or(asset.modificationDate.value_or(0));
}

// The name of the file that stands for the asset, as the scan chooses it.
std::string standingName(const Asset& asset, const std::vector<AssetResource>& resources) {
  if (resources.empty()) return {};
  const bool video = asset.mediaType == media_type::kVideo;
  const int preferred[] = {video ? resource_type::kFullSizeVideo : resource_type::kFullSizePhoto,
                           video ? resource_type::kVideo : resource_type::kPhoto};
  for (const int type : preferred) {
    for (const AssetResource& resource : resources) {
      if (resource.type == type) return resource.originalFilename;
    }
  }
  return resources.front().originalFilename;
}

void addMembers(PhotoLibrary& library, const AssetCollection& collection,
                const std::function<void(const std::string&)>& add) {
  if (AssetFetchResultPtr members = library.fetchAssetsInCollection(collection)) {
    members->enumerateObjects([&](const Asset& asset, std::size_t) { add(asset.localIdentifier); });
  }
}

// Every image and video in library order, rows counted from 1.
std::vector<LibraryEntry> allEntries(PhotoLibrary& library) {
  std::unordered_map<std::string, std::vector<std::string>> titles;
  std::unordered_set<std::string> recordings;
  if (CollectionFetchResultPtr albums =
          library.fetchAssetCollections(collection_type::kAlbum, collection_subtype::kAny)) {
    albums->enumerateObjects([&](const AssetCollection& album, std::size_t) {
      if (!album.localizedTitle) return;
      addMembers(library, album,
                 [&](const std::string& id) { titles[id].push_back(*album.localizedTitle); });
    });
  }
  if (CollectionFetchResultPtr smart = library.fetchAssetCollections(
          collection_type::kSmartAlbum, collection_subtype::kSmartAlbumScreenRecordings)) {
    smart->enumerateObjects([&](const AssetCollection& album, std::size_t) {
      if (album.subtype != collection_subtype::kSmartAlbumScreenRecordings) return;
      addMembers(library, album, [&](const std::string& id) { recordings.insert(id); });
    });
  }
  FetchOptions options;
  options.mediaTypes = std::vector<int>{media_type::kImage, media_type::kVideo};
  std::vector<LibraryEntry> entries;
  AssetFetchResultPtr assets = library.fetchAssets(options);
  if (!assets) return entries;
  assets->enumerateObjects([&](const Asset& asset, std::size_t index) {
    LibraryEntry entry;
    entry.asset = asset;
    entry.resources = library.assetResources(asset);
    for (const AssetResource& resource : entry.resources) {
      entry.position.bytes += resource.fileSize.value_or(0);
    }
    entry.position.date = dateOf(asset);
    entry.position.row = static_cast<std::int64_t>(index) + 1;
    if (!entry.resources.empty()) entry.group.folder = entry.resources.front().folder.value_or("");
    if (auto found = titles.find(asset.localIdentifier); found != titles.end()) {
      entry.group.albumTitles = found->second;
    }
    entry.group.capture = (asset.mediaSubtypes & media_subtype::kPhotoScreenshot) != 0 ||
                          recordings.count(asset.localIdentifier) > 0 ||
                          namedAsScreenRecording(standingName(asset, entry.resources));
    entries.push_back(std::move(entry));
  });
  return entries;
}

// Whether `a` comes before `b` in `order`.
bool before(PageOrder order, const PagePosition& a, const PagePosition& b) {
  switch (order) {
    case PageOrder::kNewest:
      return std::tie(b.date, b.row) < std::tie(a.date, a.row);
    case PageOrder::kLargest:
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return std::tie(a.date, a.row) < std::tie(b.date, b.row);
    case PageOrder::kOldest:
      break;
  }
  return std::tie(a.date, a.row) < std::tie(b.date, b.row);
}

}  // namespace

LibraryPage PhotoLibrary::fetchPage(const PageQuery& query) {
  LibraryPage page;
  std::vector<LibraryEntry> entries = allEntries(*this);
  page.mark = static_cast<std::int64_t>(entries.size());
  // The question is asked once per group, as a library with an index asks it.
  std::vector<std::pair<SourceGroup, bool>> asked;
  const auto leftOut = [&](const SourceGroup& group) {
    if (!query.leaveOut) return false;
    for (const auto& [known, answer] : asked) {
      if (known == group) return answer;
    }
    asked.emplace_back(group, query.leaveOut(group));
    return asked.back().second;
  };
  std::erase_if(entries, [&](const LibraryEntry& entry) {
    return std::find(query.mediaTypes.begin(), query.mediaTypes.end(), entry.asset.mediaType) ==
               query.mediaTypes.end() ||
           (query.since && entry.position.row <= *query.since) ||
           (query.after && !before(query.order, *query.after, entry.position)) ||
           leftOut(entry.group);
  });
  std::sort(entries.begin(), entries.end(), [&](const LibraryEntry& a, const LibraryEntry& b) {
    return before(query.order, a.position, b.position);
  });
  const std::size_t limit = std::max<std::size_t>(query.limit, 1);
  page.more = entries.size() > limit;
  if (page.more) entries.resize(limit);
  page.entries = std::move(entries);
  return page;
}

std::vector<SourceCount> PhotoLibrary::countSources(
    const std::optional<std::vector<std::string>>& localIdentifiers) {
  std::optional<std::set<std::string>> wanted;
  if (localIdentifiers) wanted.emplace(localIdentifiers->begin(), localIdentifiers->end());
  std::vector<SourceCount> counts;
  for (const LibraryEntry& entry : allEntries(*this)) {
    if (wanted && wanted->count(entry.asset.localIdentifier) == 0) continue;
    auto count = std::find_if(counts.begin(), counts.end(),
                              [&](const SourceCount& c) { return c.group == entry.group; });
    if (count == counts.end()) count = counts.insert(counts.end(), SourceCount{entry.group});
    ++(entry.asset.mediaType == media_type::kVideo ? count->videos : count->images);
  }
  return counts;
}

std::vector<std::optional<LibraryEntry>> PhotoLibrary::fetchEntries(
    const std::vector<std::string>& localIdentifiers) {
  std::vector<std::optional<LibraryEntry>> found(localIdentifiers.size());
  if (localIdentifiers.empty()) return found;
  std::unordered_map<std::string, LibraryEntry> byIdentifier;
  for (LibraryEntry& entry : allEntries(*this)) {
    byIdentifier.emplace(entry.asset.localIdentifier, std::move(entry));
  }
  for (std::size_t i = 0; i < localIdentifiers.size(); ++i) {
    if (auto entry = byIdentifier.find(localIdentifiers[i]); entry != byIdentifier.end()) {
      found[i] = entry->second;
    }
  }
  return found;
}

}  // namespace dd::platform
