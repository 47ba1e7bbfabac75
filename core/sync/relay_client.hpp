#pragma once
// This side's end of the WebSocket relay that pairs a local folder with a
// remote agent run. `connect_serve` dials the relay URL of a folder-serve
// grant, sends the hello (run id and secret) and waits for the relay to
// pair it; after that JSON values travel one per text frame both ways. The
// messages themselves belong to folder serving and are not read here.
//
// The secret goes into the hello frame only: never into a log line or an
// error text. Error texts show the relay URL without its query.
//
// Thread safety: a connection is used by one task at a time; callers that
// read and write from different places serialise the calls themselves.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/net/websocket_client.hpp"

namespace vellumtide::relay_client {

struct Timings {
  // From the hello to the relay's "paired".
  std::chrono::milliseconds pairing_timeout{150'000};
};

class RelayConnection {
 public:
  // Dials, sends the hello and waits for pairing; only a paired connection
  // is returned. On failure the socket is closed before the error returns.
  static boost::asio::awaitable<RelayConnection> connect_serve(std::string url, std::string run_id,
                                                               std::string secret, Timings timings = {},
                                                               net::WebSocketOptions options = {});

  // One compact JSON text per text frame. A string that is not UTF-8 fails
  // with "sending relay frame"; nothing is sent then.
  boost::asio::awaitable<void> send_json(const json::Json& value);
  // The next JSON value; none when the relay closed the connection. Binary
  // frames and pongs are skipped, pings answered. A text frame that is not
  // JSON fails with "parsing relay frame" (RepeatedKeyFrame for JSON that
  // repeats a key) and the connection stays usable.
  boost::asio::awaitable<std::optional<json::Json>> recv_json();
  // Sends a close frame (outcome ignored) and drops the connection.
  static boost::asio::awaitable<void> close(RelayConnection connection);

 private:
  explicit RelayConnection(net::WebSocket socket) : socket_(std::move(socket)) {}
  net::WebSocket socket_;
};

// ---- Frame handling, apart from the socket (also driven by the fuzzer) ----

// {"role":"serve","runId":...,"secret":...,"type":"hello"}, compact. Throws
// when the run id or secret is not UTF-8.
std::string hello_frame(std::string_view run_id, std::string_view secret);

// What a text frame received while waiting for pairing does: pairs, or is
// ignored (not JSON, not an object, no textual "type", another type).
// Throws Error "relay refused folder serve: {reason}" for type "error".
enum class PairingStep { Ignored, Paired };
// A stop request ends the parse of a long frame early (see json::StrictOptions).
PairingStep read_pairing_frame(std::string_view text, std::stop_token stop = {});

// A frame whose JSON repeats a key inside an object: refused like any
// malformed frame, but the value (first of each repeated key kept) comes
// with it so the reader can answer the request. The connection stays usable.
class RepeatedKeyFrame : public Error {
 public:
  RepeatedKeyFrame(std::string repeat, json::Json value);
  const json::Json& value() const { return value_; }

 private:
  json::Json value_;
};

// A text frame after pairing: one JSON value, read strictly. Throws
// RepeatedKeyFrame for a value that repeats a key, Error otherwise.
json::Json parse_frame(std::string_view text, std::stop_token stop = {});

}  // namespace vellumtide::relay_client
