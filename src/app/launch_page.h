// The page the browser is pointed at instead of the app's address. A command line is readable
// by every user of the machine and the address holds the token, so the browser gets the path
// of a file only this user can read, and the page moves on to the address at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace dd::app {

// `text` with &, <, > and " written as entities, safe inside an attribute or an element.
std::string htmlEscaped(std::string_view text);

// The whole page: a refresh to `url` (its fragment included) and a link to it for a browser
// that does not follow refreshes.
std::string launchPageText(const std::string& url);

// Where the launch pages go, a folder only this user can enter: the container when there is
// one, else $XDG_RUNTIME_DIR when it is absolute, else the application support folder of
// `environment`, which is created only then.
std::filesystem::path launchPageFolder(const std::optional<std::filesystem::path>& container,
                                       const platform::Environment& environment);

// The launch page that process `pid` wrote in `folder` under `prefix` (another program, the
// one holding the instance lock): its file:// address when it is a regular file of this user's
// that only this user can read, not a link; nothing otherwise (that program runs without a
// browser, or is of another user).
std::optional<std::string> launchPageOf(const std::filesystem::path& folder,
                                        const std::string& prefix, long pid);

// One launch page file, removed when the object goes. Not copyable; any thread, one at a time.
class LaunchPage {
 public:
  // Names the file `prefix` + this process's id + ".html" in `folder`; writes nothing yet.
  LaunchPage(const std::filesystem::path& folder, const std::string& prefix);
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;
  // Removes the file if this object wrote it.
  ~LaunchPage();

  // Writes (or rewrites) the page for `url`, mode 0600 from creation on, so that a reader sees
  // the old page or the new one whole. False when it could not be written; the file is then
  // as it was.
  bool write(const std::string& url);
  // Removes the file if this object wrote it; failures are ignored.
  void remove();

  const std::filesystem::path& path() const { return path_; }
  // The file's file:// address, for the browser.
  std::string fileUrl() const;

 private:
  const std::filesystem::path path_;
  bool written_ = false;
};

}  // namespace dd::app
