// The plugin "Library": what each asset is made of, file by file. The first plugin's answers
// name one file per asset (the one that stands for it); a Live Photo, a RAW beside its JPEG or
// an edit with its original hold more, and the web app asks here to show them and count them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin.h"
#include "dispatch/worker_pool.h"
#include "platform/services.h"

namespace dd::assets {

// The stable name the web layer reads for a resource type; "other" for a type it has no name
// for, so that a library reporting a new kind of file is still counted.
std::string resourceKindName(int resourceType);

class LibraryPlugin final : public bridge::Plugin {
 public:
  explicit LibraryPlugin(platform::Services services);
  // Answers what is queued before anything goes away.
  ~LibraryPlugin() override;

  std::string identifier() const override { return "LibraryPlugin"; }
  std::string jsName() const override { return "Library"; }
  const std::vector<bridge::MethodDescriptor>& pluginMethods() const override { return methods_; }

  // Option "uris": asset URIs ("ph://" + identifier, or the bare identifier). Answers
  // {"items": [{"uri": "ph://...", "files": [{"name", "size", "kind"}]}]}: one item per URI
  // that names an asset the current access shows, in the order given, repeats repeated; files
  // in library order, "size" null when the library does not know it. {"items": []} at once
  // when "uris" is missing, empty or not an array of strings; never rejects. Reads the options
  // on the calling thread; the fetches (synchronous, and slow on a large catalog) run on the
  // lookup queue.
  void resources(const bridge::CallPtr& call);

  // The library in pages, for a page that keeps only a window of it (docs/protocol.md has the
  // options and answers): page() lists items in an order after a cursor, counts() counts them
  // by source label, items() gives the items of URIs. They read the options on the calling
  // thread and the library on the page queue, answer from what the library holds at once
  // (a first indexing still under way included), and answer nothing without read-and-write
  // access. Only page() rejects, for a cursor that is not one of its own for that order.
  void page(const bridge::CallPtr& call);
  void counts(const bridge::CallPtr& call);
  void items(const bridge::CallPtr& call);

  // Serial, user-initiated: the library fetches of resources().
  dispatch::SerialQueue& lookupQueue() { return *lookupQueue_; }
  // Serial, user-initiated: the reads of the paged calls, apart from the lookups, which may
  // wait for the library to catch up with its folder while these never do.
  dispatch::SerialQueue& pageQueue() { return *pageQueue_; }

 private:
  const platform::Services services_;
  std::unique_ptr<dispatch::SerialQueue> lookupQueue_;
  std::unique_ptr<dispatch::SerialQueue> pageQueue_;
  const std::vector<bridge::MethodDescriptor> methods_;
};

}  // namespace dd::assets
