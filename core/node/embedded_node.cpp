#include "core/node/embedded_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::embedded_node {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using fs_util::UniqueFd;

namespace {

fs::path private_temp_dir() { return fs::path("/tmp") / fmt::format("vellumtide-{}", ::geteuid()); }

[[noreturn]] void throw_errno(int error) { throw std::system_error(error, std::generic_category()); }

// Creates the private folder, or checks one that exists: a real directory
// (not a symlink) of this user that nobody else can enter.
void ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw_errno(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    throw_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw Error(fmt::format("{} is not a private directory of this user", dir.string()));
}

bool is_private_dir(const fs::path& dir) {
  try {
    ensure_private_dir(dir);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Checks without creating: a fallback folder that is gone is not made again
// under its old name.
bool is_existing_private_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// A file a competitor or an earlier run wrote can be trusted only when
// nobody but this user could have written it, and it is no link: a link
// would make `node` run whatever it points at.
bool is_trusted_complete(const fs::path& path, std::size_t size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
         static_cast<std::size_t>(st.st_size) == size;
}

void write_partial(const fs::path& partial, std::string_view bytes) {
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    throw_errno(errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0)
    throw_errno(errno);
}

fs::path ensure_blocking(const fs::path& requested, std::string_view bytes) {
  // The folder is checked before any file in it is trusted.
  fs::path path = requested;
  if (requested.parent_path() == private_temp_dir())
    path = private_script_dir(requested.parent_path()) / requested.filename();
  if (is_trusted_complete(path, bytes.size()))
    return path;

  const fs::path partial = partial_path_for(path);
  try {
    write_partial(partial, bytes);
  } catch (...) {
    with_context("writing to {}", partial.string());
  }

  if (::rename(partial.c_str(), path.c_str()) == 0)
    return path;
  const int rename_error = errno;
  ::unlink(partial.c_str());
  // Another writer may have put the same script in place meanwhile.
  if (is_trusted_complete(path, bytes.size()))
    return path;
  try {
    throw_errno(rename_error);
  } catch (...) {
    with_context("renaming to {}", path.string());
  }
}

}  // namespace

fs::path private_script_dir(const fs::path& preferred) {
  if (is_private_dir(preferred))
    return preferred;
  // Another local user created the name first: fall back to a folder that
  // nobody else can create ahead of us.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const fs::path dir = fs::path(runtime) / "vellumtide-scripts";
    if (is_private_dir(dir))
      return dir;
  }
  static std::mutex mutex;
  static fs::path made;  // one per process, reused while it stays private
  std::lock_guard lock(mutex);
  const std::string prefix = preferred.filename().string() + "-";
  if (!made.empty() && made.parent_path() == preferred.parent_path() &&
      made.filename().string().starts_with(prefix) && is_existing_private_dir(made))
    return made;
  // One an earlier process made is as good: reused, the folders do not
  // pile up one per process.
  std::error_code ec;
  for (fs::directory_iterator it(preferred.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && is_existing_private_dir(it->path())) {
      made = it->path();
      return made;
    }
  }
  std::string pattern = preferred.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    try {
      throw_errno(errno);
    } catch (...) {
      with_context("creating a private folder beside {}", preferred.string());
    }
  }
  made = pattern;
  return made;
}

fs::path script_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    return fs::path(tmp);
  return private_temp_dir();
}

fs::path bundle_tmp_path(std::string_view name, std::string_view contents) {
  std::string digits = encoding::hex_encode(crypto::sha256(contents).substr(0, 8));
  return script_temp_dir() / fmt::format("vellumtide-{}-{}.mjs", name, digits);
}

fs::path partial_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !text::is_valid_utf8(name))
    name = "embedded.mjs";
  std::string uuid = crypto::uuid_v4();
  std::erase(uuid, '-');
  return target.parent_path() / fmt::format("{}.{}.partial", name, uuid);
}

asio::awaitable<fs::path> ensure_file_on_disk(fs::path path, std::string bytes) {
  // The work is a named local: GCC 12 destroys a lambda temporary inside a
  // co_await operand twice.
  auto work = [path = std::move(path), bytes = std::move(bytes)] { return ensure_blocking(path, bytes); };
  fs::path result = co_await runtime::run_blocking(std::move(work));
  co_return result;
}

asio::awaitable<fs::path> ensure_embedded_bundle(std::string_view name, std::string_view text) {
  // The scripts are compiled in, so borrowing the text spares the fast path
  // a copy of up to 15 MB.
  auto work = [path = bundle_tmp_path(name, text), text] { return ensure_blocking(path, text); };
  fs::path result = co_await runtime::run_blocking(std::move(work));
  co_return result;
}

}  // namespace vellumtide::embedded_node
