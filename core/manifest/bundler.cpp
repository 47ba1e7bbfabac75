/*
 * Parses package manager names, builds scratch file names for inline aliases and tests import
 * specifiers against a locked list. The functions share nothing but two constant tables, so they
 * can be called in any order.
 */
#include "core/manifest/bundler.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"

namespace vellumtide::importer::bundler {

namespace {

// Indexed by PackageManager::Value: from_str_opt casts the matching index to the enum and name()
// goes the other way, so the order here must follow the enum.
constexpr std::array<std::string_view, 4> kManagerNames = {"npm", "pnpm", "yarn", "bun"};

constexpr std::array<std::string_view, 15> kLockedSpecifiers = {
    "react",         "react-dom",   "react-dom/client", "scheduler",
    "vue",           "@vue/shared", "@vue/runtime-core", "@vue/runtime-dom",
    "wouter",        "wouter/memory-location",           "react-router-dom",
    "@tanstack/react-router",       "next/link",        "next/router",
    "next/navigation",
};

}  // namespace

// Lower-casing ASCII is enough here: no other character lower-cases to one
// of the letters of the four names.
std::optional<PackageManager> PackageManager::from_str_opt(std::string_view text) {
  const std::string lowered = text::ascii_lower(text::trim(text));
  for (std::size_t i = 0; i < kManagerNames.size(); ++i) {
    if (lowered == kManagerNames[i])
      return PackageManager(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view PackageManager::name() const noexcept { return kManagerNames[value_]; }

std::optional<std::string> BundleAlias::scratch_filename_if_inline() const {
  if (kind != Kind::Source)
    return std::nullopt;
  std::string slug;
  bool in_run = false;  // inside a run of replaced characters
  // Works on bytes, so a multi-byte character or several symbols in a row give one dash: "@acme/My
  // Button" becomes "-acme-my-button", and the trim below leaves "acme-my-button".
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  // A name without a single kept character ends as an empty slug.
  const std::size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Cut after the trim, so a long slug may end in a dash. Aliases whose slugs coincide still
  // differ by position.
  if (slug.size() > 40)
    slug.resize(40);
  return "vellumtide.alias." + slug + "." + std::to_string(position) + ".ts";
}

bool is_locked_peer_specifier(std::string_view specifier) {
  // The slash keeps "react-icons" out; subpaths of "vue" have no such rule.
  if (specifier.starts_with("react/") || specifier.starts_with("react-dom/"))
    return true;
  return std::find(kLockedSpecifiers.begin(), kLockedSpecifiers.end(), specifier) != kLockedSpecifiers.end();
}

}  // namespace vellumtide::importer::bundler
