/*
 * Opens URLs through GIO's default handlers and passes tasks to the main queue. An asynchronous
 * open carries its completion on the heap, as GIO's user data, to launchFinished, which calls it
 * with the outcome.
 */
#include "platform/linux/desktop/linux_application.h"

#include <gio/gio.h>

#include <memory>

#include "base/check.h"

namespace dd::platform::linux_desktop {
namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

void launchFinished(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the completion that openURL allocated, so it is freed once it has run.
  std::unique_ptr<Application::OpenCompletion> completion(
      static_cast<Application::OpenCompletion*>(data));
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri_finish(result, &error);
  if (error != nullptr) g_error_free(error);
  (*completion)(opened);
}

}  // namespace

bool openURLNow(const std::string& url) {
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  // GLib leaves a failure's error to the caller to free; only the boolean is passed on.
  if (error != nullptr) g_error_free(error);
  return opened;
}

void LinuxApplication::runOnMainThread(std::function<void()> task) {
  mainQueue_.post(std::move(task));
}

void LinuxApplication::openURL(const std::string& url, OpenCompletion completion) {
  DD_DCHECK(mainQueue_.isCurrent());
  // Runs the handler's own command line with the URL as one argument: no shell sees it.
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, launchFinished,
                                          new OpenCompletion(std::move(completion)));
}

bool LinuxApplication::canOpenURL(const std::string& url) {
  DD_DCHECK(mainQueue_.isCurrent());
  char* scheme = g_uri_parse_scheme(url.c_str());
  // Text without a scheme, such as "photos/a.jpg", gives null, and there is nothing to free.
  if (scheme == nullptr) return false;
  // The lookup returns a reference of our own or null; GObjectPtr releases it on return.
  GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme));
  g_free(scheme);
  return handler != nullptr;
}

}  // namespace dd::platform::linux_desktop
