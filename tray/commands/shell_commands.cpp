// The commands that only reach the shell and the disk: restart, reveal,
// opening a web address, and the Panda configuration names of a folder.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/manifest/css_engines.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/args.hpp"

namespace vellumtide::tray::commands {

namespace fs = std::filesystem;

namespace {

// The part before the first ':', ASCII lower case; empty without a ':'.
std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return {};
  return text::ascii_lower(url.substr(0, colon));
}

// In double quotes, with `"`, `\` and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\u{{{:x}}}", byte);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

constexpr std::array<std::string_view, 4> kOpenableSchemes{"http", "https", "mailto", "tel"};

}  // namespace

Answer restart_tray(const shell::AppHandle& app, const json::Json&) {
  app.restart();
  co_return nullptr;
}

Answer reveal_in_finder(const shell::AppHandle& app, const json::Json& args) {
  const fs::path path = text(args, "path");
  if (!path.is_absolute())
    throw Error(fmt::format("Not an absolute path: {}", path.string()));
  // Nothing to show: the opener would fail unseen.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
    co_return nullptr;
  app.opener().reveal(path);
  co_return nullptr;
}

Answer open_external_url(const shell::AppHandle& app, const json::Json& args) {
  const std::string url = text(args, "url");
  const std::string scheme = url_scheme(url);
  if (std::find(kOpenableSchemes.begin(), kOpenableSchemes.end(), scheme) == kOpenableSchemes.end())
    throw Error(fmt::format("refusing to open unsupported url scheme: {}", debug_quoted(scheme)));
  app.opener().open_url(url);
  co_return nullptr;
}

Answer suggest_panda_config_paths(const shell::AppHandle&, const json::Json& args) {
  const fs::path repo_root = text(args, "repoRoot");
  const auto found = importer::css_engines::existing_panda_config(repo_root);
  co_return panda_suggestions(found, importer::css_engines::panda_config_names());
}

}  // namespace vellumtide::tray::commands
