// What the indexer records of a camera RAW, read by LibRaw through the media reader: libvips
// would read such a file as a TIFF at most, and find the small thumbnail in its first
// directory rather than the picture.
#pragma once

#include "platform/linux/media/media_facts.h"
#include "platform/linux/media/media_reader.h"

namespace dd::platform::linux_desktop {

// For a reader whose file is named as a RAW (MediaReader::isRaw): the displayed size
// (orientation applied) and the capture date into `facts`, true; nothing more of the file is
// read, and a RAW LibRaw cannot read leaves `facts` as it was. False for any other file,
// untouched. On the reader's thread.
bool probeRawStill(const MediaReader& reader, MediaFacts& facts);

}  // namespace dd::platform::linux_desktop
