// How a browser gets to play a video: as it is, copied into MP4, or encoded again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/video_converter.h"

namespace dd::playback {

enum class PlayableMode { kOriginal, kRemux, kTranscode };

// The mode a source with `facts` needs for a browser that shows at most `maxHeight` rows.
PlayableMode playableModeFor(const platform::VideoFacts& facts, std::int64_t maxHeight);
// The same for a source that cannot be handed to the browser as it is (a file that is not the
// asset's own video): a copy into MP4 when its streams allow one, else an encode.
PlayableMode convertedModeFor(const platform::VideoFacts& facts, std::int64_t maxHeight);

// "original", "remux" or "transcode", as the web layer reads them.
std::string modeName(PlayableMode mode);

}  // namespace dd::playback
