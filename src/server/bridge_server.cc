/*
 * Runs the web app's listener in two steps. listen() opens the folders, draws the token and binds
 * the port, gathering it all in State; serve() then copies the context and moves the folders into
 * a BridgeHandler. For each request the handler turns the routing decision into a reply, an opened
 * file, an event stream or a plugin call answered later through callbacks. The LibraryEvents
 * object is shared by State, the handler and the functions libraryChanged() gives out.
 */
#include "server/bridge_server.h"

#include <optional>
#include <system_error>

#include "server/http_server.h"
#include "server/route.h"
#include "server/served_folder.h"
#include "server/token.h"

namespace dd::server {
namespace {

// The bridge's requests as admit() and routeAdmitted() decide them, carried out on the I/O
// thread.
class BridgeHandler final : public HttpHandler {
 public:
  BridgeHandler(RouteContext context, ServedFolder web, std::vector<ServedFolder> files,
                std::shared_ptr<LibraryEvents> events, std::shared_ptr<bridge::Bridge> bridge)
      : context_(std::move(context)),
        web_(std::move(web)),
        files_(std::move(files)),
        events_(std::move(events)),
        bridge_(std::move(bridge)) {}

  // The qualified name is needed: inside the class a plain admit() would find this member and not
  // the free function.
  std::optional<Reply> admit(const Request& head) override { return server::admit(head, context_); }

  void handle(Request request, Respond respond) override {
    Decision decision = routeAdmitted(request, context_);
    if (auto* reply = std::get_if<Reply>(&decision)) return respond(std::move(*reply));
    if (auto* file = std::get_if<FileReply>(&decision)) return respond(open(std::move(*file)));
    if (std::holds_alternative<EventStreamRequest>(decision)) return respond(openEvents());
    // std::get throws on any alternative but BridgeCall, so a further kind of Decision needs its
    // own branch above this line.
    dispatch(std::get<BridgeCall>(std::move(decision)), std::move(respond));
  }

 private:
  // Turns a routed file into an open descriptor. rootIndex counts the folders actually served, in
  // the order listen() kept them, not the entries of ServerSettings::fileRoots.
  Answer open(FileReply file) {
    ServedFolder& folder = file.folder == FileReply::Folder::kWeb ? web_ : files_[file.rootIndex];
    base::unique_fd fd = folder.openFile(file.relative);
    // Whatever kept the file from opening, the client gets the same 404.
    if (!fd) return errorReply(404, "not-found", "no such file");
    return FileAnswer{std::move(fd), std::move(file.contentType), std::move(file.range),
                      file.headOnly, std::move(file.headers)};
  }

  // An empty result from events_->open() means no further stream is taken; the page is then told
  // to try again after 5 seconds.
  Answer openEvents() {
    if (std::optional<StreamAnswer> stream = events_->open()) return std::move(*stream);
    Reply reply = errorReply(503, "busy", "too many pages are listening; close one");
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
  }

  // Starts a plugin call and returns without waiting for its answer. A resolved call is answered
  // with its text, a rejected one with status 400 and the plugin's own code and message.
  void dispatch(BridgeCall call, Respond respond) {
    if (!bridge_) return respond(errorReply(503, "unavailable", "the bridge is not running"));
    // Both callbacks and the refusal below need the same Respond, so they share ownership; it
    // lives as long as the bridge holds either callback.
    auto shared = std::make_shared<Respond>(std::move(respond));
    // The answer comes as text, written without a tree, and goes into the body as it is.
    const auto result = bridge_->dispatchText(
        call.plugin, call.method, std::move(call.options),
        [shared](std::optional<std::string> answer) {
          (*shared)(resolvedTextReply(std::move(answer)));
        },
        [shared](std::string code, std::string message) {
          (*shared)(errorReply(400, code, message));
        });
    // After kDispatched the answer is left to the callbacks. Any other result is answered here, or
    // the request would be left without a reply.
    if (result != bridge::Bridge::DispatchResult::kDispatched)
      (*shared)(refusedDispatchReply(result));
  }

