// dedodurur: the native side of the photo-cleanup application, run from the command line.
//
// Until the web bridge serves the web app, the program answers plugin calls given on the
// command line, one JSON answer per line, so every method can be tried by hand.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "dispatch/main_queue.h"
#include "platform/linux/linux_application.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/unavailable_photo_library.h"
#include "plugin/dedodurur_plugin.h"

#ifndef DEDODURUR_VERSION
#define DEDODURUR_VERSION "dev"
#endif

namespace {

using dd::bridge::Json;

constexpr const char* kUsage = R"(usage: dedodurur [--container DIR] [METHOD [JSON-OPTIONS]]...

Calls methods of the DedoDurur plugin and prints each answer as one line of JSON.
Without a method it calls checkAccess, getRegion and cacheInfo.

  --container DIR   keep the application's folders inside DIR (default: the XDG folders)
  --help            show this text
  --version         show the version
)";

struct Request {
  std::string method;
  Json options = Json::object();
};

struct Arguments {
  std::optional<std::string> container;
  std::vector<Request> requests;
};

// Exits with status 2 and one line on standard error for anything it cannot take.
Arguments parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (argument == "--version") {
      std::printf("dedodurur %s\n", DEDODURUR_VERSION);
      std::exit(0);
    } else if (argument == "--container") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "dedodurur: --container needs a folder\n");
        std::exit(2);
      }
      arguments.container = argv[++i];
    } else if (argument.starts_with("-")) {
      std::fprintf(stderr, "dedodurur: unknown option %s (see --help)\n", argument.c_str());
      std::exit(2);
    } else if (!arguments.requests.empty() &&
               (argument.starts_with("{") || argument.starts_with("["))) {
      Json options = Json::parse(argument, nullptr, false);
      if (options.is_discarded()) {
        std::fprintf(stderr, "dedodurur: the options of %s are not JSON\n",
                     arguments.requests.back().method.c_str());
        std::exit(2);
      }
      arguments.requests.back().options = std::move(options);
    } else {
      arguments.requests.push_back({argument});
    }
  }
  if (arguments.requests.empty()) {
    arguments.requests = {{"checkAccess"}, {"getRegion"}, {"cacheInfo"}};
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parseArguments(argc, argv);

  dd::dispatch::MainQueue mainQueue;
  auto application = std::make_shared<dd::platform::linux_desktop::LinuxApplication>(mainQueue);
  std::optional<std::filesystem::path> container;
  if (arguments.container) container = std::filesystem::absolute(*arguments.container);
  auto environment = std::make_shared<dd::platform::linux_desktop::LinuxEnvironment>(container);
  dd::platform::Services services;
  services.application = application;
  services.environment = environment;
  services.photoLibrary = std::make_shared<dd::platform::linux_desktop::UnavailablePhotoLibrary>(
      [&mainQueue](std::function<void()> task) { mainQueue.post(std::move(task)); });
  services.typeRegistry = dd::platform::makeBuiltInTypeRegistry();
  if (container) {
    std::error_code ignored;
    std::filesystem::create_directories(*container, ignored);
  }
  dd::platform::installSharedServices(services);

  auto bridge = dd::bridge::Bridge::create(nullptr);
  bridge->registerPluginInstance(std::make_shared<dd::plugin::DedoDururPlugin>());

  int status = 0;
  std::size_t next = 0;
  // One call at a time, in order; each answer, from whatever thread, hops back to the main loop.
  std::function<void()> callNext = [&] {
    if (next == arguments.requests.size()) {
      mainQueue.quit();
      return;
    }
    const Request& request = arguments.requests[next++];
    auto result = bridge->dispatch("DedoDurur", request.method, request.options,
                                   [&, method = request.method](std::optional<Json> answer) {
                                     mainQueue.post([&, method, answer = std::move(answer)] {
                                       Json line = {{"method", method}};
                                       if (answer) line["data"] = *answer;
                                       std::cout << line.dump() << std::endl;
                                       callNext();
                                     });
                                   });
    if (result != dd::bridge::Bridge::DispatchResult::kDispatched) {
      std::fprintf(stderr, "dedodurur: no method %s\n", request.method.c_str());
      status = 2;
      mainQueue.post(callNext);
    }
  };
  mainQueue.post(callNext);
  mainQueue.run();
  return status;
}
