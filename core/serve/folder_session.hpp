#pragma once
// A folder-serve session: lends one folder to one remote agent run over the
// relay. It resolves the folder, obtains a grant, builds the listing once,
// pairs as "serve", announces the listing after every pairing and answers
// requests until the agent goes away. Read-only sessions have one attempt;
// apply sessions three (failed pairings and disconnections alike),
// re-authorize before each reconnection, keep their ApplySession across
// reconnections and stop after a disconnection once a commit was applied.
// An apply session sweeps what killed commits of its run left at its start,
// and removes its staging folder at its end.
//
// Coroutines on one strand of the shared runtime; the file work of each
// request runs on the blocking pool so other engines on the runtime keep
// running. Requests are answered in arrival order, one at a time, except a
// search: it runs beside the others (one search at a time, bounded in bytes
// and time) and its reply goes out when it ends. Frames over
// `kMaxFrameBytes` are refused at their header and end the connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"
#include "core/base/json.hpp"
#include "core/serve/folder_apply.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::folder_serve {

using convex_client::FolderServeGrant;
using folder_apply::ServeMode;

// The largest frame a session takes: a chunk carrying a whole file of the
// largest size a plan may write, in base64, with room for its envelope. A
// larger frame is refused at its header and ends the connection.
inline constexpr std::uint64_t kMaxFrameBytes = (folder_apply::PlanLimits{}.max_file_bytes + 2) / 3 * 4 + 64 * 1024;

// The paired relay connection as the session uses it.
class RelayChannel {
 public:
  virtual ~RelayChannel() = default;
  virtual boost::asio::awaitable<void> send_json(const Json& value) = 0;
  // None when the relay closed the connection. Throws
  // relay_client::RepeatedKeyFrame for a request that repeats a key.
  virtual boost::asio::awaitable<std::optional<Json>> recv_json() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// What a session needs from outside: the backend's grant and the relay.
struct ServeServices {
  std::function<boost::asio::awaitable<FolderServeGrant>(std::string run_kind, std::string run_id)> authorize;
  std::function<boost::asio::awaitable<std::unique_ptr<RelayChannel>>(std::string relay_url, std::string run_id,
                                                                      std::string secret)>
      connect;
};

// The backend client's `authorize_folder_serve` and the relay connection.
// The client must outlive the session.
ServeServices real_services(const convex_client::ConvexHttpClient& client);

// The session with the given services (tests pass fakes).
boost::asio::awaitable<void> serve_session(ServeMode mode, std::optional<FolderServeGrant> grant,
                                           ServeServices services, std::string run_id, std::string run_kind,
                                           std::string folder);

boost::asio::awaitable<void> serve_inner(ServeMode mode, std::optional<FolderServeGrant> grant,
                                         const convex_client::ConvexHttpClient& client, std::string run_id,
                                         std::string run_kind, std::string folder);
boost::asio::awaitable<void> serve_folder_run(const convex_client::ConvexHttpClient& client, std::string run_id,
                                              std::string run_kind, std::string folder);
boost::asio::awaitable<void> serve_folder_run_with_mode(ServeMode mode, const convex_client::ConvexHttpClient& client,
                                                        std::string run_id, std::string run_kind,
                                                        std::string folder);
boost::asio::awaitable<void> serve_folder_run_with_grant(FolderServeGrant grant,
                                                         const convex_client::ConvexHttpClient& client,
                                                         std::string run_id, std::string run_kind,
                                                         std::string folder);

}  // namespace vellumtide::folder_serve
