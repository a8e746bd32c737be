// dedodurur: the native side of the photo-cleanup application. It serves the web app and its
// bridge on a loopback address, opens the app in the browser, and runs until SIGINT or
// SIGTERM.
#include <glib-unix.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_delegate.h"
#include "app/instance_lock.h"
#include "app/launch_page.h"
#include "app/platform_setup.h"
#include "app/program_options.h"
#include "app/remembered_port.h"
#include "app/scene_delegate.h"
#include "bridge/plugin_call.h"
#include "dispatch/main_queue.h"
#include "dispatch/process_stop.h"
#include "dispatch/timer.h"
#include "platform/linux/desktop/linux_application.h"
#include "platform/linux/desktop/linux_environment.h"
#include "platform/photo_library.h"
#include "platform/services.h"
#include "server/bridge_server.h"
#include "server/consent_server.h"
#include "storage/atomic_file.h"
#include "storage/folders.h"

#ifndef DEDODURUR_SOURCE_DIR
#define DEDODURUR_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using dd::app::ProgramOptions;

// Bad command lines and failed set-ups; a help or version request ends with 0.
constexpr int kSetupFailed = 2;
// The browser's launch page of the app, one per process: dedodurur-open-PID.html.
constexpr const char* kLaunchPagePrefix = "dedodurur-open-";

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

// Found from the program's own place, so that an installed or unpacked tree runs from
// wherever it is: web/ beside it, then ../share/dedodurur/web of an installed tree; a program
// left in its build folder falls back to the source tree's.
fs::path defaultWebRoot() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path folder = executable.parent_path();
    for (const fs::path& candidate :
         {folder / "web", folder.parent_path() / "share" / "dedodurur" / "web"}) {
      if (fs::is_regular_file(candidate / "index.html", error)) return candidate;
    }
  }
  return fs::path(DEDODURUR_SOURCE_DIR) / "web";
}

dd::app::ParseOutcome parseOptions(int argc, char** argv) {
  return dd::app::parseProgramOptions(std::vector<std::string>(argv + 1, argv + argc),
                                      dd::app::processEnvironment(), defaultWebRoot());
}

// For a command line that does not start the program: its error, or what it asked for.
int finishWithoutStarting(const dd::app::ParseOutcome& parsed) {
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "dedodurur: %s\n", parsed.error.c_str());
    return kSetupFailed;
  }
  std::fputs(parsed.output.c_str(), stdout);
  return 0;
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

enum class LockOutcome { kHeld, kHandedOver, kRefused };

// A second start on the same files, as from the menu entry once more: the browser is shown the
// one already running (through its launch page) rather than nothing at all.
LockOutcome handOver(const ProgramOptions& options,
                     const dd::platform::linux_desktop::LinuxEnvironment& environment,
                     const std::string& holder) {
  if (!options.openBrowser) return LockOutcome::kRefused;
  const std::optional<long> pid = dd::app::InstanceLock::processOf(holder);
  if (!pid) return LockOutcome::kRefused;
  const std::optional<std::string> page = dd::app::launchPageOf(
      dd::app::launchPageFolder(options.container, environment), kLaunchPagePrefix, *pid);
  if (!page || !dd::platform::linux_desktop::openURLNow(*page)) return LockOutcome::kRefused;
  std::fprintf(stderr, "dedodurur: DedoDurur is running already (%s); opened it in the browser\n",
               holder.c_str());
  return LockOutcome::kHandedOver;
}

