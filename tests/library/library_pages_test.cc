/*
 * Checks the helpers behind paging through the library: the labels given to a group of assets, the
 * cursor text that marks where the next page starts, and the reading of page options from a call.
 * The parts build on each other: excluded labels in the options are matched against the group
 * labels, and the "after" option is a cursor that has to fit the requested order. Most unusable
 * options fall back to a default or a bound, but an unusable "after" makes the whole request fail.
 */
#include "library/library_pages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/call_capture.h"

namespace dd::library {
namespace {

using bridge::Json;
using platform::PageOrder;
using platform::PagePosition;
using platform::SourceGroup;

// The two labels differ when the scan's label is plain "Camera/": the page then goes on to look at
// the top folder.
struct LabelCase {
  SourceGroup group;
  const char* scan;    // the scan's "path"
  const char* source;  // the page's "source"
};

// The screenshot flag comes first, then WhatsApp before Telegram, searched for in album names and
// without regard to case or letter width. Otherwise the scan says "Camera/" and the page takes the
// first path segment: "Card/DCIM" gives "Card/", while "DCIM/100APPLE" gives "Camera/" because
// that top folder is a known one. The folder "SCREENSHOTS" without the flag gets "Screenshots/"
// from its name, but only as the page's source.
TEST(SourceLabel, FollowsCapturesAlbumsAndTopFolders) {
  const LabelCase cases[] = {
      {{"", {}, false}, "Camera/", "Camera/"},
      {{"", {}, true}, "Screenshots/", "Screenshots/"},
      // The scan's labels win over the folder's.
      {{"Trips/WhatsApp Images", {"Trips/WhatsApp Images"}, false}, "WhatsApp/", "WhatsApp/"},
      {{"Backup/telegram", {"Backup/telegram"}, false}, "Telegram/", "Telegram/"},
      {{"WhatsApp/Telegram", {"WhatsApp/Telegram"}, false}, "WhatsApp/", "WhatsApp/"},
      {{"WhatsApp Images", {"WhatsApp Images"}, true}, "Screenshots/", "Screenshots/"},
      {{"Ｔelegram", {"TELEGRAM Ｘ"}, false}, "Telegram/", "Telegram/"},
      // Else the top folder: the known ones in any case, the others as they are spelled.
      {{"DCIM/100APPLE", {"DCIM/100APPLE"}, false}, "Camera/", "Camera/"},
      {{"camera", {"camera"}, false}, "Camera/", "Camera/"},
      {{"SCREENSHOTS", {"SCREENSHOTS"}, false}, "Camera/", "Screenshots/"},
      {{"Card/DCIM", {"Card/DCIM"}, false}, "Camera/", "Card/"},
      {{"Ünïcode Ordner/x", {"Ünïcode Ordner/x"}, false}, "Camera/", "Ünïcode Ordner/"},
      {{"İstanbul", {"İstanbul"}, false}, "Camera/", "İstanbul/"},
      // A library that keeps no folders, with a messenger album.
      {{"", {"Holiday", "Telegram Saved"}, false}, "Telegram/", "Telegram/"},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.group.folder);
    EXPECT_EQ(scanLabelFor(c.group), c.scan);
    EXPECT_EQ(sourceLabelFor(c.group), c.source);
  }
}

TEST(PageCursor, ReadsBackWhatItWrote) {
  // The values probe what a decimal or narrower format would lose: a fraction of a second, a date
  // before zero, the largest double, a size beyond 32 bits and a negative zero.
  const PagePosition positions[] = {
      {0, 0, 1},
      {1682899200.123456789, 7'000'000'000, 123456789},
      {-86400.5, 0, 9},
      {std::numeric_limits<double>::max(), std::numeric_limits<std::int64_t>::max(), 1},
      {-0.0, 5, 2},
  };
  for (const char* order : {"oldest", "newest", "largest", "month"}) {
    for (const PagePosition& position : positions) {
      const base::Result<PagePosition> read = readCursor(order, cursorFor(order, position));
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, position);
      // -0.0 compares equal to 0.0, so the check above can't notice a lost sign.
      EXPECT_EQ(std::signbit(read->date), std::signbit(position.date));
    }
  }
}

TEST(PageCursor, RefusesWhatItDidNotWriteAndOtherOrders) {
  const std::string good = cursorFor("newest", {12.5, 3, 4});
  // Shows that the cursor itself is accepted, so that the refusal of the same text with ".1" added
  // is due to the extra part.
  EXPECT_TRUE(readCursor("newest", good).ok());
  // A cursor has four parts divided by dots: the order, two whole numbers and the date's bits in
  // hexadecimal. Three or five parts, a sign, an empty part or a 17th hex digit are refused. A
  // well-formed cursor for another known order gets its own message, while an unknown order such
  // as "sideways" just can't be read.
  const std::pair<std::string, const char*> cases[] = {
      {"", "cannot be read"},
      {"garbage", "cannot be read"},
      {"newest.4.3", "cannot be read"},
      {good + ".1", "cannot be read"},
      {"newest.x.3.0", "cannot be read"},
      {"newest.-1.3.0", "cannot be read"},
      {"newest.4.3.", "cannot be read"},
      {"newest.4.3.7ff8000000000000", "cannot be read"},  // NaN
      {"newest.4.3.10000000000000000", "cannot be read"},
      {"sideways.4.3.0", "cannot be read"},
      {cursorFor("oldest", {12.5, 3, 4}), "made for the order \"oldest\""},
      {cursorFor("month", {12.5, 3, 4}), "made for the order \"month\""},
  };
  for (const auto& [cursor, says] : cases) {
    const base::Result<PagePosition> read = readCursor("newest", cursor);
    ASSERT_FALSE(read.ok()) << cursor;
    EXPECT_NE(read.error().message().find(says), std::string::npos) << read.error().message();
  }
}

// The capture ends with this function, so whatever the request keeps, such as the leaveOut
// function, has to own its data.
base::Result<PageRequest> requestOf(Json options) {
  testing::CallCapture capture(std::move(options), "page");
  return readPageRequest(*capture.call());
}

TEST(PageRequestOptions, DefaultsAndBoundsWithoutRejecting) {
  const base::Result<PageRequest> plain = requestOf(Json::object());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->order, "oldest");
  EXPECT_EQ(plain->query.limit, 100u);
  EXPECT_EQ(plain->query.mediaTypes, (std::vector<int>{1, 2}));
  // All three are unset by default: no starting point, no earlier mark and no filter.
  EXPECT_FALSE(plain->query.after || plain->query.since || plain->query.leaveOut);

