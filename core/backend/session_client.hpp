#pragma once
// The backend client of a stored session, shared by every program that
// signs in from the token store (the command line, the desktop app).

#include "core/backend/convex_client.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::convex_client {

// The client of a stored session record, its refreshes saved back into
// `store` and its token re-read from there; the record's expiry mark is
// not looked at.
ConvexHttpClient client_for(auth::Store store, const auth::StoredAuth& record);

}  // namespace vellumtide::convex_client
