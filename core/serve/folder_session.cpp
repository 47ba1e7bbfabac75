/*
 * Serves one folder to a peer over a relay channel. `serve_session` puts the work on a strand and,
 * for apply sessions, cleans up before and after it; inside, `serve_connections` resolves the
 * folder, gets a grant, builds the manifest and then pairs, serves and closes, in a loop for apply
 * sessions. A single Session carries the mode, the manifest and the commit flag through all
 * connections, while each Connection holds one channel with its send lock. Requests are dispatched
 * by their "type", with the file work of reads, searches, chunks and commits handed to the
 * blocking pool. The remaining entry points differ in the mode and grant they pass on.
 */
#include "core/serve/folder_session.hpp"

#include <sys/stat.h>

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/relay_client.hpp"

namespace vellumtide::folder_serve {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using folder_apply::ApplySession;

namespace {

std::shared_ptr<logging::Logger> log() { return logging::get("folder_serve"); }

// The connection sits in an optional so that `close` can take it out. Sending and receiving
// dereference it unchecked, so neither may be called after `close`.
class RealRelayChannel final : public RelayChannel {
 public:
  explicit RealRelayChannel(relay_client::RelayConnection connection) : connection_(std::move(connection)) {}
  asio::awaitable<void> send_json(const Json& value) override { co_await connection_->send_json(value); }
  asio::awaitable<std::optional<Json>> recv_json() override { co_return co_await connection_->recv_json(); }
  asio::awaitable<void> close() override {
    if (connection_) {
      // Emptied before the await, so a second `close` finds nothing and returns at once.
      relay_client::RelayConnection connection = std::move(*connection_);
      connection_.reset();
      co_await relay_client::RelayConnection::close(std::move(connection));
    }
  }

