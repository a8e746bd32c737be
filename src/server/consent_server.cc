/*
 * Runs the consent listener: listen() draws a token and binds the port, and serve() gives a
 * ConsentHandler its own copy of the context and the pages folder, along with the backend. The
 * handler reduces each HTTP request to a ConsentHead, lets the routing functions decide, then
 * reads a page file or asks the backend, whose callback sends the reply. stopServing() takes the
 * handler back and releases it on the caller's thread.
 */
#include "server/consent_server.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "server/http_server.h"
#include "server/token.h"

namespace dd::server {
namespace {

// A request head is a line and a few headers; a larger one is no browser's.
constexpr std::uint32_t kMaxConsentHeadBytes = 8 * 1024;
// Long enough for the client to read a refusal before the connection closes.
constexpr std::chrono::seconds kConsentDrainTimeout{2};

}  // namespace

HttpLimits consentLimits() {
  HttpLimits limits;
  limits.maxConnections = kMaxConsentConnections;
  limits.maxHeaderBytes = kMaxConsentHeadBytes;
  // The same bound refuseConsentHead() holds Content-Length to; here it is also set for bodies
  // that declare no length.
  limits.maxBodyBytes = kMaxConsentBodyBytes;
  limits.headerTimeout = kConsentHeaderTimeout;
  // One constant serves twice: a connection may idle between requests as long as a head may take
  // to arrive.
  limits.idleTimeout = kConsentHeaderTimeout;
  limits.bodyTimeout = kConsentBodyTimeout;
  limits.drainTimeout = kConsentDrainTimeout;
  return limits;
}

namespace {

// Copies only what the routing needs from the head; the body is passed separately. Without a Host
// field the list stays empty, and hostAllowed() decides on that.
ConsentHead consentHead(const Request& request) {
  ConsentHead head;
  head.method = request.method;
  head.target = request.target;
  if (request.host) head.hosts.push_back(*request.host);
  // The router counts the Host fields; which value a second one had does not matter to it.
  if (request.host && request.repeatedHost) head.hosts.push_back(*request.host);
  head.origin = request.origin;
  head.authorization = request.authorization;
  head.transferEncoding = request.transferEncoding;
  head.contentLength = request.contentLength;
  return head;
}

// The fields are matched by position, so their order here must follow Reply's declaration.
Reply asReply(ConsentReply reply) {
  return Reply{reply.status, std::move(reply.contentType), std::move(reply.headers),
               std::move(reply.body)};
}

// The consent requests as routeConsent() decides them; the page's files are read and the
// backend asked here.
class ConsentHandler final : public HttpHandler {
 public:
  ConsentHandler(ConsentContext context, std::filesystem::path pagesRoot,
                 std::shared_ptr<ConsentBackend> backend)
      : context_(std::move(context)),
        pagesRoot_(std::move(pagesRoot)),
        backend_(std::move(backend)) {}

  // Judges the head alone; nothing returned means the body may be read. handle() runs the same
  // check again through routeConsent(), against the same constant context.
  std::optional<Reply> admit(const Request& head) override {
    std::optional<ConsentReply> refusal = refuseConsentHead(consentHead(head), context_);
    if (!refusal) return std::nullopt;
    return asReply(std::move(*refusal));
  }

  void handle(Request request, Respond respond) override {
    ConsentDecision decision = routeConsent(consentHead(request), request.body, context_);
    if (auto* reply = std::get_if<ConsentReply>(&decision))
      return respond(asReply(std::move(*reply)));
    if (auto* file = std::get_if<ConsentFile>(&decision)) return respond(read(*file));
    // Placed after the replies and page files, so the page still loads without a backend and only
    // /state and /answer get 503.
    if (!backend_)
      return respond(asReply(consentErrorReply(503, "unavailable", "the library is not ready")));
    if (std::holds_alternative<StateRequest>(decision)) {
      // The callback owns the Respond and captures nothing of the handler, so the backend may call
      // it later.
      return backend_->state([respond = std::move(respond)](ConsentState state) {
        respond(asReply(consentStateReply(state)));
      });
    }
    // Only AnswerRequest is left of the four alternatives. The backend returns the new state, sent
    // in the form GET /state uses, or nothing when it refuses the change, which becomes 409.
    backend_->answer(
        std::get<AnswerRequest>(std::move(decision)).choice,
        [respond = std::move(respond)](std::optional<ConsentState> state) {
          respond(asReply(state ? consentStateReply(*state)
                                : consentErrorReply(409, "refused",
                                                    "this answer cannot change the access now")));
        });
  }