  struct Case {
    Json options;
    std::string order;
    std::size_t limit;
    std::vector<int> kinds;
  };
  // Whole limits are pulled into 1 to 1000, so 0 and -4 become 1 and 5000 becomes 1000, while 2.5
  // is no whole number and gives the default 100. Unknown kinds are dropped and the rest come out
  // in fixed order, so {"video", "image", "audio", 1} gives {1, 2}. An empty array stays empty and
  // asks for no kind, whereas a value that is no array gives both.
  const Case cases[] = {
      {{{"order", "largest"}, {"limit", 7}}, "largest", 7, {1, 2}},
      {{{"order", "month"}, {"limit", 0}}, "month", 1, {1, 2}},
      {{{"order", "sideways"}, {"limit", 5000}}, "oldest", 1000, {1, 2}},
      {{{"order", 3}, {"limit", 2.5}}, "oldest", 100, {1, 2}},
      {{{"limit", -4}, {"kinds", {"video"}}}, "oldest", 1, {2}},
      {{{"kinds", {"video", "image", "audio", 1}}}, "oldest", 100, {1, 2}},
      {{{"kinds", Json::array()}}, "oldest", 100, {}},
      {{{"kinds", "video"}}, "oldest", 100, {1, 2}},
  };
  for (const Case& c : cases) {
    const base::Result<PageRequest> read = requestOf(c.options);
    ASSERT_TRUE(read.ok()) << c.options.dump();
    EXPECT_EQ(read->order, c.order) << c.options.dump();
    EXPECT_EQ(read->query.limit, c.limit) << c.options.dump();
    EXPECT_EQ(read->query.mediaTypes, c.kinds) << c.options.dump();
  }
  // "month" uses the same library order as "oldest". Only the name in the request keeps them
  // apart, and cursors are tied to that name.
  EXPECT_EQ(requestOf({{"order", "month"}})->query.order, PageOrder::kOldest);
  EXPECT_EQ(requestOf({{"order", "newest"}})->query.order, PageOrder::kNewest);
}

TEST(PageRequestOptions, ExcludedLabelsLeaveTheirGroupsOut) {
  // The 4 is skipped and the labels around it still apply, unlike a URI list, which one wrong
  // element empties.
  const base::Result<PageRequest> read =
      requestOf({{"excluded", {"WhatsApp/", 4, "Card/", "Screenshots/"}}});
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->query.leaveOut);
  // Groups are matched by the page's source label: this one is "Card/", the next is "Screenshots/"
  // through its flag, and "Backup/WhatsApp" is "WhatsApp/". The two kept groups are both
  // "Camera/", which isn't excluded.
  EXPECT_TRUE(read->query.leaveOut({"Card/DCIM", {"Card/DCIM"}, false}));
  EXPECT_TRUE(read->query.leaveOut({"Camera", {"Camera"}, true}));
  EXPECT_TRUE(read->query.leaveOut({"Backup/WhatsApp", {"Backup/WhatsApp"}, false}));
  EXPECT_FALSE(read->query.leaveOut({"Camera", {"Camera"}, false}));
  EXPECT_FALSE(read->query.leaveOut({"", {}, false}));
  // With nothing to exclude the function stays empty, so code that uses it must test it before
  // calling.
  EXPECT_FALSE(requestOf({{"excluded", Json::array()}})->query.leaveOut);
}

TEST(PageRequestOptions, CursorsAndMarks) {
  const std::string next = cursorFor("largest", {5, 6, 7});
  const base::Result<PageRequest> after = requestOf({{"order", "largest"}, {"after", next}});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->query.after, (PagePosition{5, 6, 7}));
  // The "next" of a last page starts again.
  EXPECT_FALSE(requestOf({{"after", nullptr}})->query.after);
  // Going on from a position made for another order would skip or repeat assets, so the request
  // fails instead of starting over.
  EXPECT_FALSE(requestOf({{"order", "oldest"}, {"after", next}}).ok());
  EXPECT_FALSE(requestOf({{"after", 12}}).ok());
  EXPECT_FALSE(requestOf({{"after", "12"}}).ok());

  EXPECT_EQ(requestOf({{"since", "41"}})->query.since, 41);
  // An unusable mark doesn't fail the request but is reported through unreadableSince. The number
  // 41 is refused although the text "41" is read, and so are a sign, an empty text and a trailing
  // space.
  for (const Json& since : {Json("x"), Json("-3"), Json(41), Json(""), Json("4 ")}) {
    const base::Result<PageRequest> read = requestOf({{"since", since}});
    ASSERT_TRUE(read.ok()) << since.dump();
    EXPECT_TRUE(read->unreadableSince) << since.dump();
  }
  // Null counts as no mark at all, not as an unreadable one.
  EXPECT_FALSE(requestOf({{"since", nullptr}})->unreadableSince);
}

}  // namespace
}  // namespace dd::library
