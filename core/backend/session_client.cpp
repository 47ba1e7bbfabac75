/*
 * Builds a client from a record already in memory, then ties it to `store` through callbacks that
 * take the client's own base URL, so construction comes first.
 */
#include "core/backend/session_client.hpp"

namespace vellumtide::convex_client {

ConvexHttpClient client_for(auth::Store store, const auth::StoredAuth& record) {
  ConvexHttpClient client(record.deployment_url);
  client.with_token(record.token);
  if (record.refresh_token)
    client.with_refresh_token(*record.refresh_token);
  client.with_persist_callback(auth::persist_refresh_callback_for(store, client.base_url()));
  client.with_load_callback(auth::load_callback_for(store, client.base_url()));
  return client;
}

}  // namespace vellumtide::convex_client
