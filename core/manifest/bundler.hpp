#pragma once
// The bundle build's view of a manifest's install settings and aliases, the
// package managers, and the module specifiers the host canvas provides:
// what the manifest loader fills and the build reads, so below both.
// Plain values and pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide::importer::bundler {

// The design system's framework.
enum class Framework { React, Vue };

// `tailwind.build.mode`; None without a `tailwind.build:` block.
enum class TailwindMode { V3, V4, None };

// npm, pnpm, yarn or bun, in that order. Each name is also the program run.
class PackageManager {
 public:
  enum Value : std::uint8_t { Npm, Pnpm, Yarn, Bun };

  constexpr PackageManager(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return value_; }       // switch and compare

  // Blanks at both ends removed, letter case ignored: " PNPM " is Pnpm.
  static std::optional<PackageManager> from_str_opt(std::string_view text);

  std::string_view name() const noexcept;

 private:
  Value value_;
};

// The install settings of a manifest's `install:` block as the build uses them.
struct InstallOverrides {
  std::optional<std::string> install_cwd;  // relative to the manifest's folder
  std::optional<std::string> install_command;
  std::optional<std::string> workspace_build_command;
  std::map<std::string, std::string> registry;  // npm scope to registry address
  bool skip_install = false;
  bool run_install_scripts = false;
  std::optional<PackageManager> package_manager;  // when set, not detected

  bool operator==(const InstallOverrides&) const = default;
};

// One entry of the manifest's `aliases:` list.
struct BundleAlias {
  enum class Kind { Path, Source };
  Kind kind = Kind::Path;
  std::string target;  // the path as written, or the inline source
  std::string name;    // the import specifier (or prefix) it replaces
  std::size_t position = 0;  // index in the list, path and inline entries alike

  // "vellumtide.alias.{slug}.{position}.ts" for an inline alias, none for a path.
  std::optional<std::string> scratch_filename_if_inline() const;

  bool operator==(const BundleAlias&) const = default;
};

// Specifiers the bundle always takes from the host canvas, which a manifest's
// `peers` may not re-point: "react", "vue", "react-dom/client", every
// "react/..." and "react-dom/...". Exact and case-sensitive.
bool is_locked_peer_specifier(std::string_view specifier);

}  // namespace vellumtide::importer::bundler
