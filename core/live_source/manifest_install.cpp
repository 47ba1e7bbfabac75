/*
 * Turns the raw install settings of a manifest into checked ones. Texts are trimmed and blank ones
 * dropped, the working directory must exist, and the package manager must be one of four names
 * once lower-cased. A bad directory or manager throws ManifestError, so a returned value has
 * passed both checks. An explicit install command takes precedence over the package manager and
 * the skip flag.
 */
#include "core/live_source/manifest_install.hpp"

#include <locale.h>
#include <wctype.h>

#include <system_error>

#include "core/base/text.hpp"
#include "core/live_source/manifest_error.hpp"

namespace vellumtide::live_source::manifest {

namespace fs = std::filesystem;

namespace {

// Blank text counts as absent: " npm " gives "npm", while "   " gives none.
std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value)
    return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty())
    return std::nullopt;
  return std::string(t);
}

// The code point's bits are cut into groups of six, the highest in the lead byte. For U+00E9, 0xE9
// >> 6 is 3 and the low six bits are 0x29, which gives the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower case by the C library's Unicode tables; the error message shows the
// value as compared. The text came from YAML, so it is valid UTF-8.
std::string unicode_lower(std::string_view text) {
  // Created once, on first use, and kept for the life of the process. Without this locale only
  // ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr))
    return text::ascii_lower(text);
  std::string out;
  std::mbstate_t state{};
  // mbrtowc decodes by the calling thread's locale, so that is switched for the loop and must be
  // put back before returning.
  const locale_t previous = uselocale(utf8);
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // A NUL gives 0 and undecodable bytes give -1 or -2. One byte is copied as it stands and the
    // state is reset, so the loop always moves forward.
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out += text[i];
      ++i;
      state = {};
      continue;
    }
    if (wc == 0x130)
      out += "i\xCC\x87";  // İ lower-cases to i and a combining dot
    else
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(wc), utf8)));
    i += n;
  }
  uselocale(previous);
  return out;
}

}  // namespace

ManifestInstall parse_install(const fs::path& manifest_path, const fs::path& root, InstallRaw raw) {
  ManifestInstall out;
  if (auto cwd = trimmed_text(raw.install_cwd); cwd && *cwd != "." && *cwd != "./") {
    const fs::path candidate = cwd->front() == '/' ? fs::path(*cwd) : root / *cwd;
    std::error_code ec;
    // The canonical path serves only for the checks; the setting keeps the trimmed text as
    // written. A relative value is taken from the root, and a path that does not exist fails here.
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || cwd->find('\0') != std::string::npos)  // a NUL would cut the path short
      throw ManifestError(manifest_error::InstallCwdMissing{manifest_path, *cwd, candidate});
    if (!fs::is_directory(canonical, ec))
      throw ManifestError(manifest_error::InstallCwdMissing{manifest_path, *cwd, canonical});
    out.install_cwd = std::move(cwd);
  }
  out.install_command = trimmed_text(raw.install_command);
  std::optional<std::string> manager;
  // The name is checked even when an install command will make it unused, so a bad one is an error
  // either way.
  if (auto pm = trimmed_text(raw.package_manager)) {
    std::string lowered = unicode_lower(*pm);
    if (lowered != "npm" && lowered != "pnpm" && lowered != "yarn" && lowered != "bun")
      throw ManifestError(manifest_error::BadPackageManager{manifest_path, std::move(lowered)});
    manager = std::move(lowered);
  }
  out.workspace_build_command = trimmed_text(raw.workspace_build_command);
  // A key that trims to an earlier one's: the later in byte order of the
  // untrimmed keys wins, which is the std::map's iteration order.
  for (const auto& [key, value] : raw.registry) {
    const std::string_view k = text::trim(key);
    const std::string_view v = text::trim(value);
    // A blank value is skipped before the insert, so it cannot clear what an earlier key with the
    // same trimmed name set.
    if (k.empty() || v.empty())
      continue;
    out.registry.insert_or_assign(std::string(k), std::string(v));
  }
  out.run_install_scripts = raw.run_install_scripts;
  // With an install command, the manager and the skip flag keep their defaults in the result.
  if (!out.install_command) {
    out.package_manager = std::move(manager);
    out.skip_install = raw.skip_install;
  }
  return out;
}

}  // namespace vellumtide::live_source::manifest