// Before any store is opened: a second program on the same files would race the first. Refused
// (or handed over) when another program holds the lock. A preferences folder that cannot hold
// it (read-only) has it taken in $XDG_RUNTIME_DIR, and a program that finds no place for it goes
// on without, saying so either way.
LockOutcome lockInstance(const ProgramOptions& options,
                         std::unique_ptr<dd::app::InstanceLock>& lock) {
  const dd::platform::linux_desktop::LinuxEnvironment environment(options.container);
  const fs::path folder = environment.preferencesDirectory();
  const std::optional<std::string> runtime = dd::app::processEnvironment()("XDG_RUNTIME_DIR");
  std::string holder;
  fs::path fallback;
  lock = dd::app::InstanceLock::acquireInFolder(
      folder, "dedodurur.lock", runtime ? fs::path(*runtime) : fs::path(), holder, fallback);
  if (lock && !fallback.empty()) {
    std::fprintf(stderr, "dedodurur: %s cannot hold the instance lock; it is held in %s\n",
                 folder.c_str(), fallback.c_str());
  }
  if (lock) return LockOutcome::kHeld;
  if (holder.empty()) {
    std::fprintf(stderr,
                 "dedodurur: neither %s nor $XDG_RUNTIME_DIR can hold the instance lock; a "
                 "second DedoDurur on these files will not be stopped\n",
                 folder.c_str());
    return LockOutcome::kHeld;
  }
  if (const LockOutcome handed = handOver(options, environment, holder);
      handed != LockOutcome::kRefused)
    return handed;
  std::fprintf(stderr, "dedodurur: another DedoDurur (%s) already uses %s; stop it first\n",
               holder.c_str(), options.container ? options.container->c_str() : folder.c_str());
  return LockOutcome::kRefused;
}

// The ready file of this run: whatever a killed run left there is gone once the lock is ours,
// so that nobody reads a dead token while this one starts, and this run's goes however it
// ends (short of a kill).
class ReadyFile {
 public:
  explicit ReadyFile(const std::optional<fs::path>& path) : path_(path) { remove(); }
  ReadyFile(const ReadyFile&) = delete;
  ReadyFile& operator=(const ReadyFile&) = delete;
  ~ReadyFile() { remove(); }

 private:
  // unlink, not remove: a folder given for the file is left as it is.
  void remove() const {
    if (path_) ::unlink(path_->c_str());
  }
  const std::optional<fs::path> path_;
};

// How long the teardown may take once a signal asked the program to end. Every long task stops
// at its next check when the stop is raised and the stores' writes are short; past this
// something is stuck inside a library call that checks nothing, and the process ends without
// it, its saved records being whole (each store write is one transaction).
#ifdef DEDODURUR_DCHECKS
// Checked builds (sanitizers, no optimisation) analyse one photo ten to twenty times slower:
// the same wait would cut short work that a release build finishes in time.
constexpr std::chrono::milliseconds kExitGrace{10'000};
#else
constexpr std::chrono::milliseconds kExitGrace{1500};
#endif

// On the timer thread, once kExitGrace has passed: the teardown is stuck.
void endStuckTeardown() {
  static constexpr char kMessage[] =
      "dedodurur: work still running at exit did not stop in time; ending without it\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(0);
}

// The stop is raised before the loop quits, so that work in flight (a decode, a transcode,
// an analysis pass) is already ending while the teardown waits for it.
gboolean quitOnSignal(gpointer data) {
  static std::atomic<bool> signalled{false};
  if (!signalled.exchange(true)) {
    dd::dispatch::requestProcessStop();
    dd::dispatch::TimerService::shared().schedule(dd::dispatch::TimerClock::now() + kExitGrace,
                                                  endStuckTeardown);
  }
  static_cast<dd::dispatch::MainQueue*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

// Handled on the main loop from here on; before this the default action ends the process.
void quitOnSignals(dd::dispatch::MainQueue& mainQueue) {
  for (int signal : {SIGINT, SIGTERM}) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, quitOnSignal, &mainQueue, nullptr);
    g_source_attach(source, mainQueue.context());
    g_source_unref(source);
  }
}

// The consent pages' listener, and the page the library's questions point at.
struct Consent {
  std::unique_ptr<dd::server::ConsentServer> server;
  dd::app::ConsentPage page;
  // Like the app's page, opened through a file of ours: the address holds the consent token.
  std::shared_ptr<dd::app::LaunchPage> launchPage;
};

