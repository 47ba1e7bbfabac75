#pragma once
// PKCE (RFC 7636, S256) for the browser sign-in and the minting of one
// program's session from the other's, and the hand-off address of the
// hosted editor. Verifiers never reach a log line.

#include <string>
#include <string_view>

namespace vellumtide::pkce {

// base64url(SHA-256(verifier)) without padding: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// Percent-encodes every byte except ASCII letters, digits and "-._~", with
// upper-case hex digits; never "+".
std::string urlencode(std::string_view text);

// "{base}/auth/desktop?state=…&challenge=…&redirect=…", every trailing "/"
// of the base removed and each parameter percent-encoded.
std::string handoff_url(std::string_view base, std::string_view state, std::string_view challenge,
                        std::string_view redirect);

// 32 bytes of OS entropy as unpadded base64url (43 characters), for state
// values and verifiers. A failing entropy source ends the process.
std::string random_token();

}  // namespace vellumtide::pkce
