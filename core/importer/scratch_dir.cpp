#include "core/importer/scratch_dir.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/build_records.hpp"
#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitignore = "*\n!.gitignore\n";
constexpr std::string_view kToolchainMarker = ".toolchain-pkg-json.cache";
// Generated files are a few hundred kilobytes at most.
constexpr std::size_t kMaxGeneratedBytes = std::size_t{64} << 20;

std::vector<fs::path> parts_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".")
      out.push_back(part);
  }
  return out;
}

bool strictly_below(const fs::path& path, const fs::path& base) {
  const auto p = parts_of(path), b = parts_of(base);
  return p.size() > b.size() && std::equal(b.begin(), b.end(), p.begin());
}

std::string read_generated(const fs::path& path) {
  std::string text = fs_util::read_file(path, kMaxGeneratedBytes);
  if (!text::is_valid_utf8(text))
    throw Error("reading " + path.string() + ": not valid UTF-8");
  return text;
}

void verify_entry(std::string_view name, const std::optional<ScratchSnapshot::Entry>& entry) {
  if (!entry)
    return;
  auto log = logging::get();
  std::string current;
  try {
    current = read_generated(entry->path);
  } catch (const std::exception& e) {
    log->warn("[bundler] defensive scratch re-verify: {} at {} unreadable ({}), rewriting from snapshot", name,
              entry->path.string(), format_chain(e));
    try {
      fs_util::write_file(entry->path, entry->text);
    } catch (const std::exception&) {
    }
    return;
  }
  if (current == entry->text)
    return;
  log->warn(
      "[bundler] defensive scratch re-verify: {} at {} diverged from post-write snapshot \u2014 rewriting "
      "(current_len={}, expected_len={})",
      name, entry->path.string(), current.size(), entry->text.size());
  try {
    fs_util::write_file(entry->path, entry->text);
  } catch (const std::exception& e) {
    log->warn("[bundler] defensive scratch re-verify: rewrite of {} failed: {}", name, format_chain(e));
  }
}

}  // namespace

fs::path scratch_dir_for(const fs::path& manifest_dir, const std::optional<std::string>& install_cwd,
                         std::string_view slug, std::string_view folder_name) {
  fs::path base = manifest_dir;
  if (install_cwd) {
    std::vector<fs::path> parts = parts_of(manifest_dir);
    std::string segment;
    const auto take_segment = [&] {
      if (segment == "..") {
        if (!parts.empty())
          parts.pop_back();
      } else if (!segment.empty() && segment != ".") {
        parts.emplace_back(segment);
      }
      segment.clear();
    };
    for (char c : *install_cwd) {
      if (c == '/' || c == '\\')
        take_segment();
      else
        segment += c;
    }
    take_segment();
    fs::path resolved;
    for (const fs::path& part : parts)
      resolved /= part;
    if (strictly_below(resolved, manifest_dir))
      base = resolved;
  }
  return base / folder_name / slug;
}

void ensure_local_scratch_dir(const fs::path& scratch_dir) {
  std::error_code ec;
  fs::create_directories(scratch_dir, ec);
  if (ec)
    throw fs_util::os_error("creating " + scratch_dir.string(), ec);
  if (!scratch_dir.has_parent_path())
    return;
  const fs::path gitignore = scratch_dir.parent_path() / ".gitignore";
  if (fs::exists(fs::symlink_status(gitignore, ec)))
    return;  // whatever is there, even with other content, is the user's now
  try {
    fs_util::write_file(gitignore, kGitignore);
  } catch (const std::exception&) {
    // Only keeps git from listing the folder; the build does not need it.
  }
}

void remove_orphaned_root_scratch(const fs::path& manifest_dir, const fs::path& scratch_dir) {
  const fs::path slug = scratch_dir.filename();
  const fs::path folder_name = scratch_dir.parent_path().filename();
  if (!fs_util::is_single_component(slug.native()) || !fs_util::is_single_component(folder_name.native()))
    return;
  const fs::path candidate = manifest_dir / folder_name / slug;
  if (parts_of(candidate) == parts_of(scratch_dir))
    return;
  std::error_code ec;
  if (!fs::is_regular_file(candidate / kToolchainMarker, ec) || ec)
    return;
  fs::remove_all(candidate, ec);
  if (ec) {
    logging::get()->debug("[bundler] couldn't remove the orphaned scratch at `{}`: {}", candidate.string(), ec.message());
    return;
  }
  logging::get()->info("[bundler] removed the orphaned repo-root scratch at `{}` \u2014 this slug now builds in `{}`",
                       candidate.string(), scratch_dir.string());
}

ScratchSnapshot capture_scratch_snapshot(const fs::path& scratch_dir, TailwindMode mode) {
  const auto entry = [&](std::string_view name) {
    const fs::path path = scratch_dir / name;
    return ScratchSnapshot::Entry{path, read_generated(path)};
  };
  ScratchSnapshot snapshot;
  snapshot.package_json = entry("package.json");
  snapshot.index_css = entry("index.css");
  snapshot.vite_config = entry("vite.config.mjs");
  if (mode == TailwindMode::V3)
    snapshot.postcss_config = entry("postcss.config.js");
  return snapshot;
}

void verify_scratch_snapshot_or_rewrite(const ScratchSnapshot& snapshot) {
  verify_entry("package.json", snapshot.package_json);
  verify_entry("index.css", snapshot.index_css);
  verify_entry("vite.config.mjs", snapshot.vite_config);
  verify_entry("postcss.config.js", snapshot.postcss_config);
}

void verify_host_peer_deps(const fs::path& install_dir, const css_engines::CssEngine* engine) {
  if (engine == nullptr || engine->host_peers.empty())
    return;
  std::vector<std::string_view> missing;
  for (std::string_view peer : engine->host_peers) {
    std::error_code ec;
    if (!fs::exists(fs::status(install_dir / "node_modules" / peer / "package.json", ec)))
      missing.push_back(peer);
  }
  if (missing.empty())
    return;
  const std::string plural = missing.size() == 1 ? "" : "s";
  std::string list;
  for (std::string_view peer : missing)
    list += (list.empty() ? "" : "\n") + fmt::format("  \u2022 {}", peer);
  throw ImportError(
      fmt::format("Your demo's install is missing {} peer{} for `--css-engine {}`", missing.size(), plural, engine->id),
      fmt::format("These packages must live in `{}/node_modules/` for the `{}` build pipeline to work (the engine's "
                  "plugin resolves them relative to your demo, not Vellumtide's scratch toolchain), but they aren't "
                  "there:\n\n{}\n\nThis usually means your demo's `npm install` failed partway, or your `package.json` "
                  "doesn't declare every peer the engine needs.",
                  install_dir.string(), engine->id, list),
      fmt::format("Add the missing package{} to your demo's `package.json` (if they aren't already there) and run `npm "
                  "install` in `{}` until it exits cleanly. Then re-trigger the Vellumtide build. If install keeps "
                  "failing, check the install log for the real error (Node/npm version mismatches, network blips, or "
                  "optional-dep edge cases are the usual culprits).",
                  plural, install_dir.string()));
}

}  // namespace vellumtide::importer::bundler