// The consent pages first: the library's questions point at them. Nothing when the listener
// cannot start; the error is printed.
std::optional<Consent> startConsent(const ProgramOptions& options,
                                    dd::dispatch::MainQueue& mainQueue) {
  std::string error;
  dd::server::ConsentServerSettings settings;
  settings.host = options.host;
  settings.pagesRoot = options.webRoot / "consent";
  Consent consent;
  consent.server = dd::server::ConsentServer::listen(settings, error);
  if (!consent.server) {
    std::fprintf(stderr, "dedodurur: %s\n", error.c_str());
    return std::nullopt;
  }
  const std::string consentUrl = consent.server->launchUrl();
  consent.launchPage = std::make_shared<dd::app::LaunchPage>(
      dd::app::launchPageFolder(options.container,
                                dd::platform::linux_desktop::LinuxEnvironment(options.container)),
      "dedodurur-consent-");
  // Opens the page itself; the services' application hands the page's address here.
  auto opener = std::make_shared<dd::platform::linux_desktop::LinuxApplication>(mainQueue);
  consent.page.address = consentUrl;
  consent.page.announce = [consentUrl](bool question) {
    std::fprintf(stderr, "%s %s\n",
                 question ? "DedoDurur asks for access to your photos; answer at"
                          : "DedoDurur's access to your photos is set at",
                 consentUrl.c_str());
    std::fflush(stderr);
  };
  consent.page.open = [opener, consentUrl, launchPage = consent.launchPage,
                       openBrowser =
                           options.openBrowser](dd::platform::Application::OpenCompletion done) {
    if (!openBrowser || !launchPage->write(consentUrl)) {
      done(false);
      return;
    }
    opener->openURL(launchPage->fileUrl(), std::move(done));
  };
  return consent;
}

// The platform services, with the consent listener answering from the library. Nothing when
// they cannot be made; the error is printed.
std::optional<dd::app::PluginServices> buildPlatform(const ProgramOptions& options,
                                                     dd::dispatch::MainQueue& mainQueue,
                                                     Consent& consent) {
  std::shared_ptr<dd::server::ConsentBackend> consentBackend;
  dd::base::Result<dd::platform::Services> services =
      dd::app::makeLinuxServices(options, mainQueue, consent.page, &consentBackend);
  if (!services) {
    std::fprintf(stderr, "dedodurur: %s\n", services.error().message().c_str());
    return std::nullopt;
  }
  dd::platform::AnalysisServices analysis = dd::app::makeLinuxAnalysisServices(options, *services);
  consent.server->serve(std::move(consentBackend));
  return dd::app::PluginServices{std::move(*services), std::move(analysis)};
}

