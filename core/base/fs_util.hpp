#pragma once
// Small file helpers on POSIX calls, with errors that name the file and the
// OS reason.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace vellumtide::fs_util {

// Owns a file descriptor; a move empties the source.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// An Error `what` caused by errno as a std::system_error, so the chain reads
// "{what}: {strerror(errno)}" and callers can find the code.
Error os_error(std::string what);

std::string read_file(const std::filesystem::path& path);
// None when the file does not exist; other failures throw.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// The path with empty (repeated or trailing separator) and "." components
// dropped, so "a//b/./c/" and "a/b/c" compare equal. ".." is kept and
// symbolic links are not resolved.
std::filesystem::path without_dot_components(const std::filesystem::path& path);

// True when `path` equals `prefix` or lies below it, comparing whole
// components exactly; empty components (repeated or trailing separators) do
// not count. "/a/bc" is not below "/a/b".
bool has_component_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The number of non-empty components ("/a//b/" has three: "/", "a", "b").
std::size_t component_count(const std::filesystem::path& path);

}  // namespace vellumtide::fs_util
