/*
 * Turns requests for access into questions, collects an answer from a page or the terminal, and
 * writes the result to the catalog. Public calls are posted to the queue, where one question at
 * most is open and further requests of its kind join its waiters. Opening a question may also
 * start a thread that talks to the terminal, using a copy of the data it needs, and posts its
 * answer back under the question's id. Both routes meet in apply(), which updates the catalog
 * first and calls the waiters after, so that they see the new state.
 */
#include "platform/linux/library/access_desk.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace dd::platform::linux_desktop {
namespace {

// Text of whitespace alone gives an empty string: the first loop moves start up to end, and the
// second then has nothing to do. The casts matter because isspace is undefined for negative
// values, which bytes of UTF-8 text have where char is signed.
std::string trimmed(const std::string& text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The albums a terminal answer names: 1-based numbers of `titles`, or titles themselves,
// separated by commas. Numbers out of range name nothing.
std::vector<std::string> albumsNamed(const std::string& answer,
                                     const std::vector<std::string>& titles) {
  std::vector<std::string> chosen;
  std::size_t start = 0;
  // The bound is inclusive, so an answer ending in a comma takes one more turn with an empty item
  // and then stops. For "2, Trips" (8 characters) the items are "2" and "Trips"; the missing
  // second comma counts as position 8, which sets start to 9 and ends the loop.
  while (start <= answer.size()) {
    const std::size_t comma = std::min(answer.find(',', start), answer.size());
    const std::string item = trimmed(answer.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const bool number =
        std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    // Eight digits at most, so stoul cannot overflow. With five titles "3" gives titles[2], while
    // "0" and "6" give nothing; a longer run of digits is taken as a title.
    if (number && item.size() < 9) {
      const std::size_t index = std::stoul(item);
      if (index >= 1 && index <= titles.size()) chosen.push_back(titles[index - 1]);
    } else {
      // The name is kept as typed, without a check against titles.
      chosen.push_back(item);
    }
  }
  return chosen;
}

// What a terminal needs to ask, taken on the queue so that its thread reads nothing shared.
struct TerminalScript {
  AccessQuestion kind;
  std::string folder;
  std::vector<AlbumChoice> albums;
};

std::string albumQuestion(const std::vector<AlbumChoice>& albums) {
  std::string question = "Albums (* shown now):\n";
  for (std::size_t i = 0; i < albums.size(); ++i) {
    // The number printed is the index plus one, in the order of albums. converse() builds its
    // titles in the same order, which is what lets albumsNamed() turn a number back into the right
    // album.
    question += "  " + std::to_string(i + 1) + ") " + albums[i].title + " (" +
                std::to_string(albums[i].count) + ")" + (albums[i].selected ? " *" : "") + "\n";
  }
  question += "Show which albums? (numbers or names, separated by commas; Enter keeps the * ones) ";
  return question;
}

// The whole conversation of one question on the terminal; nothing when the person gave no
// answer there (end of input, or the question was answered elsewhere).
std::optional<AccessAnswer> converse(TerminalPrompt& terminal, const TerminalScript& script,
                                     std::stop_token stop) {
  std::vector<std::string> titles;
  for (const AlbumChoice& album : script.albums) titles.push_back(album.title);
  // The two optionals mean different things. An empty outer one says that no line came; an empty
  // inner one says that Enter was pressed and the selection stays. A line that names nothing, such
  // as a lone comma, gives an empty list instead, which replaces the selection.
  const auto chooseAlbums = [&]() -> std::optional<std::optional<std::vector<std::string>>> {
    const auto line = terminal.ask(albumQuestion(script.albums), stop);
    if (!line) return std::nullopt;
    if (trimmed(*line).empty()) return std::optional<std::vector<std::string>>();
    return albumsNamed(*line, titles);
  };
  if (script.kind == AccessQuestion::kPicker) {
    const auto albums = chooseAlbums();
    if (!albums) return std::nullopt;
    return AccessAnswer{authorization::kLimited, *albums};
  }
  const auto line = terminal.ask(
      "Allow DedoDurur to read and change the photos in " + script.folder + "? [y/N/l(imited)] ",
      stop);
  if (!line) return std::nullopt;
  const std::string choice = lowered(trimmed(*line));
  if (choice == "y" || choice == "yes") return AccessAnswer{authorization::kAuthorized, {}};
  if (choice == "l" || choice == "limited") {
    const auto albums = chooseAlbums();
    if (!albums) return std::nullopt;
    return AccessAnswer{authorization::kLimited, *albums};
  }
  // Whatever is not one of the words above counts as no, including a bare Enter, which is why the
  // prompt shows a capital N.
  return AccessAnswer{authorization::kDenied, {}};
}

}  // namespace

// One open question, owned by question_ and touched on the queue only. The terminal thread gets
// its id and a stop token, never a pointer, because an answer destroys the question while that
// thread may still be running.
struct AccessDesk::Question {
  std::uint64_t id = 0;
  AccessQuestion kind = AccessQuestion::kPrompt;
  std::vector<StatusHandler> promptWaiters;
  std::vector<PickerHandler> pickerWaiters;
  // The picker reports what it adds to what was shown when it opened.
  std::vector<std::int64_t> shownBefore;
  // Withdraws the terminal's half of the question once it is answered.
  std::stop_source terminal;
};

AccessDesk::AccessDesk(Catalog& catalog, dispatch::TaskRunner& queue, Settings settings)
    : catalog_(catalog), queue_(queue), settings_(std::move(settings)) {}

AccessDesk::~AccessDesk() { close(); }

void AccessDesk::close() {
  // The stop is requested before the lock is taken. askOnTerminal() checks it under the same lock,
  // so a thread is either already in the list swapped out here or is not started.
  closing_.request_stop();
  std::vector<dispatch::Thread> threads;
  {
    base::MutexLock lock(threadsMutex_);
    threads.swap(threads_);
  }
  // Each returns at once: its question watches closing_.
  threads.clear();
}

// Row order is of no use to the callers, which only compare sets of rows, so the date sort is
// skipped.
std::vector<std::int64_t> AccessDesk::shownRows() const {
  AssetQuery query;
  query.byDate = false;
  query.visibility = catalog_.status() == authorization::kAuthorized ? Visibility::kEverything
                     : catalog_.status() == authorization::kLimited  ? Visibility::kLimitedAlbums
                                                                     : Visibility::kNothing;
  return catalog_.assetRows(query);
}

AccessSnapshot AccessDesk::current() {
  // The refresh comes first, so that the status, folders and counts below are read from the
  // updated catalog.
  if (settings_.refresh) settings_.refresh();
  AccessSnapshot snapshot;
  snapshot.folder = settings_.folder;
  snapshot.status = catalog_.status();
  if (question_) snapshot.pending = question_->kind;
  const std::vector<std::string> chosen = catalog_.limitedAlbums();
  const std::set<std::string> selected(chosen.begin(), chosen.end());
  for (const CatalogFolder& folder : catalog_.folders(Visibility::kEverything)) {
    AssetQuery query;
    query.scope = AssetQuery::Scope::kFolder;
    query.folder = folder.row;
    query.byDate = false;
    const auto count = static_cast<std::int64_t>(catalog_.assetRows(query).size());
    // Folders of one title are one album.
    auto same = std::find_if(snapshot.albums.begin(), snapshot.albums.end(),
                             [&](const AlbumChoice& album) { return album.title == folder.title; });
    if (same != snapshot.albums.end()) {
      // Only the count grows, since selection goes by title and is the same for both folders. Two
      // folders titled "Trips" with 4 and 6 assets become one album of 10, at the place of the
      // first.
      same->count += count;
    } else {
      snapshot.albums.push_back({folder.title, count, selected.count(folder.title) > 0});
    }
  }
  return snapshot;
}

void AccessDesk::requestAuthorization(StatusHandler handler) {
  queue_.post([this, handler = std::move(handler)]() mutable {
    const AuthorizationStatus status = catalog_.status();
    if (status != authorization::kNotDetermined) {
      handler(status);
      return;
    }
    if (!question_ || question_->kind != AccessQuestion::kPrompt) open(AccessQuestion::kPrompt);
    // The waiter is added after open() and still cannot miss the answer, because an answer arrives
    // as a later task on this queue.
    question_->promptWaiters.push_back(std::move(handler));
  });
}

void AccessDesk::presentPicker(PickerHandler handler) {
  queue_.post([this, handler = std::move(handler)]() mutable {
    if (catalog_.status() != authorization::kLimited) {
      handler({});
      return;
    }
    if (!question_ || question_->kind != AccessQuestion::kPicker) open(AccessQuestion::kPicker);
    question_->pickerWaiters.push_back(std::move(handler));
  });
}

void AccessDesk::snapshot(SnapshotHandler done) {
  queue_.post([this, done = std::move(done)] { done(current()); });
}

void AccessDesk::answer(AccessAnswer choice, AnswerHandler done) {
  queue_.post([this, choice = std::move(choice), done = std::move(done)] { done(apply(choice)); });
}

void AccessDesk::open(AccessQuestion kind) {
  // A question of the other kind cannot be open: the prompt needs "not determined", the
  // picker "limited", and only an answer changes the status, closing the question it answers.
  question_ = std::make_unique<Question>();
  // Incremented before use, so the first question has id 1 and no open question keeps the default
  // 0.
  question_->id = ++lastQuestion_;
  question_->kind = kind;
  if (kind == AccessQuestion::kPicker) question_->shownBefore = shownRows();
  if (settings_.onQuestion) settings_.onQuestion(kind);
  askOnTerminal(question_->id, kind);
}

void AccessDesk::askOnTerminal(std::uint64_t id, AccessQuestion kind) {
  const std::shared_ptr<TerminalPrompt> terminal = settings_.terminal;
  if (!terminal || !terminal->interactive()) return;
  // Built here, on the queue, because current() reads question_ and may refresh the catalog. It
  // also comes before the lock, which close() needs too.
  TerminalScript script{kind, settings_.folder, current().albums};
  base::MutexLock lock(threadsMutex_);
  if (closing_.stop_requested()) return;
  // Earlier questions are answered and their terminal withdrawn: these joins are quick.
  threads_.clear();
  threads_.emplace_back(
      "terminal-ask", dispatch::Priority::kUserInitiated,
      [this, terminal, script = std::move(script), id, answered = question_->terminal.get_token(),
       closing = closing_.get_token()] {
        // converse() accepts one token, so the two reasons to stop are merged into one source. A
        // stop_callback runs at once if its token was already stopped, so a stop requested before
        // this point is not lost.
        std::stop_source stop;
        std::stop_callback onAnswered(answered, [&stop] { stop.request_stop(); });
        std::stop_callback onClosing(closing, [&stop] { stop.request_stop(); });
        std::optional<AccessAnswer> choice = converse(*terminal, script, stop.get_token());
        if (!choice || stop.stop_requested()) return;
        // close() joins this thread before the queue stops, so the queue is still there.
        queue_.post([this, id, choice = std::move(*choice)] {
          // First answer wins: the page may have answered while the terminal was typing.
          if (question_ && question_->id == id) apply(choice);
        });
      });
}

// Checks the choice before writing anything: a refusal returns nothing, leaves the catalog as it
// was and keeps the open question waiting.
std::optional<AccessSnapshot> AccessDesk::apply(const AccessAnswer& choice) {
  const AuthorizationStatus status = catalog_.status();
  const bool known = choice.access == authorization::kAuthorized ||
                     choice.access == authorization::kLimited ||
                     choice.access == authorization::kDenied;
  if (!known) return std::nullopt;
  if (question_ && question_->kind == AccessQuestion::kPicker) {
    // The picker changes which albums are shown, never the level.
    if (choice.access != authorization::kLimited) return std::nullopt;
  } else if (!question_ && status == authorization::kRestricted) {
    // Restricted is decided above this person; nothing here lifts it.
    return std::nullopt;
  }
  const std::vector<std::string> albumsBefore = catalog_.limitedAlbums();
  // The selection is stored before the level, so that limited access does not begin with the
  // previous albums.
  if (choice.access == authorization::kLimited && choice.albums) {
    catalog_.setLimitedAlbums(*choice.albums);
  }
  catalog_.setStatus(choice.access);
  if (settings_.onAccessChanged &&
      (catalog_.status() != status || catalog_.limitedAlbums() != albumsBefore)) {
    settings_.onAccessChanged();
  }

  if (question_) {
    // Taken out of question_ before the waiters run. The state returned below then shows nothing
    // pending, and a late terminal answer no longer finds its id.
    std::unique_ptr<Question> answered = std::move(question_);
    answered->terminal.request_stop();
    const AuthorizationStatus now = catalog_.status();
    for (auto& waiter : answered->promptWaiters) waiter(now);
    if (!answered->pickerWaiters.empty()) {
      const std::set<std::int64_t> seen(answered->shownBefore.begin(), answered->shownBefore.end());
      std::vector<std::int64_t> added;
      // With rows 3 and 7 shown at opening and 3, 7 and 9 now, only 9 is reported. Rows that are
      // no longer shown are not reported at all.
      for (const std::int64_t row : shownRows()) {
        if (seen.count(row) == 0) added.push_back(row);
      }
      std::vector<std::string> identifiers;
      for (const auto& asset : catalog_.assets(added)) {
        if (asset) identifiers.push_back(asset->localIdentifier);
      }
      for (auto& waiter : answered->pickerWaiters) waiter(identifiers);
    }
  }
  return current();
}

}  // namespace dd::platform::linux_desktop