  const RouteContext context_;
  ServedFolder web_;
  std::vector<ServedFolder> files_;
  const std::shared_ptr<LibraryEvents> events_;
  std::shared_ptr<bridge::Bridge> bridge_;
};

}  // namespace

// What listen() prepares and the accessors read. web and files are filled only until serve() moves
// them out; context stays, so token() and origin() keep working while serving.
struct BridgeServer::State {
  std::unique_ptr<HttpServer> http;
  RouteContext context;
  std::optional<ServedFolder> web;
  std::vector<ServedFolder> files;
  std::vector<std::string> warnings;
  std::shared_ptr<LibraryEvents> events;
  bool served = false;
};

std::unique_ptr<BridgeServer> BridgeServer::listen(const ServerSettings& settings,
                                                   std::string& error) {
  auto state = std::make_unique<State>();
  state->events = std::make_shared<LibraryEvents>(settings.maxEventStreams);
  std::error_code fsError;
  // canonical() resolves links and fails when the path does not exist, so a missing folder is
  // reported below, before a port is bound.
  const std::filesystem::path webRoot = std::filesystem::canonical(settings.webRoot, fsError);
  if (!fsError) {
    if (base::Result<ServedFolder> web = ServedFolder::open(webRoot, ServedFolder::Owner::kAnyone);
        web.ok()) {
      state->web = std::move(*web);
    }
  }
  if (fsError || !state->web) {
    error = "no web folder at " + settings.webRoot.string();
    return nullptr;
  }
  state->context.fileReadable = settings.fileReadable;
  for (const auto& root : settings.fileRoots) {
    // A folder that cannot be opened is not fatal: it becomes a warning and the loop goes on,
    // while a bad web folder ends listen().
    base::Result<ServedFolder> folder = ServedFolder::open(root, ServedFolder::Owner::kThisUser);
    if (!folder.ok()) {
      state->warnings.push_back("not serving " + folder.error().message());
      continue;
    }
    // The names are read before the folder is moved away below. The resolved path is added only
    // when it differs, so a root has one name or two.
    ServedRoot served{{folder->path()}};
    if (folder->realPath() != folder->path()) served.names.push_back(folder->realPath());
    // context.fileRoots and files must grow together, since one index serves both. With roots A,
    // B, C and B refused, A is 0 and C is 1 in each.
    state->context.fileRoots.push_back(std::move(served));
    state->files.push_back(std::move(*folder));
  }
  try {
    state->context.token = makeToken();
  } catch (const std::system_error& randomError) {
    error = std::string("no random token: ") + randomError.what();
    return nullptr;
  }
  state->http = HttpServer::listen(settings.host, settings.port, error, settings.limits);
  if (!state->http) return nullptr;
  // Known only after binding: with port 0 the system picks the port. It has to be set before
  // serve() copies the context into the handler, which judges requests by it.
  state->context.authority = state->http->authority();
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(state)));
}

BridgeServer::BridgeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

BridgeServer::~BridgeServer() { stopServing(); }

std::uint16_t BridgeServer::port() const { return state_->http->port(); }
std::string BridgeServer::origin() const { return state_->context.origin(); }
std::string BridgeServer::launchUrl() const { return origin() + "/#token=" + token(); }
const std::string& BridgeServer::token() const { return state_->context.token; }
const std::vector<std::string>& BridgeServer::warnings() const { return state_->warnings; }

// The function captures the shared LibraryEvents and not the server, which is why it stays
// callable after the server is gone.
std::function<void()> BridgeServer::libraryChanged() const {
  return [events = state_->events] { events->publish(); };
}

void BridgeServer::serve(std::shared_ptr<bridge::Bridge> bridge) {
  // served is never cleared, so a second call does nothing, even after stopServing(): the folders
  // have already gone to the first handler.
  if (state_->served || !state_->web) return;
  state_->served = true;
  state_->http->serve(std::make_shared<BridgeHandler>(state_->context, std::move(*state_->web),
                                                      std::move(state_->files), state_->events,
                                                      std::move(bridge)));
  // Moving out of an optional leaves it engaged with a moved-from folder; reset() makes it truly
  // empty.
  state_->web.reset();
}

void BridgeServer::stopServing() {
  // The handler (and with it the bridge and the plugin, whose destructor waits for its
  // queues) goes on this thread, never on the I/O thread, which those queues' answers need.
  std::shared_ptr<HttpHandler> handler = state_->http->stopServing();
  handler.reset();
}

}  // namespace dd::server
