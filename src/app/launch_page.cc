/*
 * Builds a small redirecting HTML page, keeps it in a file named after the process, and turns that
 * file's path into an address. LaunchPage is the writing side; launchPageOf() is the finding side,
 * for a caller that knows only the writer's pid. Both name the file through pageFile(), so they
 * meet only when folder and prefix match too.
 */
#include "app/launch_page.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage/folders.h"

namespace dd::app {

namespace fs = std::filesystem;

std::string htmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input, so the & of an entity just added is not escaped again: a&b<c becomes
  // a&amp;b&lt;c.
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string launchPageText(const std::string& url) {
  const std::string href = htmlEscaped(url);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         href + "\">\n<title>DedoDurur</title></head>\n<body><p>Opening <a href=\"" + href +
         "\">DedoDurur</a>&hellip;</p></body></html>\n";
}

fs::path launchPageFolder(const std::optional<fs::path>& container,
                          const platform::Environment& environment) {
  if (container) return *container;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return runtime;
  return storage::appSupportDir(environment);
}

namespace {

// Each process's page has a name of its own, so that a second program finds the first one's.
fs::path pageFile(const fs::path& folder, const std::string& prefix, long pid) {
  return folder / (prefix + std::to_string(pid) + ".html");
}

std::string fileUrlOf(const fs::path& path) {
  // GLib percent-escapes the path, a space becoming %20. It returns null for a relative path, for
  // which the plain joining stands in; g_free accepts null.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const std::string url = uri != nullptr ? uri : "file://" + path.string();
  g_free(uri);
  return url;
}

}  // namespace

std::optional<std::string> launchPageOf(const fs::path& folder, const std::string& prefix,
                                        long pid) {
  const fs::path page = pageFile(folder, prefix, pid);
  struct stat facts {};
  // lstat describes a link itself, so a link fails the regular-file test. The mask covers group
  // and others: 0600 passes, while 0640 leaves 040 and is refused.
  if (::lstat(page.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::getuid() ||
      (facts.st_mode & 077) != 0)
    return std::nullopt;
  return fileUrlOf(page);
}

LaunchPage::LaunchPage(const fs::path& folder, const std::string& prefix)
    : path_(pageFile(folder, prefix, ::getpid())) {}

LaunchPage::~LaunchPage() { remove(); }

bool LaunchPage::write(const std::string& url) {
  if (!storage::replaceFileAtomically(path_, launchPageText(url))) return false;
  written_ = true;
  return true;
}

void LaunchPage::remove() {
  // Set only by a successful write() and cleared below, so the destructor does nothing after an
  // explicit remove().
  if (!written_) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  written_ = false;
}

std::string LaunchPage::fileUrl() const { return fileUrlOf(path_); }

}  // namespace dd::app
