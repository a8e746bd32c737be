// The folder library's questions about access: the prompt (may DedoDurur read the folder?) and
// the picker (which albums?), answered by the person on the consent page or on the terminal,
// whichever answers first, and the settings, which change access when no question is open.
//
// All state lives on the library's serial queue: every method posts there and answers from
// there, never inside the call. The status and the chosen albums are kept in the catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "dispatch/task_runner.h"
#include "dispatch/thread.h"
#include "platform/linux/library/catalog.h"
#include "platform/linux/library/terminal_prompt.h"
#include "platform/photo_types.h"

namespace dd::platform::linux_desktop {

enum class AccessQuestion { kPrompt, kPicker };

struct AlbumChoice {
  std::string title;
  std::int64_t count = 0;  // assets in every folder of that title
  bool selected = false;   // among the albums limited access shows
};

struct AccessSnapshot {
  AuthorizationStatus status = authorization::kNotDetermined;
  std::optional<AccessQuestion> pending;
  std::vector<AlbumChoice> albums;  // in folder order
  std::string folder;               // the library's root
};

// What the person chose. `access` is kAuthorized, kLimited or kDenied; `albums`, with
// kLimited only, is the new selection (absent: the selection stays as it is).
struct AccessAnswer {
  AuthorizationStatus access = authorization::kDenied;
  std::optional<std::vector<std::string>> albums;
};

class AccessDesk {
 public:
  using StatusHandler = std::function<void(AuthorizationStatus)>;
  using PickerHandler = std::function<void(std::vector<std::string> newlySelectedIdentifiers)>;
  using SnapshotHandler = std::function<void(AccessSnapshot)>;
  // Nothing when the answer was refused: a level given to the picker, or any change to a
  // restricted library.
  using AnswerHandler = std::function<void(std::optional<AccessSnapshot>)>;

  struct Settings {
    // The folder the prompt names.
    std::string folder;
    // Asked as well when interactive(); null: nobody at a terminal.
    std::shared_ptr<TerminalPrompt> terminal;
    // Brings the catalog up to date before albums are counted. May be null.
    std::function<void()> refresh;
    // Called on the queue each time a question opens, so that it can be shown where the
    // person is. May be null.
    std::function<void(AccessQuestion)> onQuestion;
    // Called on the queue after an answer changed the status or the albums shown, so that an
    // open page can read the library again. May be null.
    std::function<void()> onAccessChanged;
  };

  // `catalog` and `queue` must outlive the desk; close() must run before `queue` stops.
  AccessDesk(Catalog& catalog, dispatch::TaskRunner& queue, Settings settings);
  AccessDesk(const AccessDesk&) = delete;
  AccessDesk& operator=(const AccessDesk&) = delete;
  ~AccessDesk();

  // Not determined: opens the prompt (or joins the one open) and calls `handler` with the
  // status once it is answered. Any other status: calls `handler` with it. Any thread;
  // the handler runs on the queue.
  void requestAuthorization(StatusHandler handler);

  // Limited: opens the picker (or joins the one open); once it closes, calls `handler` with
  // the assets shown now that were not before. Any other status: calls `handler` with none.
  // Any thread; the handler runs on the queue.
  void presentPicker(PickerHandler handler);

  // The status, the open question and the albums to choose from. Any thread; `done` runs on
  // the queue.
  void snapshot(SnapshotHandler done);

  // Answers the open question, or changes the settings when none is open. Any thread;
  // `done` runs on the queue with the state after the answer.
  void answer(AccessAnswer choice, AnswerHandler done);

  // Withdraws the terminal's question and waits for its thread; no question opens after
  // this. Idempotent. Never on the queue.
  void close();

 private:
  struct Question;

  void open(AccessQuestion kind);
  void askOnTerminal(std::uint64_t id, AccessQuestion kind);
  std::optional<AccessSnapshot> apply(const AccessAnswer& choice);
  AccessSnapshot current();
  std::vector<std::int64_t> shownRows() const;

  Catalog& catalog_;
  dispatch::TaskRunner& queue_;
  const Settings settings_;

  // On the queue only.
  std::unique_ptr<Question> question_;
  std::uint64_t lastQuestion_ = 0;

  std::stop_source closing_;
  // Guards threads_: started on the queue, joined by close().
  base::Mutex threadsMutex_;
  std::vector<dispatch::Thread> threads_ GUARDED_BY(threadsMutex_);
};

}  // namespace dd::platform::linux_desktop
