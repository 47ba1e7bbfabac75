#include "core/live_source/ignored_folders.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"

namespace vellumtide::ignored_folders {

namespace {

constexpr std::array<std::string_view, 23> kIgnoredNames = {
    "out",          ".nx",           ".git",          "dist",
    ".next",        ".nuxt",         "build",         ".yarn",
    ".turbo",       ".cache",        ".husky",        ".output",
    "coverage",     ".svelte-kit",   ".pnpm-store",   ".vellumtide",
    "node_modules", "styled-system", ".vellumtide-ci-build", "styled-system-studio",
    ".vellumtide-live-build", ".vellumtide-local-build", ".vellumtide-import-scratch",
};

}  // namespace

bool is_ignored_name(std::string_view name) {
  return std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end();
}

bool is_ignored_path(const std::filesystem::path& path) {
  for (const auto& part : path) {
    // Bytes that are not UTF-8 are replaced first, so such a name never
    // equals a listed one by accident.
    if (!part.empty() && is_ignored_name(text::from_utf8_lossy(part.native())))
      return true;
  }
  return false;
}

}  // namespace vellumtide::ignored_folders