// The bridge's listener, serving the web app and the cache folders, on the port the last run
// served when it is free (the same origin, so the same browser storage). Nothing when it cannot
// start; the error is printed. Its warnings are printed either way.
std::unique_ptr<dd::server::BridgeServer> startBridgeServer(
    const ProgramOptions& options, const dd::platform::Services& services) {
  const dd::platform::Environment& environment = *services.environment;
  dd::server::ServerSettings settings;
  settings.host = options.host;
  settings.webRoot = options.webRoot;
  settings.fileRoots = {dd::storage::thumbsCacheDir(environment),
                        dd::storage::videoCacheDir(environment),
                        dd::storage::playableCacheDir(environment)};
  // While the library shows nothing no cached file is handed out at all. Under limited access
  // a file is read only when this run handed it out for an asset the library shows now: the
  // cache names (hashes) do not lead back to their assets. Weak: the library goes before the
  // server.
  // A file served is a file in use: the cache keeper keeps it for a while from now.
  settings.fileReadable = [library = std::weak_ptr(services.photoLibrary),
                           served = services.servedFiles,
                           keeper = services.cacheKeeper](const std::filesystem::path& file) {
    const std::shared_ptr<dd::platform::PhotoLibrary> held = library.lock();
    if (!held) return false;
    const dd::platform::AuthorizationStatus status =
        held->authorizationStatus(dd::platform::AccessLevel::kReadWrite);
    bool readable = status == dd::platform::authorization::kAuthorized;
    if (!readable && status == dd::platform::authorization::kLimited && served) {
      const std::optional<std::string> asset = served->assetOf(file);
      readable = asset && held->fetchAssetsWithLocalIdentifiers({*asset})->count() > 0;
    }
    if (readable) dd::platform::noteCacheAnswered(keeper, file);
    return readable;
  };
  std::string error;
  // Beside the instance lock: one container, one program, one remembered port.
  const fs::path portFile =
      dd::platform::linux_desktop::LinuxEnvironment(options.container).preferencesDirectory() /
      dd::app::kPortFileName;
  dd::app::Listening listening =
      dd::app::listenOnRememberedPort(settings, {options.port, options.portFixed}, portFile, error);
  std::unique_ptr<dd::server::BridgeServer> server = std::move(listening.server);
  if (!server) {
    std::fprintf(stderr, "dedodurur: %s\n", error.c_str());
    return nullptr;
  }
  if (listening.movedFrom && !options.portFixed) {
    std::fprintf(stderr,
                 "dedodurur: port %u, served last time, is taken; the app moves to port %u, "
                 "and changes a tab kept at the old address stay there\n",
                 static_cast<unsigned>(*listening.movedFrom),
                 static_cast<unsigned>(server->port()));
  }
  for (const std::string& warning : server->warnings())
    std::fprintf(stderr, "dedodurur: %s\n", warning.c_str());
  // Open pages hear of the folder's changes at once instead of asking for the scan again.
  if (services.photoLibrary)
    services.photoLibrary->registerChangeObserver(server->libraryChanged());
  return server;
}

// The application's delegates and its one window scene, which shows the bridge (with the
// plugins on `services`) through the server.
class Shell {
 public:
  Shell(dd::server::BridgeServer& server, dd::app::PluginServices services)
      : host_(server), scene_(host_), appDelegate_(std::move(services)) {}

  // Launches the app and connects its scene with the command line's links. False when the
  // app declines to launch.
  bool launch(const std::vector<std::string>& links) {
    if (!appDelegate_.didFinishLaunching()) return false;
    const dd::app::SceneSession session{dd::app::kWindowApplicationRole, "main"};
    const dd::app::ConnectionOptions connection{links, {}};
    sceneDelegate_ = appDelegate_.configurationForConnecting(session, connection).makeDelegate();
    sceneDelegate_->sceneWillConnect(scene_, session, connection);
    appDelegate_.didBecomeActive();
    return true;
  }

  // Stops the server taking calls, then the plugins finish their queued work (no store is
  // left mid-write).
  void terminate() {
    appDelegate_.willTerminate();
    if (sceneDelegate_) sceneDelegate_->sceneDidDisconnect(scene_);
  }

 private:
  HttpWebViewHost host_;
  dd::app::WindowScene scene_;
  dd::app::AppDelegate appDelegate_;
  std::unique_ptr<dd::app::SceneDelegate> sceneDelegate_;
};

// Tells whoever started the program where it is: the ready file, the lock's description.
// False when the ready file cannot be written.
bool announce(const ProgramOptions& options, const dd::server::BridgeServer& server,
              const std::string& consentUrl, dd::app::InstanceLock* lock) {
  bool announced = true;
  if (options.readyFile) {
    const dd::bridge::Json ready = {{"url", server.launchUrl()},
                                    {"port", server.port()},
                                    {"token", server.token()},
                                    {"consentUrl", consentUrl}};
    if (!dd::storage::replaceFileAtomically(*options.readyFile, ready.dump() + "\n")) {
      std::fprintf(stderr, "dedodurur: cannot write %s\n", options.readyFile->c_str());
      announced = false;
    }
  }
  if (lock != nullptr) {
    const bool v6 = options.host.find(':') != std::string::npos;
    lock->describe("http://" + (v6 ? "[" + options.host + "]" : options.host) + ":" +
                   std::to_string(server.port()) + "/");
  }
  return announced;
}

