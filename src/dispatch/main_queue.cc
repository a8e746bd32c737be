/*
 * Turns each posted task into a one-shot GLib source on the context captured at construction. The
 * source owns a heap copy of the task, which runTask calls and deleteTask frees.
 */
#include "dispatch/main_queue.h"

#include <memory>

#include "base/check.h"

namespace dd::dispatch {
namespace {

gboolean runTask(gpointer data) {
  (*static_cast<Task*>(data))();
  // Detaches the source after one run, so the task does not repeat.
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

MainQueue::MainQueue()
    : mainThread_(std::this_thread::get_id()),
      context_(g_main_context_ref_thread_default()),
      loop_(g_main_loop_new(context_, FALSE)) {}

MainQueue::~MainQueue() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainQueue::post(Task task) {
  // An idle source, never g_main_context_invoke: invoke would run the task inside this
  // call when posting from the main thread.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where a steady flow of default-priority events could
  // hold tasks back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runTask, new Task(std::move(task)), deleteTask);
  g_source_attach(source, context_);
  // Attaching gave the context its own reference, so this one can go.
  g_source_unref(source);
}

bool MainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

void MainQueue::run() {
  DD_DCHECK(isCurrent());
  g_main_loop_run(loop_);
}

void MainQueue::quit() { g_main_loop_quit(loop_); }

void MainQueue::runUntilIdleForTesting() {
  DD_DCHECK(isCurrent());
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

}  // namespace dd::dispatch
