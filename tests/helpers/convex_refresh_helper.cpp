// A second process sharing a token store with the tests:
//   convex_refresh_helper <base-url>
// Builds a client from the current store with the store's load and persist
// callbacks, calls "test:whoami" once and prints "value <json>" or
// "error <chain>". Log lines go to standard output.

#include <iostream>

#include "core/state/auth.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"

using namespace vellumtide;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: convex_refresh_helper <base-url>\n";
    return 2;
  }
  logging::init({.console = true, .daily_file = std::nullopt, .levels = "info"});
  std::string base_url = argv[1];
  try {
    std::optional<auth::StoredAuth> stored = auth::load_from(auth::current_store());
    if (!stored) {
      std::cout << "error no stored session" << std::endl;
      return 1;
    }
    // The runtime outlives the client: pooled connections close on its threads' services.
    runtime::Runtime rt(2);
    convex_client::ConvexHttpClient client(base_url);
    client.with_token(stored->token)
        .with_load_callback(auth::load_callback(base_url))
        .with_persist_callback(auth::persist_refresh_callback(base_url));
    if (stored->refresh_token)
      client.with_refresh_token(*stored->refresh_token);
    json::Json value = rt.block_on(client.query("test:whoami", json::Json::object()));
    std::cout << "value " << value.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << format_chain(e) << std::endl;
    return 1;
  }
}
