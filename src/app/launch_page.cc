#include "app/launch_page.h"

#include <glib.h>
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

LaunchPage::LaunchPage(const fs::path& folder, const std::string& prefix)
    : path_(folder / (prefix + std::to_string(::getpid()) + ".html")) {}

LaunchPage::~LaunchPage() { remove(); }

bool LaunchPage::write(const std::string& url) {
  if (!storage::replaceFileAtomically(path_, launchPageText(url))) return false;
  written_ = true;
  return true;
}

void LaunchPage::remove() {
  if (!written_) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  written_ = false;
}

std::string LaunchPage::fileUrl() const {
  gchar* uri = g_filename_to_uri(path_.c_str(), nullptr, nullptr);
  const std::string url = uri != nullptr ? uri : "file://" + path_.string();
  g_free(uri);
  return url;
}

}  // namespace dd::app
