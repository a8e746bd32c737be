// The main thread's queue: a GLib main loop.
#pragma once

#include <glib.h>

#include <string>
#include <thread>

#include "dispatch/task_runner.h"

namespace dd::dispatch {

// Tasks posted here run on the thread that runs the loop (the main thread), one at a
// time, in the order they were posted. Construct it on the main thread.
class MainQueue final : public TaskRunner {
 public:
  // Uses the thread-default GLib context of the constructing thread.
  MainQueue();
  ~MainQueue() override;

  void post(Task task) override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }

  // Runs the loop on the calling (main) thread until quit() is called.
  void run();
  // Makes run() return after the task in progress. Any thread.
  void quit();

  // Runs every task that is ready, then returns. Tests only.
  void runUntilIdleForTesting();

  GMainContext* context() const { return context_; }

 private:
  const std::string label_ = "main";
  const std::thread::id mainThread_;
  GMainContext* context_;
  GMainLoop* loop_;
};

}  // namespace dd::dispatch