  // Words the HTTP layer's own refusals in this listener's JSON error form. Two reasons have their
  // own status, 413 and 503; every other one falls through to 400.
  Reply refusal(Refusal why) override {
    // A head too large is as malformed as any other to this listener: no browser sends one.
    if (why == Refusal::kBodyTooLarge)
      return asReply(consentErrorReply(413, "too-large", "the body is over 64 KiB"));
    if (why == Refusal::kBodiesOverBudget)
      return asReply(consentErrorReply(503, "busy", "too many requests at once; try again"));
    return asReply(consentErrorReply(400, "bad-request", "malformed request"));
  }

 private:
  // Reads the file afresh for each request, within handle(). file.name comes from the fixed page
  // table, so joining it to the folder cannot lead elsewhere by way of the request.
  Reply read(const ConsentFile& file) const {
    std::ifstream in(pagesRoot_ / file.name, std::ios::binary);
    if (!in) return asReply(consentErrorReply(404, "not-found", "no such page"));
    std::ostringstream contents;
    // For an empty file this sets the stream's fail bit, but str() still gives "", so the reply is
    // 200 with an empty body.
    contents << in.rdbuf();
    return asReply(consentFileReply(file, std::move(contents).str()));
  }

  const ConsentContext context_;
  const std::filesystem::path pagesRoot_;
  std::shared_ptr<ConsentBackend> backend_;
};

}  // namespace

// Kept after serve() too: the handler gets copies, and the accessors go on reading the context
// here.
struct ConsentServer::State {
  std::unique_ptr<HttpServer> http;
  ConsentContext context;
  std::filesystem::path pagesRoot;
};

// Gives nothing, with the reason in error, when no token can be drawn or the port cannot be bound.
// The pages folder is not checked: a wrong one shows up later as 404 on each page file.
std::unique_ptr<ConsentServer> ConsentServer::listen(const ConsentServerSettings& settings,
                                                     std::string& error) {
  auto state = std::make_unique<State>();
  try {
    state->context.token = makeToken();
  } catch (const std::system_error& randomError) {
    error = std::string("no random token: ") + randomError.what();
    return nullptr;
  }
  state->http = HttpServer::listen(settings.host, settings.port, error, settings.limits);
  if (!state->http) {
    // HttpServer::listen() has already written the reason; the prefix says which listener failed.
    error = "for the consent page: " + error;
    return nullptr;
  }
  // Read back after binding, because port 0 becomes a real port only then; origin() and the Host
  // and Origin checks are built on it.
  state->context.authority = state->http->authority();
  state->pagesRoot = settings.pagesRoot;
  return std::unique_ptr<ConsentServer>(new ConsentServer(std::move(state)));
}

ConsentServer::ConsentServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConsentServer::~ConsentServer() { stopServing(); }

std::uint16_t ConsentServer::port() const { return state_->http->port(); }
std::string ConsentServer::origin() const { return state_->context.origin(); }
std::string ConsentServer::launchUrl() const { return origin() + "/#token=" + token(); }
const std::string& ConsentServer::token() const { return state_->context.token; }

// A null backend is accepted: the pages are served and the API answers 503.
void ConsentServer::serve(std::shared_ptr<ConsentBackend> backend) {
  state_->http->serve(
      std::make_shared<ConsentHandler>(state_->context, state_->pagesRoot, std::move(backend)));
}

void ConsentServer::stopServing() {
  // The handler, and with it the backend, goes on this thread, never on the I/O thread.
  std::shared_ptr<HttpHandler> handler = state_->http->stopServing();
  handler.reset();
}

}  // namespace dd::server