// Prints the address and, unless told not to, has the browser open it (through the launch
// page) once the loop runs.
void openApp(const ProgramOptions& options, const std::string& url,
             const dd::platform::Services& services, dd::dispatch::MainQueue& mainQueue,
             std::optional<dd::app::LaunchPage>& launchPage) {
  std::printf("DedoDurur is at %s\n", url.c_str());
  std::fflush(stdout);
  if (!options.openBrowser) return;
  launchPage.emplace(dd::app::launchPageFolder(options.container, *services.environment),
                     kLaunchPagePrefix);
  if (!launchPage->write(url)) {
    std::fprintf(stderr, "dedodurur: cannot write %s; open the address above\n",
                 launchPage->path().c_str());
    launchPage.reset();
    return;
  }
  mainQueue.post([application = services.application, fileUrl = launchPage->fileUrl()] {
    application->openURL(fileUrl, [](bool opened) {
      if (!opened) std::fprintf(stderr, "dedodurur: no browser opened; open the address above\n");
    });
  });
}

// Takes the program down in the order its parts depend on each other: the shell (and with it
// the plugins) first, once the answers still on the main loop are out; then the consent
// listener, the services and the bridge server.
void shutDown(dd::dispatch::MainQueue& mainQueue, Consent& consent, std::unique_ptr<Shell>& shell,
              std::optional<dd::app::PluginServices>& services,
              std::unique_ptr<dd::server::BridgeServer>& server) {
  shell->terminate();
  while (g_main_context_iteration(mainQueue.context(), FALSE)) {
  }
  consent.server.reset();
  // The library goes while the server still runs: calls still waiting for a question nobody
  // answered hold their connections, which must go before the server does.
  shell.reset();
  services.reset();
  server.reset();
}

}  // namespace

int main(int argc, char** argv) {
  const dd::app::ParseOutcome parsed = parseOptions(argc, argv);
  if (!parsed.options) return finishWithoutStarting(parsed);
  const ProgramOptions& options = *parsed.options;
  raiseDescriptorLimit();

  std::unique_ptr<dd::app::InstanceLock> instanceLock;
  switch (lockInstance(options, instanceLock)) {
    case LockOutcome::kHeld:
      break;
    case LockOutcome::kHandedOver:
      return 0;
    case LockOutcome::kRefused:
      return kSetupFailed;
  }
  const ReadyFile readyFile(options.readyFile);

  dd::dispatch::MainQueue mainQueue;
  quitOnSignals(mainQueue);

  std::optional<Consent> consent = startConsent(options, mainQueue);
  if (!consent) return kSetupFailed;
  const std::string consentUrl = consent->page.address;
  std::optional<dd::app::PluginServices> services = buildPlatform(options, mainQueue, *consent);
  if (!services) return kSetupFailed;
  std::unique_ptr<dd::server::BridgeServer> server = startBridgeServer(options, services->platform);
  if (!server) return kSetupFailed;

  auto shell = std::make_unique<Shell>(*server, *services);
  if (!shell->launch(options.links)) return 1;

  const bool announced = announce(options, *server, consentUrl, instanceLock.get());
  std::optional<dd::app::LaunchPage> launchPage;
  if (announced) {
    openApp(options, server->launchUrl(), services->platform, mainQueue, launchPage);
    mainQueue.run();
  }

  shutDown(mainQueue, *consent, shell, services, server);
  launchPage.reset();
  consent->launchPage->remove();
  return announced ? 0 : kSetupFailed;
}
