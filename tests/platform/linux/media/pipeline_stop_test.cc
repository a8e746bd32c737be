// The program's stop ends a libvips computation at once, through the watchdog's deadline.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "dispatch/process_stop.h"
#include "platform/linux/media/decode_limits.h"
#include "platform/linux/media/pipeline_watchdog.h"
#include "platform/linux/media/vips_image_ptr.h"
#include "platform/linux/media/vips_runtime.h"

namespace dd::platform::linux_desktop {
namespace {

enum class Raise { kNever, kBeforeStart, kDuringComputation };

// Raises the program's stop from inside the computation, the first time a tile is done.
void raiseOnFirstTile(VipsImage*, VipsProgress*, void*) { dispatch::requestProcessStop(); }

TEST(PipelineStopTest, TheProgramsStopKillsTheComputationItWatches) {
  ensureVipsStarted();
  const struct {
    const char* name;
    Raise raise;
    int side;
  } cases[] = {
      {"never raised: the computation ends as it would", Raise::kNever, 64},
      {"raised before: nothing is computed", Raise::kBeforeStart, 20'000},
      {"raised midway: the rest is not computed", Raise::kDuringComputation, 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::resetProcessStopForTesting();
    VipsImage* out = nullptr;
    ASSERT_EQ(vips_black(&out, c.side, c.side, nullptr), 0);
    VipsImagePtr black(out);
    // Blurred, so that a whole run of the big case would take seconds.
    ASSERT_EQ(vips_gaussblur(black.get(), &out, 8.0, nullptr), 0);
    VipsImagePtr blurred(out);
    if (c.raise == Raise::kBeforeStart) dispatch::requestProcessStop();
    if (c.raise == Raise::kDuringComputation) {
      vips_image_set_progress(blurred.get(), TRUE);
      g_signal_connect(blurred.get(), "eval", G_CALLBACK(raiseOnFirstTile), nullptr);
    }
    const Deadline deadline(kDecodeTimeLimit);
    double average = -1;
    int failed = 0;
    bool expired = false;
    {
      PipelineWatchdog watchdog(blurred.get(), deadline);
      failed = vips_avg(blurred.get(), &average, nullptr);
      expired = watchdog.expired();
    }
    vips_error_clear();
    if (c.raise == Raise::kNever) {
      EXPECT_EQ(failed, 0);
      EXPECT_EQ(average, 0.0);
      EXPECT_FALSE(expired);
      EXPECT_FALSE(deadline.passed());
    } else {
      EXPECT_NE(failed, 0);
      EXPECT_TRUE(expired);
      EXPECT_TRUE(deadline.passed());
    }
  }
  dispatch::resetProcessStopForTesting();
}

}  // namespace
}  // namespace dd::platform::linux_desktop
