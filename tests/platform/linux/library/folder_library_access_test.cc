// The folder library's questions about access: the prompt and the picker, answered on the
// terminal or through the desk the consent page drives, and the settings in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "demo_media.h"
#include "platform/linux/library/folder_library_fixture.h"

namespace dd::platform::linux_desktop::testing {
namespace {

namespace fs = std::filesystem;

// The picker must be handed a ViewController. These tests answer on the terminal or through the
// desk, so it needs nothing beyond the base.
class NoView final : public ViewController {};

// The last argument is the length of the whole path, so Camera/a.jpg and Telegram/b.jpg pass
// different numbers, while Telegram/b.jpg and Telegram/d.jpg pass the same one.
bool photo(const fs::path& file) {
  return demo::writeJpeg(file, 16, 12, static_cast<int>(file.string().size()));
}

FetchOptions byDate() {
  FetchOptions options;
  options.sortDescriptors = {SortDescriptor{SortKey::kCreationDate, true}};
  return options;
}

// Turns the access desk's callbacks into plain return values and records each question the library
// opens. Tests call fill() before openWith(), so the photos are on disk when the library opens.
class AccessTest : public FolderLibraryTest {
 protected:
  // Camera/a.jpg, Screenshots/c.jpg and Telegram/b.jpg, Telegram/d.jpg: albums in folder
  // order Camera, Screenshots, Telegram.
  void fill() {
    ASSERT_TRUE(photo(root() / "Camera/a.jpg"));
    // Telegram gets two files so that its count of 2 stands out from Camera's 1 in the picker's
    // question and in the snapshot.
    ASSERT_TRUE(photo(root() / "Telegram/b.jpg"));
    ASSERT_TRUE(photo(root() / "Screenshots/c.jpg"));
    ASSERT_TRUE(photo(root() / "Telegram/d.jpg"));
  }

  // An empty `access` sets no override, which leaves the status to what the catalog holds. opened_
  // is not cleared here, so it goes on collecting across a reopen within one test.
  void openWith(std::optional<AuthorizationStatus> access, std::shared_ptr<TerminalPrompt> terminal,
                std::optional<std::vector<std::string>> albums = std::nullopt) {
    FolderPhotoLibraryOptions options = defaults();
    options.access = access;
    options.limitedAlbums = std::move(albums);
    options.terminal = std::move(terminal);
    options.onQuestion = [this](AccessQuestion kind) { opened_.push_back(kind); };
    open(options);
  }

  // Blocks until the desk calls back, which is what lets the callback refer to the local promise.
  // An empty result means the desk refused the answer. The callback has to come exactly once:
  // without it get() would wait forever, and a second set_value would throw.
  std::optional<AccessSnapshot> answer(AccessAnswer choice) {
    std::promise<std::optional<AccessSnapshot>> result;
    library_->accessDesk().answer(std::move(choice), [&](std::optional<AccessSnapshot> state) {
      result.set_value(std::move(state));
    });
    return result.get_future().get();
  }

  AccessSnapshot snapshot() {
    std::promise<AccessSnapshot> result;
    library_->accessDesk().snapshot([&](AccessSnapshot state) { result.set_value(state); });
    return result.get_future().get();
  }

