// dedodurur: the native side of the photo-cleanup application. It serves the web app and its
// bridge on a loopback address, opens the app in the browser, and runs until SIGINT or
// SIGTERM.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_delegate.h"
#include "app/instance_lock.h"
#include "app/platform_setup.h"
#include "app/program_options.h"
#include "app/scene_delegate.h"
#include "base/io.h"
#include "bridge/plugin_call.h"
#include "dispatch/main_queue.h"
#include "platform/linux/desktop/linux_application.h"
#include "platform/linux/desktop/linux_environment.h"
#include "server/bridge_server.h"
#include "server/consent_server.h"
#include "storage/folders.h"

#ifndef DEDODURUR_SOURCE_DIR
#define DEDODURUR_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;

// The shell's window shows the web app by serving it.
class HttpWebViewHost final : public dd::app::WebViewHost {
 public:
  explicit HttpWebViewHost(dd::server::BridgeServer& server) : server_(server) {}
  void show(std::shared_ptr<dd::bridge::Bridge> bridge) override {
    server_.serve(std::move(bridge));
  }
  void hide() override { server_.stopServing(); }

 private:
  dd::server::BridgeServer& server_;
};

// Next to the program when it is installed with its web folder; else the source tree's.
fs::path defaultWebRoot() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path beside = executable.parent_path() / "web";
    if (fs::is_regular_file(beside / "index.html", error)) return beside;
  }
  return fs::path(DEDODURUR_SOURCE_DIR) / "web";
}

