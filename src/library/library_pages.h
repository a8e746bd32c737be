// The library read in pages, as the web app shows it: items in one of its orders after a
// cursor, counts by source label, and the items of given URIs. The library layer's part of the
// paged calls: the labels, the cursors and the item form; the library does the reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/plugin_call.h"
#include "platform/environment.h"
#include "platform/photo_library.h"
#include "platform/type_registry.h"

namespace dd::library {

// The scan's label of a group ("Screenshots/", "WhatsApp/", "Telegram/" or "Camera/"), as
// sourcePathFor gives it for the assets of the group.
std::string scanLabelFor(const platform::SourceGroup& group);

// The label the page files the group's assets under: the scan's, unless it is "Camera/" and
// the folder has a top folder of its own, which then names it ("DCIM" and "camera" are
// "Camera/", the known sources keep their spelling, any other is "Name/").
std::string sourceLabelFor(const platform::SourceGroup& group);

// The options of Library.page as read from the call.
struct PageRequest {
  platform::PageQuery query;
  // "oldest", "newest", "largest" or "month": the name cursors carry.
  std::string order = "oldest";
  std::vector<std::string> excluded;
  // Set when `since` was given but cannot be read: nothing is new after it.
  bool unreadableSince = false;
};

// The request of a call's options; an error saying why when `after` is not a cursor of
// this order.
base::Result<PageRequest> readPageRequest(const bridge::PluginCall& call);

// A cursor that goes on after `position` in `order`, and back.
std::string cursorFor(std::string_view order, const platform::PagePosition& position);
base::Result<platform::PagePosition> readCursor(std::string_view order, std::string_view cursor);

// The most URIs Library.counts and Library.items take in one call; the rest are not read.
inline constexpr std::size_t kMostUris = 10'000;

// The answers of the three calls, for a library the current access shows (read-and-write,
// authorized or limited); each reads the library synchronously.
bridge::JsonText pageAnswer(platform::PhotoLibrary& library,
                            const platform::TypeRegistry* typeRegistry,
                            const platform::Environment& environment, const PageRequest& request);
bridge::Json countsAnswer(platform::PhotoLibrary& library,
                          const std::optional<std::vector<std::string>>& identifiers);
bridge::JsonText itemsAnswer(platform::PhotoLibrary& library,
                             const platform::TypeRegistry* typeRegistry,
                             const platform::Environment& environment,
                             const std::vector<std::string>& identifiers);

// The answers without access.
bridge::Json emptyPageAnswer();
bridge::Json emptyCountsAnswer();

}  // namespace dd::library