  // Sorted by name: the files are written within the same instant.
  std::vector<std::string> shownNames() {
    // The fetch goes through the access in force, so denied access gives an empty list and limited
    // access only the chosen albums' files.
    auto names = namesOf(*library_->fetchAssets(byDate()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // Touched on the library's queue, read after it is idle.
  std::vector<AccessQuestion> opened_;
};

struct PromptCase {
  const char* name;
  std::optional<AuthorizationStatus> access;
  bool interactive;
  std::vector<std::string> answers;
  // Nothing: the question stays open for the consent page.
  std::optional<AuthorizationStatus> expected;
  // Counts what the terminal was asked, not what the library opened: "limited" has 2, the level
  // and then the albums, while "noTerminal" has 0 although its prompt is open for the page.
  std::size_t questions;
};

// WithParamInterface adds only the parameter, because AccessTest already brings the
// ::testing::Test base that TestWithParam would bring again.
class PromptTest : public AccessTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, AsksOnlyWhenUndeterminedAndKeepsTheAnswer) {
  const PromptCase& item = GetParam();
  fill();
  auto terminal = std::make_shared<ScriptedTerminal>(item.interactive, item.answers);
  openWith(item.access, terminal);

  Captured<AuthorizationStatus> answered;
  // std::ref makes the library's callback write into this local object. A copied functor would
  // keep the result where the test cannot read it.
  library_->requestAuthorization(AccessLevel::kReadWrite, std::ref(answered));
  // With no answer expected there is no call to wait for, so the other branch waits for the
  // question to appear and the queue to settle. With 0 questions, idleness is the only sign.
  if (item.expected) {
    answered.waitForCall();
  } else {
    terminal->waitForQuestions(item.questions);
    library_->waitUntilIdleForTesting();
  }
  EXPECT_EQ(terminal->questions().size(), item.questions);
  if (item.questions > 0) {
    EXPECT_EQ(terminal->questions()[0], "Allow DedoDurur to read and change the photos in " +
                                            root().string() + "? [y/N/l(imited)] ");
  }
  // The prompt counts as opened even without a terminal to show it on, so this depends on the
  // starting status alone and not on item.questions.
  const bool asked = !item.access || *item.access == authorization::kNotDetermined;
  EXPECT_EQ(opened_, asked ? std::vector{AccessQuestion::kPrompt} : std::vector<AccessQuestion>{});
  if (!item.expected) {
    // Nobody answered: nothing is decided for the person, the call waits for the page.
    EXPECT_EQ(answered.calls, 0);
    EXPECT_EQ(library_->authorizationStatus(AccessLevel::kReadWrite),
              authorization::kNotDetermined);
    EXPECT_EQ(snapshot().pending, AccessQuestion::kPrompt);
    ASSERT_TRUE(answer({authorization::kAuthorized, {}}));
  }
  // Where the terminal settled nothing, the desk has just answered kAuthorized, so both paths
  // share the checks from here on.
  const AuthorizationStatus expected = item.expected.value_or(authorization::kAuthorized);
  EXPECT_EQ(answered.calls, 1);
  EXPECT_EQ(answered.value, expected);
  EXPECT_NE(answered.thread, std::this_thread::get_id());
  EXPECT_EQ(snapshot().pending, std::nullopt);

  // Kept in the catalog: a reopen without an override asks nothing.
  auto silent = std::make_shared<ScriptedTerminal>(true);
  openWith(std::nullopt, silent);
  // The request was made for kReadWrite and the status is read for kAddOnly: one decision covers
  // both levels.
  EXPECT_EQ(library_->authorizationStatus(AccessLevel::kAddOnly), expected);
  Captured<AuthorizationStatus> again;
  library_->requestAuthorization(AccessLevel::kReadWrite, std::ref(again));
  library_->waitUntilIdleForTesting();
  EXPECT_EQ(again.value, expected);
  EXPECT_TRUE(silent->questions().empty());
}

// An empty line denies, as the capital N in the question promises, but the end of input decides
// nothing. " L " shows that case and surrounding spaces do not matter, and its "1" picks the first
// album. "granted" and "restricted" carry answers that point to another outcome, so a question
// asked by mistake would also show in the status.
INSTANTIATE_TEST_SUITE_P(
    Answers, PromptTest,
    ::testing::Values(
        PromptCase{
            "yes", authorization::kNotDetermined, true, {"y"}, authorization::kAuthorized, 1},
        PromptCase{"no", authorization::kNotDetermined, true, {"n"}, authorization::kDenied, 1},
        PromptCase{"empty", authorization::kNotDetermined, true, {""}, authorization::kDenied, 1},
        PromptCase{"limited",
                   authorization::kNotDetermined,
                   true,
                   {" L ", "1"},
                   authorization::kLimited,
                   2},
        PromptCase{"endOfInput", authorization::kNotDetermined, true, {}, std::nullopt, 1},
        PromptCase{"noTerminal", authorization::kNotDetermined, false, {"y"}, std::nullopt, 0},
        PromptCase{
            "granted", authorization::kAuthorized, true, {"n"}, authorization::kAuthorized, 0},
        PromptCase{
            "restricted", authorization::kRestricted, true, {"y"}, authorization::kRestricted, 0},
        PromptCase{"fresh", std::nullopt, true, {"yes"}, authorization::kAuthorized, 1}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

TEST_F(AccessTest, RequestsWhileThePromptIsOpenShareTheFirstAnswer) {
  fill();
  // Someone at the terminal who has not typed yet.
  auto terminal = std::make_shared<ScriptedTerminal>(true, std::vector<std::string>{}, true);
  openWith(authorization::kNotDetermined, terminal);
  Captured<AuthorizationStatus> first;
  Captured<AuthorizationStatus> second;
  library_->requestAuthorization(AccessLevel::kReadWrite, std::ref(first));
  library_->requestAuthorization(AccessLevel::kReadWrite, std::ref(second));
  terminal->waitForQuestions(1);

  // The answer comes through the desk while the terminal is still waiting, and it settles both
  // requests at once.
  const auto after = answer({authorization::kLimited, std::vector<std::string>{"Telegram"}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, authorization::kLimited);
  library_->waitUntilIdleForTesting();
  EXPECT_EQ(first.value, authorization::kLimited);
  EXPECT_EQ(second.value, authorization::kLimited);
  EXPECT_EQ(first.calls + second.calls, 2);
  // One question, shown once; the terminal's half of it withdrawn.
  EXPECT_EQ(opened_, std::vector{AccessQuestion::kPrompt});
  close();
  EXPECT_EQ(terminal->questions().size(), 1u);
  // Closing also withdraws a question that is still open, as the next test shows, so exactly 1
  // means the answer and the close did not both withdraw it.
  EXPECT_EQ(terminal->withdrawn(), 1);
  openWith(std::nullopt, std::make_shared<ScriptedTerminal>(false));
  // The reopen had neither an access nor an album override, so these two names prove that the
  // level and the chosen album were both kept.
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"b.jpg", "d.jpg"}));
}

TEST_F(AccessTest, ClosingTheLibraryWithdrawsAQuestionNobodyAnswered) {
  fill();
  auto terminal = std::make_shared<ScriptedTerminal>(true, std::vector<std::string>{}, true);
  openWith(authorization::kNotDetermined, terminal);
  Captured<AuthorizationStatus> never;
  library_->requestAuthorization(AccessLevel::kReadWrite, std::ref(never));
  terminal->waitForQuestions(1);
  // The pending callback refers to `never` on this stack, so the library has to be closed before
  // the test returns. The request is dropped without a status being made up for it.
  close();
  EXPECT_EQ(terminal->withdrawn(), 1);
  EXPECT_EQ(never.calls, 0);
}

// The stages build on each other: the selection, the terminal's question count and opened_ all
// carry over from one to the next.
TEST_F(AccessTest, ThePickerChangesTheSelectionNeverTheLevel) {
  fill();
  auto terminal = std::make_shared<ScriptedTerminal>(true);
  openWith(authorization::kLimited, terminal, std::vector<std::string>{"Camera"});
  ASSERT_EQ(shownNames(), (std::vector<std::string>{"a.jpg"}));
  NoView view;

  // Done on the terminal: numbers and names; what was not shown before is reported.
  terminal->addAnswers({"Telegram, 1, 99"});
  Captured<std::vector<std::string>> picked;
  library_->presentLimitedLibraryPicker(view, std::ref(picked));
  picked.waitForCall();
  ASSERT_EQ(picked.calls, 1);
  EXPECT_NE(picked.thread, std::this_thread::get_id());
  const std::string question = terminal->questions().at(0);
  // The number in brackets is the album's count and the star marks an album already selected.
  // Telegram's line ends right after its count because it is not selected yet.
  EXPECT_NE(question.find("1) Camera (1) *"), std::string::npos) << question;
  EXPECT_NE(question.find("3) Telegram (2)\n"), std::string::npos) << question;
  // The 1 keeps Camera selected, but a.jpg was visible before, so only Telegram's two files are
  // reported. The 99 matches no album and is passed over.
  EXPECT_EQ(namesOf(*library_->fetchAssetsWithLocalIdentifiers(*picked.value)),
            (std::vector<std::string>{"b.jpg", "d.jpg"}));
  EXPECT_EQ(library_->authorizationStatus(AccessLevel::kReadWrite), authorization::kLimited);

  // Enter is Cancel: the selection stays, and so does the level.
  terminal->addAnswers({""});
  Captured<std::vector<std::string>> cancelled;
  library_->presentLimitedLibraryPicker(view, std::ref(cancelled));
  cancelled.waitForCall();
  // Cancelling still calls back, with an empty list.
  EXPECT_EQ(cancelled.value, std::vector<std::string>{});
  EXPECT_EQ(library_->authorizationStatus(AccessLevel::kReadWrite), authorization::kLimited);
  // Camera's one file and Telegram's two, as the first pick left them.
  EXPECT_EQ(shownNames().size(), 3u);

  // On the page: a level is refused while the picker is open, Done takes the new selection.
  Captured<std::vector<std::string>> onPage;
  library_->presentLimitedLibraryPicker(view, std::ref(onPage));
  // The count runs from the start of the test: two questions were answered above, and this is the
  // third.
  terminal->waitForQuestions(3);
  library_->waitUntilIdleForTesting();
  EXPECT_EQ(snapshot().pending, AccessQuestion::kPicker);
  // The refusal must leave the picker open, which is why the next answer can still complete it.
  EXPECT_FALSE(answer({authorization::kAuthorized, {}}));
  EXPECT_EQ(onPage.calls, 0);
  const auto after = answer({authorization::kLimited, std::vector<std::string>{"Screenshots"}});
  ASSERT_TRUE(after);
  library_->waitUntilIdleForTesting();
  // The new selection replaces Camera and Telegram instead of adding to them, and c.jpg was not
  // visible before, so it is the one reported.
  EXPECT_EQ(namesOf(*library_->fetchAssetsWithLocalIdentifiers(*onPage.value)),
            (std::vector<std::string>{"c.jpg"}));
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"c.jpg"}));
  EXPECT_EQ(after->status, authorization::kLimited);
  EXPECT_EQ(opened_, std::vector(3, AccessQuestion::kPicker));