 private:
  std::optional<relay_client::RelayConnection> connection_;
};

// Returns the absolute path with symlinks resolved, so the whole session works on one fixed folder
// even if a link in the given path is changed later. A path that does not exist already fails in
// `canonical`.
fs::path resolve_folder(const std::string& folder) {
  fs::path canonical;
  try {
    canonical = fs::canonical(fs::absolute(folder));
  } catch (...) {
    with_context("resolving folder {}", folder);
  }
  // With an error code the check returns false instead of throwing, so a failed lookup ends in the
  // same error as a plain file.
  std::error_code ec;
  if (!fs::is_directory(canonical, ec))
    throw Error(fmt::format("{} is not a directory", canonical.string()));
  return canonical;
}

// Log text only: a directory `src` with 3 dropped and `lib` with 5 give [("src", 3), ("lib", 5)],
// and no directories give [].
std::string dropped_text(const std::vector<TruncatedDir>& dirs) {
  std::vector<std::string> parts;
  for (const auto& d : dirs)
    parts.push_back(fmt::format("({:?}, {})", d.dir, d.dropped));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// One paired connection. A WebSocket carries one write at a time, so every
// send and the close take the lock; one read may run beside them.
struct Connection {
  explicit Connection(std::unique_ptr<RelayChannel> c) : channel(std::move(c)) {}
  std::unique_ptr<RelayChannel> channel;
  // A single permit makes this a mutex that a coroutine can wait for without blocking its thread.
  runtime::Semaphore send_lock{1};
  // Set by `send_reply` and checked by the request loop before each read.
  bool send_failed = false;
};

// False when the reply could not be sent (logged as `send_failure`).
asio::awaitable<bool> send_reply(Connection& connection, const Json& reply, const char* send_failure,
                                 const std::string& run_id) {
  try {
    // The permit is held to the end of the try block, so the lock covers the whole write.
    runtime::Semaphore::Permit permit = co_await connection.send_lock.acquire();
    co_await connection.channel->send_json(reply);
  } catch (const std::exception& e) {
    // Cancellation has to travel on; swallowed here, an abort would look like a broken socket and
    // an apply session would go on to reconnect.
    if (runtime::is_cancellation(e))
      throw;
    log()->warn("{} run_id={} error={:?}", send_failure, run_id, format_chain(e));
    connection.send_failed = true;
    co_return false;
  }
  co_return true;
}

// One connection's request loop and what ended it.
class Session {
 public:
  // Built once per serving and handed each new connection in turn, so an ApplySession and its
  // staged state survive a reconnection.
  Session(ServeMode mode, ServeServices services, std::string run_id, fs::path folder)
      : mode_(std::move(mode)), services_(std::move(services)), run_id_(std::move(run_id)), folder_(std::move(folder)) {}

  bool committed() const { return committed_; }
  const FolderManifest& manifest() const { return manifest_; }
  // Must be called before `serve`, because reads and plans are checked against the manifest's
  // `allowed`.
  void set_manifest(FolderManifest manifest) { manifest_ = std::move(manifest); }
  ServeMode& mode() { return mode_; }

  // Answers requests until the connection ends, each before the next is
  // read: a peer reads the replies in the order it sent the requests.
  asio::awaitable<void> serve(Connection& connection) {
    while (!connection.send_failed) {
      std::optional<Json> message;
      std::optional<relay_client::RepeatedKeyFrame> repeated;
      try {
        message = co_await connection.channel->recv_json();
      } catch (const relay_client::RepeatedKeyFrame& e) {
        // A catch handler cannot contain co_await, so the exception is copied out and answered
        // after the try block.
        repeated = e;
      } catch (const std::exception& e) {
        if (runtime::is_cancellation(e))
          throw;
        log()->warn("folder-serve: socket error, stopping run_id={} error={:?}", run_id_, format_chain(e));
        // A socket error returns normally, just like a close by the peer; whether to reconnect is
        // left to `serve_connections`.
        co_return;
      }
      if (repeated) {
        if (!co_await answer_repeated_key(connection, *repeated))
          co_return;
        continue;
      }
      if (!message) {
        log()->info("folder-serve: socket closed, done serving run_id={}", run_id_);
        co_return;
      }
      if (!co_await dispatch(connection, std::move(*message)))
        co_return;
    }
  }


 private:
  // A request whose JSON repeats a key: a plan gets its "malformed plan"
  // answer; any other request is dropped as malformed, and the connection
  // goes on either way. False when the answer could not be sent.
  asio::awaitable<bool> answer_repeated_key(Connection& connection, const relay_client::RepeatedKeyFrame& frame) {
    const Json& message = frame.value();
    // A request without a type yields null here, which compares unequal, so it counts as no plan.
    // A plan sent to a session without an ApplySession is dropped too.
    const bool plan = message.is_object() && message.value("type", Json()) == "apply_plan" &&
                      std::holds_alternative<ApplySession>(mode_);
    if (!plan) {
      log()->warn("folder-serve: request ignored run_id={} error={:?}", run_id_, format_chain(frame));
      co_return true;
    }
    // The object is const, where indexing a missing key is undefined, so the key is checked first;
    // a request without an id is answered with a null one.
    Json id = message.contains("id") ? message["id"] : Json(nullptr);
    // The inner cause is preferred as the reason given to the peer; the frame's own text is the
    // fallback.
    std::string reason = frame.cause() ? format_chain(frame.cause()) : format_chain(frame);
    co_return co_await send_reply(connection, folder_apply::malformed_plan_reply(std::move(id), reason),
                                  "folder-apply: send failed", run_id_);
  }

  // False when a reply could not be sent.
  asio::awaitable<bool> dispatch(Connection& connection, Json message) {
    // Messages that are no object, have no string type, have an unknown type, or ask to apply in a
    // session without an ApplySession get no reply. They return true, so the connection goes on.
    if (!message.is_object())
      co_return true;
    auto type_it = message.find("type");
    if (type_it == message.end() || !type_it->is_string())
      co_return true;
    const std::string type = type_it->get<std::string>();
    // Copied now because the plan and chunk branches move the message away.
    Json id = message.contains("id") ? message["id"] : Json(nullptr);
    // Points into `mode_`, which stays in place for the Session's lifetime, so the pointer remains
    // good across the awaits below.
    ApplySession* apply = std::get_if<ApplySession>(&mode_);
    const bool apply_type = type == "apply_plan" || type == "apply_chunk" || type == "apply_commit";
    if (apply_type && apply == nullptr)
      co_return true;

    Json reply;
    const char* send_failure = "folder-serve: send failed";
    if (type == "read") {
      // The fields are parsed here on the strand and the lambda owns them; it borrows the folder
      // and the manifest through `this`. It is mutable so that the id can be moved into the reply.
      auto work = [this, request = read_request_fields(message), id]() mutable {
        return handle_read(folder_, manifest_.allowed, request.rel, request.offset, request.base64, std::move(id));
      };
      reply = co_await runtime::run_blocking(std::move(work));
    } else if (type == "grep") {
      // Bounded in bytes and time, so it holds the requests after it no
      // longer than a large read does.
      auto work = [this, request = grep_request_fields(message), id]() mutable {
        return handle_grep(folder_, request.pattern, request.glob, request.flags, std::move(id));
      };
      reply = co_await runtime::run_blocking(std::move(work));
    } else if (type == "apply_plan") {
      send_failure = "folder-apply: send failed";
      // This handler is itself a coroutine, so it is awaited directly instead of being wrapped for
      // the blocking pool.
      reply = co_await folder_apply::handle_apply_plan(folder_, manifest_.allowed, *apply, std::move(message), id);
    } else if (type == "apply_chunk") {
      // The exception comes back as a value, which lets a failed chunk be told apart from an error
      // of the pool call itself.
      auto work = [apply, request = std::move(message)]() -> std::exception_ptr {
        try {
          folder_apply::handle_apply_chunk(*apply, request);
          return nullptr;
        } catch (...) {
          return std::current_exception();
        }
      };
      // Chunks are never answered, whether staged or not; a failure is only logged and the
      // connection stays open.
      if (std::exception_ptr failure = co_await runtime::run_blocking(std::move(work)))
        log()->warn("folder-apply: staging failed run_id={} error={:?}", run_id_, format_chain(failure));
      co_return true;
    } else if (type == "apply_commit") {
      send_failure = "folder-apply: send failed";
      auto work = [this, apply, id]() mutable {
        return folder_apply::handle_apply_commit(folder_, run_id_, *apply, std::move(id));
      };
      reply = co_await runtime::run_blocking(std::move(work));
      // Recorded before the reply is sent: if the peer is gone and the send fails, the commit
      // still counts and the session does not wait for a reconnection.
      if (reply["status"] == "applied")
        committed_ = true;
    } else {
      co_return true;
    }
    co_return co_await send_reply(connection, reply, send_failure, run_id_);
  }

  ServeMode mode_;
  ServeServices services_;
  std::string run_id_;
  fs::path folder_;
  FolderManifest manifest_;
  bool committed_ = false;
};

}  // namespace

ServeServices real_services(const convex_client::ConvexHttpClient& client) {
  ServeServices services;
  // Holds the client by reference, so the returned services must not be used after the client is
  // gone.
  services.authorize = [&client](std::string run_kind, std::string run_id) {
    return client.authorize_folder_serve(std::move(run_kind), std::move(run_id));
  };
  services.connect = [](std::string url, std::string run_id,
                        std::string secret) -> asio::awaitable<std::unique_ptr<RelayChannel>> {
    net::WebSocketOptions options;
    options.max_message_bytes = kMaxFrameBytes;
    auto connection = co_await relay_client::RelayConnection::connect_serve(std::move(url), std::move(run_id),
                                                                            std::move(secret), {}, options);
    co_return std::make_unique<RealRelayChannel>(std::move(connection));
  };
  return services;
}

namespace {

asio::awaitable<void> serve_connections(ServeMode mode, std::optional<FolderServeGrant> grant, ServeServices services,
                                        std::string run_id, std::string run_kind, std::string folder_text) {
  // Done before the grant is requested, so a bad path fails without a call to the backend.
  fs::path folder = resolve_folder(folder_text);
  // A grant passed in serves the first pairing; otherwise one is requested here, and a failure
  // ends the session with an error.
  if (!grant) {
    try {
      grant = co_await services.authorize(run_kind, run_id);
    } catch (...) {
      with_context("authorizing folder serve");
    }
  }
  // Read before `mode` is moved into the session, as the variant left behind says nothing
  // reliable.
  const bool apply_mode = std::holds_alternative<ApplySession>(mode);
  // `services` is copied, not moved, because the loop below still authorizes and connects with it.
  Session session(std::move(mode), services, run_id, folder);
  auto build = [folder] { return build_manifest(folder); };
  // Walking the folder can take long, so the listing is built on the blocking pool while the
  // strand stays free.
  session.set_manifest(co_await runtime::run_blocking(std::move(build)));
  // A reference into the session; it stays valid because the manifest is not replaced after this
  // point.
  const FolderManifest& manifest = session.manifest();
  log()->info("folder-serve: manifest built run_id={} file_count={} allowed={} truncated={} dropped={}", run_id,
              manifest.files.size(), manifest.allowed.size(), manifest.truncated,
              dropped_text(manifest.truncated_dirs));
  // Made once, so each pairing announces the same listing, and files added since then do not
  // appear in it.
  const Json announcement = manifest_message(manifest);

  // Attempts left. A failed connect and a finished connection each cost one: an apply session that
  // fails to connect, then is disconnected twice, goes 3, 2, 1, 0 and ends.
  int budget = apply_mode ? 3 : 1;
  while (true) {
    // A budget of 3 marks the first attempt, which uses the grant obtained above; each later one
    // fetches a new grant.
    if (apply_mode && budget != 3) {
      try {
        grant = co_await services.authorize(run_kind, run_id);
      } catch (const std::exception& e) {
        if (runtime::is_cancellation(e))
          throw;
        log()->info("folder-serve: re-authorize refused, stopping run_id={} error={:?}", run_id, format_chain(e));
        // Unlike a refusal at the start, this ends the session normally, with no error for the
        // caller.
        co_return;
      }
    }
    std::unique_ptr<Connection> connection;
    try {
      connection = std::make_unique<Connection>(co_await services.connect(grant->relay_url, run_id, grant->secret));
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e))
        throw;
      // The last failed attempt is raised as an error. A read-only session starts at 1, so its
      // first failure already ends here.
      if (--budget == 0)
        with_context("connecting to relay");
      log()->info("folder-serve: reconnect failed, retrying run_id={} error={:?}", run_id, format_chain(e));
      continue;
    }
    // Sent without the lock, since the request loop has not started and nothing else uses this
    // connection yet. The peer gets the listing before its first request is read.
    co_await connection->channel->send_json(announcement);
    log()->info("folder-serve: paired, manifest sent; serving run_id={}", run_id);
    co_await session.serve(*connection);
    try {
      // Waits for a write still in progress, so the close does not cut into it.
      runtime::Semaphore::Permit permit = co_await connection->send_lock.acquire();
      co_await connection->channel->close();
    } catch (const std::exception& e) {
      // The outcome of closing changes nothing, unless the session is being
      // stopped.
      if (runtime::is_cancellation(e))
        throw;
    }
    --budget;
    // `budget` is already lowered here. A read-only session leaves after its one connection, and
    // an apply session leaves once a commit was applied or no attempts remain.
    if (budget == 0 || session.committed() || !apply_mode)
      co_return;
    log()->info("folder-apply: worker disconnected, waiting for it to come back run_id={} attempts_left={}", run_id,
                budget);
  }
}

}  // namespace

