// Photo-like pictures for the similarity tests and benchmark: each seed is a scene of its own
// (shapes, stripes, a gradient sky), and a shot of it can be moved, resized, recompressed,
// cropped, brightened, blurred or stored sideways with an EXIF orientation.
#pragma once

#include <filesystem>

namespace dd::demo {

struct SceneShot {
  int seed = 0;
  int width = 640;  // stored size before cropping (displayed size when sideways)
  int height = 480;
  // The camera moved by this fraction of the picture's width and height (bursts).
  double shiftX = 0;
  double shiftY = 0;
  double brightness = 1;  // multiplies every channel
  double blurSigma = 0;   // Gaussian blur in pixels of the stored size
  double crop = 0;        // fraction cut from each side
  int quality = 90;
  // Stored turned a quarter to the left with EXIF orientation 6, so it displays upright.
  bool sideways = false;
  // An EXIF orientation tag (2..8) written over pixels stored as drawn; 0 writes none.
  int exifOrientation = 0;
};

// Writes the shot as a JPEG; false when it could not be made.
bool writeSceneJpeg(const std::filesystem::path& file, const SceneShot& shot);

}  // namespace dd::demo
