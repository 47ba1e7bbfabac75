/*
 * Hashes through OpenSSL's EVP interface and draws random bytes from its generator. Both the
 * string and the file hash feed one Sha256 object, whole or block by block, and the hex forms only
 * re-encode the raw digest. Hash failures throw, while a failed random draw ends the process.
 */
#include "core/base/crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base/encoding.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/panic_log.hpp"

namespace vellumtide::crypto {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest per object: update as often as needed, then finish once. The context is freed even
// when the constructor throws, since the member is already built.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw Error("SHA-256 unavailable");
  }
  void update(const void* data, size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
      throw Error("SHA-256 update failed");
  }
  std::string finish() {
    // Room for the largest digest OpenSSL has; size comes back as 32 for SHA-256 and bounds the
    // string, which may hold NUL bytes.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1)
      throw Error("SHA-256 final failed");
    return std::string(reinterpret_cast<char*>(digest), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

// The oldest queued OpenSSL error, as OpenSSL words it.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0)
    return "no OpenSSL error queued";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::string sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) { return encoding::hex_encode(sha256(bytes)); }

std::string sha256_file(const std::filesystem::path& path) {
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    throw fs_util::os_error(fmt::format("reading {}", path.string()));
  Sha256 hash;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal that arrives before any data is read is no failure; the read is repeated.
      if (errno == EINTR)
        continue;
      throw fs_util::os_error(fmt::format("reading {}", path.string()));
    }
    if (n == 0)
      break;
    hash.update(buffer, static_cast<size_t>(n));
  }
  return hash.finish();
}

std::string sha256_file_hex(const std::filesystem::path& path) { return encoding::hex_encode(sha256_file(path)); }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // Not an exception: a catch-all on the way must not carry on with
    // secrets that are not random.
    panic_log::fatal(fmt::format("OS RNG unavailable: {}", openssl_error()));
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xab becomes 0x4b, 0xff becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = encoding::hex_encode(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace vellumtide::crypto
