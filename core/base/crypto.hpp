#pragma once
// Hashing and randomness on OpenSSL.

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumtide::crypto {

std::string sha256(std::string_view bytes);       // 32 raw bytes
std::string sha256_hex(std::string_view bytes);   // 64 lower-case hex digits

// Streams the file in blocks, so a large bundle is never held in memory.
std::string sha256_file(const std::filesystem::path& path);      // raw
std::string sha256_file_hex(const std::filesystem::path& path);  // hex

// Bytes from the OS-seeded CSPRNG. A failing random source is a broken
// invariant, not an error a caller could handle: the process ends with
// "OS RNG unavailable: {OpenSSL's error}" (panic_log::fatal).
std::string random_bytes(std::size_t count);

// Random (version 4) UUID in lower case, e.g. "0f8e...-4...-[89ab]...".
std::string uuid_v4();

}  // namespace vellumtide::crypto
