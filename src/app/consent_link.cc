/*
 * Translates between the folder library's access desk and the consent pages: snapshots become page
 * states with text statuses, and a page's choice becomes an access answer. Both requests finish
 * through callbacks and share one conversion for the state they report. Separately, a wrapper
 * around the application puts the consent page in the place of the settings page when it has an
 * address, and leaves the rest to the wrapped application.
 */
#include "app/consent_link.h"

namespace dd::app {
namespace {

namespace linux_desktop = platform::linux_desktop;
namespace auth = platform::authorization;

server::ConsentState stateOf(const linux_desktop::AccessSnapshot& snapshot) {
  server::ConsentState state;
  state.status = consentStatusText(snapshot.status);
  // With no question waiting, `pending` keeps its default.
  if (snapshot.pending) {
    state.pending =
        *snapshot.pending == linux_desktop::AccessQuestion::kPrompt ? "prompt" : "picker";
  }
  for (const auto& album : snapshot.albums) {
    state.albums.push_back({album.title, album.count, album.selected});
  }
  state.folder = snapshot.folder;
  return state;
}

class LibraryConsent final : public server::ConsentBackend {
 public:
  explicit LibraryConsent(std::shared_ptr<linux_desktop::FolderPhotoLibrary> library)
      : library_(std::move(library)) {}

  void state(std::function<void(server::ConsentState)> done) override {
    // The callback holds just `done` and not this object, so it does not depend on the backend
    // still existing when the snapshot arrives.
    library_->accessDesk().snapshot(
        [done = std::move(done)](linux_desktop::AccessSnapshot snapshot) {
          done(stateOf(snapshot));
        });
  }

  void answer(server::ConsentChoice choice,
              std::function<void(std::optional<server::ConsentState>)> done) override {
    linux_desktop::AccessAnswer answer;
    // Text other than "granted" or "limited", the empty string included, becomes a denial, so an
    // unknown choice never widens access.
    answer.access = choice.access == "granted"   ? auth::kAuthorized
                    : choice.access == "limited" ? auth::kLimited
                                                 : auth::kDenied;
    answer.albums = std::move(choice.albums);
    library_->accessDesk().answer(
        std::move(answer),
        [done = std::move(done)](std::optional<linux_desktop::AccessSnapshot> snapshot) {
          if (!snapshot) {
            done(std::nullopt);
            return;
          }
          done(stateOf(*snapshot));
        });
  }

 private:
  const std::shared_ptr<linux_desktop::FolderPhotoLibrary> library_;
};

class ConsentSettingsApplication final : public platform::Application {
 public:
  ConsentSettingsApplication(std::shared_ptr<platform::Application> inner, ConsentPage page)
      : inner_(std::move(inner)), page_(std::move(page)) {}

  void runOnMainThread(std::function<void()> task) override {
    inner_->runOnMainThread(std::move(task));
  }
  void openURL(const std::string& url, OpenCompletion completion) override {
    // The empty check comes first: without it, an empty URL would match a missing consent page and
    // never reach `inner_`. The match is exact, so the address with anything appended goes to
    // `inner_`.
    if (!page_.address.empty() && url == page_.address) {
      // Announced before opening, so the address is shown even when no browser opens; false marks
      // this as the settings, not a question.
      if (page_.announce) page_.announce(false);
      if (page_.open) {
        page_.open(std::move(completion));
      } else {
        // The completion still runs, so the caller learns that nothing was opened.
        completion(false);
      }
      return;
    }
    inner_->openURL(url, std::move(completion));
  }
  bool canOpenURL(const std::string& url) override { return inner_->canOpenURL(url); }
  // Returns the very string openURL compares with, so opening the settings URL leads to the
  // consent page.
  std::string openSettingsURLString() const override {
    return page_.address.empty() ? inner_->openSettingsURLString() : page_.address;
  }

 private:
  const std::shared_ptr<platform::Application> inner_;
  const ConsentPage page_;
};

}  // namespace

std::string consentStatusText(platform::AuthorizationStatus status) {
  switch (status) {
    case auth::kNotDetermined:
      return "prompt";
    case auth::kAuthorized:
      return "granted";
    case auth::kLimited:
      return "limited";
    case auth::kRestricted:
      return "restricted";
    default:
      return "denied";
  }
}

std::shared_ptr<server::ConsentBackend> makeLibraryConsent(
    std::shared_ptr<linux_desktop::FolderPhotoLibrary> library) {
  return std::make_shared<LibraryConsent>(std::move(library));
}

std::shared_ptr<platform::Application> withConsentSettings(
    std::shared_ptr<platform::Application> inner, ConsentPage page) {
  return std::make_shared<ConsentSettingsApplication>(std::move(inner), std::move(page));
}

}  // namespace dd::app