// Readers see no file or the whole file: written under another name, then renamed. Mode 0600
// from creation on: the token in it is the key to the bridge.
bool writeReadyFile(const fs::path& path, const std::string& contents) {
  const fs::path temporary = path.string() + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = dd::base::writeAll(fd, contents).ok() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Where the page that opens the browser goes: a folder only this user can enter.
fs::path launchFileFolder(const dd::app::ProgramOptions& options,
                          const dd::platform::Environment& environment) {
  if (options.container) return *options.container;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return runtime;
  return dd::storage::appSupportDir(environment);
}

std::string htmlEscaped(const std::string& text) {
  std::string escaped;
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

// The browser is given this page's path, never the address: a command line is readable by
// every user of the machine, and the address holds the token. The page moves on to the
// address (its fragment included) at once.
std::string launchPage(const std::string& url) {
  const std::string href = htmlEscaped(url);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         href + "\">\n<title>DedoDurur</title></head>\n<body><p>Opening <a href=\"" + href +
         "\">DedoDurur</a>&hellip;</p></body></html>\n";
}

// Each connection is a descriptor; the soft limit (often 1024) is far below what a browser
// plus a burst of callers can open.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

gboolean quitOnSignal(gpointer data) {
  static_cast<dd::dispatch::MainQueue*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

void quitOn(int signal, dd::dispatch::MainQueue& mainQueue) {
  GSource* source = g_unix_signal_source_new(signal);
  g_source_set_callback(source, quitOnSignal, &mainQueue, nullptr);
  g_source_attach(source, mainQueue.context());
  g_source_unref(source);
}

}  // namespace

int main(int argc, char** argv) {
  const dd::app::ParseOutcome parsed =
      dd::app::parseProgramOptions(std::vector<std::string>(argv + 1, argv + argc),
                                   dd::app::processEnvironment(), defaultWebRoot());
  if (!parsed.options) {
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "dedodurur: %s\n", parsed.error.c_str());
      return 2;
    }
    std::fputs(parsed.output.c_str(), stdout);
    return 0;
  }
  const dd::app::ProgramOptions& options = *parsed.options;
  raiseDescriptorLimit();

  // Before any store is opened: a second program on the same files would race the first.
  const fs::path lockFile =
      dd::platform::linux_desktop::LinuxEnvironment(options.container).preferencesDirectory() /
      "dedodurur.lock";
  std::string holder;
  std::unique_ptr<dd::app::InstanceLock> instanceLock =
      dd::app::InstanceLock::acquire(lockFile, holder);
  if (!instanceLock && !holder.empty()) {
    std::fprintf(stderr, "dedodurur: another DedoDurur (%s) already uses %s; stop it first\n",
                 holder.c_str(),
                 options.container ? options.container->c_str() : lockFile.parent_path().c_str());
    return 2;
  }

  dd::dispatch::MainQueue mainQueue;
  // Handled on the main loop from here on; before this the default action ends the process.
  quitOn(SIGINT, mainQueue);
  quitOn(SIGTERM, mainQueue);

  // The consent pages first: the library's questions point at them.
  std::string error;
  dd::server::ConsentServerSettings consentSettings;
  consentSettings.host = options.host;
  consentSettings.pagesRoot = options.webRoot / "consent";
  std::unique_ptr<dd::server::ConsentServer> consent =
      dd::server::ConsentServer::listen(consentSettings, error);
  if (!consent) {
    std::fprintf(stderr, "dedodurur: %s\n", error.c_str());
    return 2;
  }
  const std::string consentUrl = consent->launchUrl();
  // Opens the page itself; the services' application hands the page's address here.
  auto opener = std::make_shared<dd::platform::linux_desktop::LinuxApplication>(mainQueue);
  dd::app::ConsentPage page;
  page.address = consentUrl;
  page.announce = [consentUrl](bool question) {
    std::fprintf(stderr, "%s %s\n",
                 question ? "DedoDurur asks for access to your photos; answer at"
                          : "DedoDurur's access to your photos is set at",
                 consentUrl.c_str());
    std::fflush(stderr);
  };
  // Like the app's page, opened through a file of ours: the address holds the consent token,
  // and a command line is readable by every user of the machine.
  const fs::path consentLaunchFile =
      launchFileFolder(options, dd::platform::linux_desktop::LinuxEnvironment(options.container)) /
      ("dedodurur-consent-" + std::to_string(getpid()) + ".html");
  page.open = [opener, consentUrl, consentLaunchFile,
               openBrowser = options.openBrowser](dd::platform::Application::OpenCompletion done) {
    if (!openBrowser || !writeReadyFile(consentLaunchFile, launchPage(consentUrl))) {
      done(false);
      return;
    }
    gchar* uri = g_filename_to_uri(consentLaunchFile.c_str(), nullptr, nullptr);
    const std::string fileUrl = uri != nullptr ? uri : "file://" + consentLaunchFile.string();
    g_free(uri);
    opener->openURL(fileUrl, std::move(done));
  };

  std::string setupError;
  std::shared_ptr<dd::server::ConsentBackend> consentBackend;
  std::optional<dd::platform::Services> madeServices =
      dd::app::makeLinuxServices(options, mainQueue, setupError, page, &consentBackend);
  if (!madeServices) {
    std::fprintf(stderr, "dedodurur: %s\n", setupError.c_str());
    return 2;
  }
  dd::platform::Services services = std::move(*madeServices);
  dd::platform::installSharedServices(services);
  dd::platform::installSharedAnalysisServices(
      dd::app::makeLinuxAnalysisServices(options, services));
  consent->serve(consentBackend);
  consentBackend.reset();

  dd::server::ServerSettings settings;
  settings.host = options.host;
  settings.port = options.port;
  settings.webRoot = options.webRoot;
  settings.fileRoots = {dd::storage::thumbsCacheDir(*services.environment),
                        dd::storage::videoCacheDir(*services.environment),
                        dd::storage::playableCacheDir(*services.environment)};
  std::unique_ptr<dd::server::BridgeServer> server =
      dd::server::BridgeServer::listen(settings, error);
  if (!server) {
    std::fprintf(stderr, "dedodurur: %s\n", error.c_str());
    return 2;
  }
  for (const std::string& warning : server->warnings())
    std::fprintf(stderr, "dedodurur: %s\n", warning.c_str());

  HttpWebViewHost host(*server);
  dd::app::WindowScene scene(host);
  dd::app::AppDelegate appDelegate;
  if (!appDelegate.didFinishLaunching()) return 1;
  const dd::app::SceneSession session{dd::app::kWindowApplicationRole, "main"};
  const dd::app::ConnectionOptions connection{options.links, {}};
  const dd::app::SceneConfiguration configuration =
      appDelegate.configurationForConnecting(session, connection);
  std::unique_ptr<dd::app::SceneDelegate> sceneDelegate = configuration.makeDelegate();
  sceneDelegate->sceneWillConnect(scene, session, connection);
  appDelegate.didBecomeActive();

  const std::string url = server->launchUrl();
  int status = 0;
  if (options.readyFile) {
    const dd::bridge::Json ready = {{"url", url},
                                    {"port", server->port()},
                                    {"token", server->token()},
                                    {"consentUrl", consentUrl}};
    if (!writeReadyFile(*options.readyFile, ready.dump() + "\n")) {
      std::fprintf(stderr, "dedodurur: cannot write %s\n", options.readyFile->c_str());
      status = 2;
    }
  }
  if (instanceLock) {
    const bool v6 = options.host.find(':') != std::string::npos;
    instanceLock->describe("http://" + (v6 ? "[" + options.host + "]" : options.host) + ":" +
                           std::to_string(server->port()) + "/");
  }
  std::optional<fs::path> launchFile;
  if (status == 0) {
    std::printf("DedoDurur is at %s\n", url.c_str());
    std::fflush(stdout);
    if (options.openBrowser) {
      launchFile = launchFileFolder(options, *services.environment) /
                   ("dedodurur-open-" + std::to_string(getpid()) + ".html");
      if (!writeReadyFile(*launchFile, launchPage(url))) {
        std::fprintf(stderr, "dedodurur: cannot write %s; open the address above\n",
                     launchFile->c_str());
        launchFile.reset();
      }
    }
    if (launchFile) {
      gchar* uri = g_filename_to_uri(launchFile->c_str(), nullptr, nullptr);
      const std::string fileUrl = uri != nullptr ? uri : "file://" + launchFile->string();
      g_free(uri);
      mainQueue.post([application = services.application, fileUrl] {
        application->openURL(fileUrl, [](bool opened) {
          if (!opened)
            std::fprintf(stderr, "dedodurur: no browser opened; open the address above\n");
        });
      });
    }
    mainQueue.run();
  }

  appDelegate.willTerminate();
  // Stops the server taking calls, then the plugin finishes its queued work (no store is
  // left mid-write); answers still on the main loop run before the loop goes.
  sceneDelegate->sceneDidDisconnect(scene);
  while (g_main_context_iteration(mainQueue.context(), FALSE)) {
  }
  consent.reset();
  dd::platform::installSharedServices({});
  dd::platform::installSharedAnalysisServices({});
  // The library goes while the server still runs: calls still waiting for a question nobody
  // answered hold their connections, which must go before the server does.
  services = {};
  server.reset();
  std::error_code ignored;
  if (options.readyFile && status == 0) fs::remove(*options.readyFile, ignored);
  if (launchFile) fs::remove(*launchFile, ignored);
  fs::remove(consentLaunchFile, ignored);
  return status;
}