asio::awaitable<void> serve_session(ServeMode mode, std::optional<FolderServeGrant> grant, ServeServices services,
                                    std::string run_id, std::string run_kind, std::string folder) {
  // The session's coroutines share one connection: they run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // A killed earlier session of the run may have left temporaries; the
  // staged bodies of this one serve no later session, which needs a plan and
  // its chunks of its own.
  std::optional<fs::path> staging;
  // Catches its errors itself, so a failed cleanup neither stops the session from starting nor
  // replaces the error that ended it.
  auto sweep = [run_id] {
    try {
      folder_apply::sweep_leftovers(run_id);
    } catch (const std::exception& e) {
      log()->warn("folder-apply: sweeping leftovers failed run_id={} error={:?}", run_id, format_chain(e));
    }
  };
  if (const ApplySession* apply = std::get_if<ApplySession>(&mode)) {
    // The path is copied out now because `mode` is moved into the coroutine below, while the
    // cleanup needs it at the end.
    staging = apply->staging_dir;
    sweep();
  }
  // Calling the coroutine only creates it; the body starts when it is spawned on the strand.
  asio::awaitable<void> connections = serve_connections(std::move(mode), std::move(grant), std::move(services),
                                                        run_id, std::move(run_kind), std::move(folder));
  std::exception_ptr failure;
  try {
    co_await asio::co_spawn(strand, std::move(connections), asio::use_awaitable);
  } catch (...) {
    // Held back rather than passed on at once, so that the cleanup also runs after a failure or a
    // cancellation. Nothing below awaits, so a cancelled session still completes it.
    failure = std::current_exception();
  }
  if (staging) {
    folder_apply::abandon_staging(*staging);
    // Commits refused before they replaced anything leave empty backup
    // folders; no later session of the run may come to sweep them.
    sweep();
  }
  if (failure)
    std::rethrow_exception(failure);
}

