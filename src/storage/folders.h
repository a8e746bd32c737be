// The plugin's own folders, and the hash that names the files in them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace dd::storage {

inline constexpr std::string_view kAppSupportFolderName = "Quillmere";
inline constexpr std::string_view kThumbsFolderName = "thumbs2";
inline constexpr std::string_view kVideoPreviewFolderName = "video_preview";
// Browser-playable renditions of videos, made by the Playback plugin.
inline constexpr std::string_view kPlayableFolderName = "playable";
// Beside the cache folders: the order their files were used in, for the budget they share.
inline constexpr std::string_view kCacheIndexFileName = "cache-index";

// Each returns its folder's location and creates the folder (with any missing parents) on
// every call. A creation failure is dropped: the location is returned as if it existed, and
// the caller meets the failure at its own file operation. Any thread.
std::filesystem::path appSupportDir(const platform::Environment& environment);
std::filesystem::path thumbsCacheDir(const platform::Environment& environment);
std::filesystem::path videoCacheDir(const platform::Environment& environment);
std::filesystem::path playableCacheDir(const platform::Environment& environment);
// The cache index file, in the folder holding the cache folders (created like them).
std::filesystem::path cacheIndexFile(const platform::Environment& environment);

// 64 lowercase hexadecimal digits of the SHA-256 of the text's bytes (UTF-8, as given).
std::string sha256Hex(std::string_view text);

}  // namespace dd::storage
