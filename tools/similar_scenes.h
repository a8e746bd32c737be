// Photo-like pictures for the similarity tests and benchmark: each seed is a scene of its own
// (shapes, stripes, a gradient sky), and a shot of it can be moved, resized, recompressed,
// cropped, brightened, blurred or stored sideways with an EXIF orientation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// A video of scenes one after another, the camera panning slowly across each (a still scene
// would make every frame alike and hide where a clip was sampled).
struct SceneClip {
  struct Part {
    int seed = 0;
    double seconds = 1;
  };
  std::vector<Part> parts;
  int width = 192;
  int height = 144;
  int framesPerSecond = 12;
  // The camera's move per second, as a fraction of the picture's width (half that down).
  double panPerSecond = 0.005;
  // ffmpeg's output options: the codec and its settings. The container follows the name.
  std::vector<std::string> codec = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};
};

// The frame of `clip` at `seconds` (clamped into the clip) as a JPEG of the clip's size times
// `scale`, as the camera saw it; false when it could not be made.
bool writeClipFrameJpeg(const std::filesystem::path& file, const SceneClip& clip, double seconds,
                        int scale = 1);
// Encodes the clip with the ffmpeg program; false when it could not be made (ffmpeg missing
// among the reasons). Leaves nothing beside `file`.
bool writeSceneClip(const std::filesystem::path& file, const SceneClip& clip);

}  // namespace dd::demo