// The client is borrowed until this coroutine ends, not just for the call, so the caller must keep
// it alive while awaiting.
asio::awaitable<void> serve_inner(ServeMode mode, std::optional<FolderServeGrant> grant,
                                  const convex_client::ConvexHttpClient& client, std::string run_id,
                                  std::string run_kind, std::string folder) {
  co_await serve_session(std::move(mode), std::move(grant), real_services(client), std::move(run_id),
                         std::move(run_kind), std::move(folder));
}

// Read-only, with the grant requested by the session itself.
asio::awaitable<void> serve_folder_run(const convex_client::ConvexHttpClient& client, std::string run_id,
                                       std::string run_kind, std::string folder) {
  co_await serve_inner(folder_apply::ReadOnly{}, std::nullopt, client, std::move(run_id), std::move(run_kind),
                       std::move(folder));
}

// The caller picks the mode; the session requests the grant.
asio::awaitable<void> serve_folder_run_with_mode(ServeMode mode, const convex_client::ConvexHttpClient& client,
                                                 std::string run_id, std::string run_kind, std::string folder) {
  co_await serve_inner(std::move(mode), std::nullopt, client, std::move(run_id), std::move(run_kind),
                       std::move(folder));
}

// Read-only with a grant already in hand, so `authorize` is not called: only apply sessions ask
// again.
asio::awaitable<void> serve_folder_run_with_grant(FolderServeGrant grant,
                                                  const convex_client::ConvexHttpClient& client, std::string run_id,
                                                  std::string run_kind, std::string folder) {
  co_await serve_inner(folder_apply::ReadOnly{}, std::move(grant), client, std::move(run_id), std::move(run_kind),
                       std::move(folder));
}

}  // namespace vellumtide::folder_serve
