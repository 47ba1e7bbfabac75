/*
 * Turns the raw install block into checked settings in one pass, throwing at the first bad value.
 * Texts are trimmed, and blank ones become unset. The package manager is checked before the
 * install command decides whether it is kept.
 */
#include "core/manifest/manifest_install.hpp"

#include <system_error>

#include "core/base/text.hpp"
#include "core/base/text_case.hpp"
#include "core/base/trimmed.hpp"
#include "core/manifest/manifest_error.hpp"

namespace vellumtide::live_source::manifest {

namespace fs = std::filesystem;

ManifestInstall parse_install(const fs::path& manifest_path, const fs::path& root, InstallRaw raw) {
  ManifestInstall out;
  // "." and "./" name the root itself, so they stay unset like an absent key.
  if (auto cwd = text::trimmed_or_none(raw.install_cwd); cwd && *cwd != "." && *cwd != "./") {
    const fs::path candidate = cwd->front() == '/' ? fs::path(*cwd) : root / *cwd;
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || cwd->find('\0') != std::string::npos)  // a NUL would cut the path short
      throw ManifestError(manifest_error::InstallCwdMissing{manifest_path, *cwd, candidate});
    // canonical() also succeeds for a plain file, so the type needs its own test; this error
    // carries the resolved path, not the joined one.
    if (!fs::is_directory(canonical, ec))
      throw ManifestError(manifest_error::InstallCwdMissing{manifest_path, *cwd, canonical});
    out.install_cwd = std::move(cwd);
  }
  out.install_command = text::trimmed_or_none(raw.install_command);
  std::optional<std::string> manager;
  if (auto pm = text::trimmed_or_none(raw.package_manager)) {
    std::string lowered = text::unicode_lower(*pm);
    if (lowered != "npm" && lowered != "pnpm" && lowered != "yarn" && lowered != "bun")
      throw ManifestError(manifest_error::BadPackageManager{manifest_path, std::move(lowered)});
    manager = std::move(lowered);
  }
  out.workspace_build_command = text::trimmed_or_none(raw.workspace_build_command);
  // A key that trims to an earlier one's: the later in byte order of the
  // untrimmed keys wins, which is the std::map's iteration order.
  for (const auto& [key, value] : raw.registry) {
    const std::string_view k = text::trim(key);
    const std::string_view v = text::trim(value);
    // Skipping leaves an earlier match in place: with " @a" mapped to "x" and "@a" to a blank,
    // "@a" keeps "x".
    if (k.empty() || v.empty())
      continue;
    out.registry.insert_or_assign(std::string(k), std::string(v));
  }
  out.run_install_scripts = raw.run_install_scripts;
  // With a command set, both fields keep their defaults, though a bad manager name has already
  // thrown.
  if (!out.install_command) {
    out.package_manager = std::move(manager);
    out.skip_install = raw.skip_install;
  }
  return out;
}

}  // namespace vellumtide::live_source::manifest
