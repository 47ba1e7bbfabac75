/*
 * Keeps one session id in a text file of the state directory. load_or_create returns the stored id
 * if it has the expected prefix, and otherwise generates one and saves it before returning.
 * trim_space lets an id survive stray white space around it, peeling off one character at a time
 * by the byte lengths its helpers report.
 */
#include "core/state/session.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "core/base/atomic_file.hpp"
#include "core/state/auth.hpp"
#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"

namespace vellumtide::session {
namespace fs = std::filesystem;

namespace {

// UTF-8 forms of the White_Space characters above ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Byte length of the white space character at the start, or 0 if there is none: 1 for a tab, 2 for
// U+00A0, 3 for U+3000.
size_t space_prefix(std::string_view text) {
  if (text.empty())
    return 0;
  if (is_ascii_space(text.front()))
    return 1;
  for (auto space : kWideSpaces)
    if (text.starts_with(space))
      return space.size();
  return 0;
}

size_t space_suffix(std::string_view text) {
  if (text.empty())
    return 0;
  if (is_ascii_space(text.back()))
    return 1;
  for (auto space : kWideSpaces)
    if (text.ends_with(space))
      return space.size();
  return 0;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_space(std::string_view text) {
  while (size_t n = space_prefix(text))
    text.remove_prefix(n);
  while (size_t n = space_suffix(text))
    text.remove_suffix(n);
  return text;
}

std::string load_or_create() {
  fs::path dir = auth::state_dir();
  fs::path path = dir / "session.txt";
  struct stat st{};
  // Any stat failure counts as no file and leads to a new id, while a file that exists but fails
  // to read raises an error instead of being replaced.
  if (::stat(path.c_str(), &st) == 0) {
    std::string text = fs_util::read_file(path);
    std::string_view trimmed = trim_space(text);
    if (trimmed.size() > kPrefix.size() && trimmed.starts_with(kPrefix))
      return std::string(trimmed);
  }

  std::string id = std::string(kPrefix) + crypto::uuid_v4();
  try {
    auth::create_state_dir(dir);
  } catch (...) {
    with_context("creating {}", dir.string());
  }
  // Through a temporary file: a reader in the other program must never see
  // a half-written id and replace it with one of its own.
  try {
    atomic_file::write_file_atomic(path, id);
  } catch (...) {
    with_context("writing {}", path.string());
  }
  return id;
}

}  // namespace vellumtide::session
