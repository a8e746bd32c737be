/*
 * Answers the three paged calls by turning call options into a library query and the library's
 * entries into JSON. A page request is read first, with its cursor checked against its order; the
 * page answer then runs the query and ends with a cursor made from its last entry, which the next
 * request sends back. Source labels tie the calls together: the same function labels items, groups
 * the counts and decides which groups an exclusion leaves out, so a label taken from one answer
 * works in the others.
 */
#include "library/library_pages.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "bridge/json_writer.h"
#include "library/asset_identity.h"
#include "library/scan.h"

namespace dd::library {
namespace {

using bridge::Json;
namespace mt = platform::media_type;

constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMostPerPage = 1000;
// The names a request may ask for and a cursor may start with. None may contain a dot, because the
// cursor is split at dots.
constexpr const char* kOrders[] = {"oldest", "newest", "largest", "month"};

// Titles and folder names are the user's own, in any script; the root locale keeps a Turkish
// or Lithuanian system locale from changing what matches (the page's toLowerCase() knows no
// locale either).
std::string lowerCased(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// "month" falls through to the oldest-first order. Its cursors still carry the name "month", so
// they are not interchangeable with those of "oldest".
platform::PageOrder pageOrderOf(std::string_view name) {
  if (name == "newest") return platform::PageOrder::kNewest;
  if (name == "largest") return platform::PageOrder::kLargest;
  return platform::PageOrder::kOldest;
}

// Succeeds only when the whole text is one number that fits the type: "12" is read, while "",
// "12x", " 12" and "+12" are refused. On failure the output may already have been written, so
// callers must drop it.
template <typename Number>
bool readNumber(std::string_view text, Number& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads back what markText writes. A negative number is refused like any unreadable text, so a
// returned mark is zero or more.
std::optional<std::int64_t> readMark(std::string_view text) {
  std::int64_t mark = 0;
  if (!readNumber(text, mark) || mark < 0) return std::nullopt;
  return mark;
}

// Sent as text because a 64-bit mark need not survive a reader that keeps numbers as doubles,
// which are exact only up to 2^53.
std::string markText(std::int64_t mark) { return std::to_string(mark); }

// The strings of an array option, others skipped; nothing when the option is not an array.
std::optional<std::vector<std::string>> stringsOf(const bridge::PluginCall& call,
                                                  std::string_view key) {
  const Json& options = call.optionMap();
  const auto found = options.find(key);
  if (found == options.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const Json& element : *found) {
    if (element.is_string()) strings.push_back(element.get<std::string>());
  }
  return strings;
}

void writeItem(bridge::JsonWriter& out, std::string& scratch,
               const platform::TypeRegistry* typeRegistry, const platform::Environment& environment,
               const platform::LibraryEntry& entry) {
  // The row stands in for the scan's index, which itemFileFor uses to name an item without a
  // primary resource: an image in row 42 becomes "IMG_42.jpg", whichever page it lands on.
  const ItemFile file =
      itemFileFor(entry.asset, choosePrimaryResource(entry.asset, entry.resources), typeRegistry,
                  static_cast<std::size_t>(entry.position.row));
  const std::string source = sourceLabelFor(entry.group);
  const PageItemKeys keys{entry.position.bytes, entry.group.folder, source};
  writeLibraryItem(out, scratch, environment, entry.asset, file, scanLabelFor(entry.group), &keys);
}

}  // namespace

std::string scanLabelFor(const platform::SourceGroup& group) {
  if (group.capture) return "Screenshots/";
  // Remembered instead of returned at once, because a later title may still name WhatsApp: the
  // titles "Telegram", "WhatsApp" must give "WhatsApp/".
  bool telegram = false;
  for (const std::string& title : group.albumTitles) {
    const std::string lowered = lowerCased(title);
    // WhatsApp wins over Telegram, as in the scan.
    if (lowered.find("whatsapp") != std::string::npos) return "WhatsApp/";
    if (lowered.find("telegram") != std::string::npos) telegram = true;
  }
  return telegram ? "Telegram/" : "Camera/";
}

std::string sourceLabelFor(const platform::SourceGroup& group) {
  std::string label = scanLabelFor(group);
  // The part before the first slash, or the whole folder when it has none: "Trips/Rome" and
  // "Trips" both give "Trips". An empty folder, or one that starts with a slash, gives an empty
  // top and keeps the scan's label.
  const std::string_view top = std::string_view(group.folder).substr(0, group.folder.find('/'));
  if (label != "Camera/" || top.empty()) return label;
  // The keys must be lower case, since the lookup lowers the folder name first. "DCIM/Rome" is
  // thus "Camera/" and "whatsapp" is "WhatsApp/", while "Trips" is not found and keeps its own
  // spelling as "Trips/".
  static const std::map<std::string, std::string, std::less<>> kKnownFolders = {
      {"camera", "Camera/"},
      {"dcim", "Camera/"},
      {"screenshots", "Screenshots/"},
      {"whatsapp", "WhatsApp/"},
      {"telegram", "Telegram/"}};
  if (auto known = kKnownFolders.find(lowerCased(top)); known != kKnownFolders.end()) {
    return known->second;
  }
  return std::string(top) + "/";
}

std::string cursorFor(std::string_view order, const platform::PagePosition& position) {
  // Room for the 16 hex digits a 64-bit value needs at most. The date travels as its bit pattern,
  // so it comes back exactly and brings neither a dot nor a sign into the cursor. Order "newest",
  // row 7, 0 bytes and date 1.0 give "newest.7.0.3ff0000000000000".
  char date[17];
  const auto end =
      std::to_chars(date, date + sizeof date - 1, std::bit_cast<std::uint64_t>(position.date), 16)
          .ptr;
  return std::string(order) + "." + std::to_string(position.row) + "." +
         std::to_string(position.bytes) + "." + std::string(date, end);
}

base::Result<platform::PagePosition> readCursor(std::string_view order, std::string_view cursor) {
  std::vector<std::string_view> parts;
  // Splits at every dot and keeps empty parts, so "newest..5.0" has four parts and fails later on
  // its empty row, and an empty cursor has one empty part and fails on the count.
  for (std::size_t start = 0;;) {
    const std::size_t dot = cursor.find('.', start);
    parts.push_back(cursor.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  platform::PagePosition position;
  std::uint64_t date = 0;
  if (parts.size() != 4 ||
      std::find(std::begin(kOrders), std::end(kOrders), parts[0]) == std::end(kOrders)) {
    return base::Error("the cursor \"after\" cannot be read: it is not a \"next\" of Library.page");
  }
  // The name is known to be one of kOrders by now, so the message quotes no arbitrary input. A
  // position belongs to the order it was made in, hence no switching of orders in the middle of
  // paging.
  if (parts[0] != order) {
    return base::Error("the cursor \"after\" was made for the order \"" + std::string(parts[0]) +
                       "\", not \"" + std::string(order) + "\"");
  }
  // Any 64 bits can be read as a double, so NaN has to be refused by hand: it compares false with
  // every date and marks no place in an order.
  if (!readNumber(parts[1], position.row) || !readNumber(parts[2], position.bytes) ||
      !readNumber(parts[3], date, 16) || std::isnan(std::bit_cast<double>(date)) ||
      position.row < 0 || position.bytes < 0) {
    return base::Error("the cursor \"after\" cannot be read: it is not a \"next\" of Library.page");
  }
  position.date = std::bit_cast<double>(date);
  return position;
}

base::Result<PageRequest> readPageRequest(const bridge::PluginCall& call) {
  PageRequest request;
  // A missing or unknown order silently keeps "oldest". The cursor below is checked against the
  // order kept, not the one sent.
  if (std::optional<std::string> order = call.optionText("order");
      order && std::find(std::begin(kOrders), std::end(kOrders), *order) != std::end(kOrders)) {
    request.order = *order;
  }
  platform::PageQuery& query = request.query;
  query.order = pageOrderOf(request.order);
  // Without an array the query keeps its own media types. With one, only the kinds named remain,
  // each once and image first; an empty array or one of unknown names leaves no type at all.
  if (std::optional<std::vector<std::string>> kinds = stringsOf(call, "kinds")) {
    query.mediaTypes.clear();
    if (std::find(kinds->begin(), kinds->end(), "image") != kinds->end()) {
      query.mediaTypes.push_back(mt::kImage);
    }
    if (std::find(kinds->begin(), kinds->end(), "video") != kinds->end()) {
      query.mediaTypes.push_back(mt::kVideo);
    }
  }
  query.limit = kDefaultLimit;
  if (std::optional<std::int64_t> limit = call.optionInt("limit")) {
    // Clamped while still signed: -3 becomes 1 and 5000 becomes 1000. Converted first, -3 would
    // turn into a huge unsigned number and end up as the maximum.
    query.limit = static_cast<std::size_t>(
        std::clamp<std::int64_t>(*limit, 1, static_cast<std::int64_t>(kMostPerPage)));
  }
  request.excluded = stringsOf(call, "excluded").value_or(std::vector<std::string>{});
  if (!request.excluded.empty()) {
    // The filter owns its set of labels, so it stays valid when the query is copied or outlives
    // the request. Labels must match exactly, including the closing slash.
    query.leaveOut = [excluded =
                          std::set<std::string>(request.excluded.begin(), request.excluded.end())](
                         const platform::SourceGroup& group) {
      return excluded.count(sourceLabelFor(group)) > 0;
    };
  }
  const Json& options = call.optionMap();
  // A null cursor is the "next" of a last page: paging starts again.
  if (auto after = options.find("after"); after != options.end() && !after->is_null()) {
    if (!after->is_string()) {
      return base::Error(
          "the cursor \"after\" cannot be read: it is not a \"next\" of Library.page");
    }
    base::Result<platform::PagePosition> position =
        readCursor(request.order, after->get_ref<const std::string&>());
    if (!position) return position.error();
    query.after = *position;
  }
  if (auto since = options.find("since"); since != options.end() && !since->is_null()) {
    std::optional<std::int64_t> mark =
        since->is_string() ? readMark(since->get_ref<const std::string&>()) : std::nullopt;
    // Unlike a bad cursor, a bad mark is no error; the flag lets pageAnswer give a regular answer
    // with nothing new in it.
    if (mark) {
      query.since = *mark;
    } else {
      request.unreadableSince = true;
    }
  }
  return request;
}

bridge::JsonText pageAnswer(platform::PhotoLibrary& library,
                            const platform::TypeRegistry* typeRegistry,
                            const platform::Environment& environment, const PageRequest& request) {
  platform::PageQuery query = request.query;
  // A mark that is none of ours names no moment: nothing is known to have come after it.
  if (request.unreadableSince) query.mediaTypes.clear();
  const platform::LibraryPage page = library.fetchPage(query);
  bridge::JsonWriter out;
  out.beginObject().key("items").beginArray();
  std::string scratch;
  for (const platform::LibraryEntry& entry : page.entries) {
    writeItem(out, scratch, typeRegistry, environment, entry);
  }
  out.endArray();
  out.key("mark").string(markText(page.mark));
  out.key("next");
  // The cursor is the position of the last entry written, so an empty page has none to offer and
  // ends the paging even if the library reports more.
  if (page.more && !page.entries.empty()) {
    out.string(cursorFor(request.order, page.entries.back().position));
  } else {
    out.null();
  }
  out.endObject();
  return std::move(out).finish();
}

bridge::Json countsAnswer(platform::PhotoLibrary& library,
                          const std::optional<std::vector<std::string>>& identifiers) {
  // Several groups can share a label, so their counts are added up: 3 images under "DCIM" and 2
  // videos under "camera" become one "Camera/" row with image 3 and video 2. The map also puts the
  // rows in label order.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> byLabel;
  std::int64_t total = 0;
  for (const platform::SourceCount& count : library.countSources(identifiers)) {
    // Skipped before the map is touched, since the lookup below would create a row of zeros for
    // the label.
    if (count.images + count.videos == 0) continue;
    auto& [images, videos] = byLabel[sourceLabelFor(count.group)];
    images += count.images;
    videos += count.videos;
    total += count.images + count.videos;
  }
  Json sources = Json::array();
  for (const auto& [label, kinds] : byLabel) {
    sources.push_back(Json{{"label", label}, {"image", kinds.first}, {"video", kinds.second}});
  }
  Json indexing = nullptr;
  if (std::optional<platform::IndexingProgress> progress = library.indexingProgress()) {
    indexing = Json{{"done", progress->done}, {"estimate", progress->estimate}};
  }
  return Json{{"total", total}, {"sources", std::move(sources)}, {"indexing", std::move(indexing)}};
}

bridge::JsonText itemsAnswer(platform::PhotoLibrary& library,
                             const platform::TypeRegistry* typeRegistry,
                             const platform::Environment& environment,
                             const std::vector<std::string>& identifiers) {
  bridge::JsonWriter out;
  out.beginObject().key("items").beginArray();
  std::string scratch;
  for (const std::optional<platform::LibraryEntry>& entry : library.fetchEntries(identifiers)) {
    // An identifier without an entry is left out, so the answer can be shorter than the list and
    // must be matched by item, not by place.
    if (entry) writeItem(out, scratch, typeRegistry, environment, *entry);
  }
  out.endArray().endObject();
  return std::move(out).finish();
}

bridge::Json emptyPageAnswer() {
  // The mark "0" is one readMark accepts, so the caller can send it back as "since" like any
  // other.
  return Json{{"items", Json::array()}, {"next", nullptr}, {"mark", markText(0)}};
}

bridge::Json emptyCountsAnswer() {
  return Json{{"total", 0}, {"sources", Json::array()}, {"indexing", nullptr}};
}

}  // namespace dd::library