  // Outside limited access there is nothing to pick.
  ASSERT_TRUE(answer({authorization::kAuthorized, {}}));
  Captured<std::vector<std::string>> nothing;
  library_->presentLimitedLibraryPicker(view, std::ref(nothing));
  library_->waitUntilIdleForTesting();
  // The call completes at once with an empty list, and the terminal's count stays at 3.
  EXPECT_EQ(nothing.value, std::vector<std::string>{});
  EXPECT_EQ(terminal->questions().size(), 3u);
}

TEST_F(AccessTest, SettingsChangeAccessAtAnyTimeButRestricted) {
  fill();
  openWith(authorization::kDenied, std::make_shared<ScriptedTerminal>(false),
           std::vector<std::string>{"Telegram"});
  AccessSnapshot state = snapshot();
  EXPECT_EQ(state.status, authorization::kDenied);
  EXPECT_EQ(state.folder, root().string());
  ASSERT_EQ(state.albums.size(), 3u);
  EXPECT_EQ(state.albums[0].title, "Camera");
  EXPECT_EQ(state.albums[2].title, "Telegram");
  EXPECT_EQ(state.albums[2].count, 2);
  // The selection is remembered under denied access even though it shows nothing.
  EXPECT_TRUE(state.albums[2].selected);
  EXPECT_FALSE(state.albums[0].selected);
  EXPECT_TRUE(shownNames().empty());

  // The steps run in order on one library, each starting from what the last one left. The second
  // shows b.jpg and d.jpg because Telegram was chosen at opening and full access did not clear it.
  const struct {
    AccessAnswer answer;
    std::vector<std::string> shown;
  } steps[] = {
      {{authorization::kAuthorized, {}}, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}},
      // Limited without albums keeps the ones chosen.
      {{authorization::kLimited, {}}, {"b.jpg", "d.jpg"}},
      {{authorization::kLimited, std::vector<std::string>{"Camera", "Screenshots"}},
       {"a.jpg", "c.jpg"}},
      {{authorization::kDenied, {}}, {}},
      {{authorization::kAuthorized, {}}, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}},
  };
  for (const auto& step : steps) {
    const auto after = answer(step.answer);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, step.answer.access);
    EXPECT_EQ(after->pending, std::nullopt);
    EXPECT_EQ(shownNames(), step.shown);
  }
  // Changes made through the settings answer no question and must not open one either.
  EXPECT_TRUE(opened_.empty());

  openWith(authorization::kRestricted, std::make_shared<ScriptedTerminal>(false));
  // Restricted access refuses a grant and a reset to undetermined alike, and the status stays as
  // it was.
  EXPECT_FALSE(answer({authorization::kAuthorized, {}}));
  EXPECT_FALSE(answer({authorization::kNotDetermined, {}}));
  EXPECT_EQ(library_->authorizationStatus(AccessLevel::kReadWrite), authorization::kRestricted);
}

}  // namespace
}  // namespace dd::platform::linux_desktop::testing
