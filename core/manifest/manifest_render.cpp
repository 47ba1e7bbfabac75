#include "core/manifest/manifest_render.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest_scalars.hpp"

namespace vellumtide::live_source::manifest {

const std::string_view kLiveManifestHeader =
    "# Local design system. Continuously rebuilt from your repo on every save.\n"
    "#\n"
    "# Vellumtide bundles your entry file with Vite on every save and uploads\n"
    "# the bundle to the server. Collaborators fetch it from there — they don't\n"
    "# need your repo or a running daemon.\n"
    "#\n"
    "# This file is the single source of truth for building — the desktop daemon\n"
    "# reads it on every rebuild and `vellumtide publish` reads it from CI. Edit\n"
    "# it and save and the daemon rebuilds. As you expose new components from the\n"
    "# entry, add them to `scope:` so the canvas can reference them by name.";

namespace {

// What a standard float parser takes: a sign, digits with an optional
// fraction and exponent, or inf, infinity and nan in any letter case.
bool parses_as_float(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-'))
    t.remove_prefix(1);
  const std::string word = text::ascii_lower(t);
  if (word == "inf" || word == "infinity" || word == "nan")
    return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9')
    ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i, ++digits;
  }
  if (digits == 0)
    return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
      ++i;
    std::size_t exponent = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i, ++exponent;
    if (exponent == 0)
      return false;
  }
  return i == t.size();
}

// C0 controls but the tab, DEL and the C1 controls (U+0080 to U+009F, whose
// UTF-8 form starts with 0xC2): YAML refuses them raw in any scalar.
bool is_unprintable(std::string_view value, std::size_t i) {
  const auto c = static_cast<unsigned char>(value[i]);
  if ((c < 0x20 && c != '\t') || c == 0x7f)
    return true;
  return c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(value[i + 1]) <= 0x9f;
}

// U+2028 and U+2029 (E2 80 A8/A9) end a line for a YAML reader, and a BOM
// (EF BB BF) inside a value is refused.
bool has_yaml_break_or_bom(std::string_view value) {
  return text::contains(value, "\u2028") || text::contains(value, "\u2029") || text::contains(value, "\uFEFF");
}

bool needs_quotes(std::string_view value) {
  if (value.empty() || text::trim(value).size() != value.size())
    return true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (is_unprintable(value, i))
      return true;
  }
  if (value.find_first_of("\n\"`@!#%&'*,:>[]{|}") != std::string_view::npos || has_yaml_break_or_bom(value))
    return true;
  // "- x" is a sequence entry, "?" a mapping key: a value may not start with
  // an indicator.
  if (value.front() == '-' || value.front() == '?')
    return true;
  const std::string lower = text::ascii_lower(value);
  for (std::string_view word : {"~", "no", "on", "yes", "off", "true", "null", "false"}) {
    if (lower == word)
      return true;
  }
  // What our own reader would take for a number, a boolean or null ("0x10",
  // "0o17", ".inf", ".nan") must stay a text.
  return parses_as_float(value) || resolve_plain(value).kind != Resolved::Kind::String;
}

// A JSON string literal, which YAML reads as a double-quoted scalar. DEL, the
// C1 controls, U+2028, U+2029 and U+FEFF, which JSON leaves raw, are escaped
// as well.
std::string json_string(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (static_cast<unsigned char>(c) == 0x7f) {
      out += "\\u007f";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xc2 && is_unprintable(value, i)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(value[i + 1]));
      ++i;
      continue;
    }
    // Line and paragraph separators fold inside quotes; a BOM is refused.
    if (const std::string_view rest = value.substr(i);
        rest.starts_with("\u2028") || rest.starts_with("\u2029") || rest.starts_with("\uFEFF")) {
      out += rest.starts_with("\u2028") ? "\\u2028" : rest.starts_with("\u2029") ? "\\u2029" : "\\ufeff";
      i += 2;
      continue;
    }
    json::append_escaped(out, c);
  }
  out += '"';
  return out;
}

class Writer {
 public:
  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  void key(std::string_view prefix, std::string_view value) { line(std::string(prefix) + yaml_scalar(value)); }
  void key_if(std::string_view prefix, const std::optional<std::string>& value) {
    if (value)
      key(prefix, *value);
  }
  void list(std::string_view header, std::string_view item_prefix, const std::vector<std::string>& items) {
    if (items.empty())
      return;
    line(header);
    for (const std::string& item : items)
      key(item_prefix, item);
  }
  std::string& text() { return out_; }

 private:
  std::string out_;
};

bool has_install(const InstallRaw& install) {
  return install.install_cwd || install.install_command || install.package_manager ||
         install.workspace_build_command || install.skip_install || install.run_install_scripts ||
         !install.registry.empty();
}

}  // namespace

std::string yaml_scalar(std::string_view value) {
  return needs_quotes(value) ? json_string(value) : std::string(value);
}

namespace {

// Text a literal block cannot carry: characters YAML refuses raw, a CR or a
// Unicode line break (each would end a line), and a tab where indentation
// is read.
bool literal_block_can_carry(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || (value[i] != '\n' && is_unprintable(value, i)))
      return false;
  }
  if (has_yaml_break_or_bom(value))
    return false;
  for (std::string_view piece : text::split(value, "\n")) {
    if (piece.starts_with('\t'))
      return false;
  }
  return true;
}

}  // namespace

void push_block_scalar(std::string& out, std::string_view key, std::string_view value, std::size_t indent) {
  while (!value.empty() && value.back() == '\n')
    value.remove_suffix(1);
  out.append(indent, ' ');
  out += key;
  if (!literal_block_can_carry(value)) {
    // The quoted form ends in the one line feed the block would have kept.
    out += ": ";
    out += json_string(value.empty() ? std::string() : std::string(value) + "\n");
    out += '\n';
    return;
  }
  // A reader takes the block's indentation from its first non-empty line:
  // when that line starts with a space, or blank lines come first, the
  // indentation is written out instead.
  const bool explicit_indent = value.starts_with(' ') || value.starts_with('\n');
  out += explicit_indent ? ": |2\n" : ": |\n";
  for (std::string_view piece : text::split(value, "\n")) {
    if (!piece.empty()) {
      out.append(indent + 2, ' ');
      out += piece;
    }
    out += '\n';
  }
}

std::string render_manifest_yaml(const ManifestRenderInput& in) {
  Writer w;
  w.text() += kLiveManifestHeader;
  w.text() += "\n\n";
  w.key("name: ", in.name);
  if (in.framework != "react")
    w.line("framework: " + in.framework);
  w.key_if("vueVersion: ", in.vue_version);
  if (!in.peers.empty()) {
    w.line("peers:");
    for (const auto& [specifier, url] : in.peers) {
      w.key("  - specifier: ", specifier);
      w.key("    url: ", url);
    }
  }
  w.line("source:");
  w.line("  live: true");
  w.line("");
  w.line("scope: []");
  w.line("");

  w.line("build:");
  w.line("  framework: " + in.framework);
  w.key("  entry: ", in.entry);
  if (in.frame) {
    w.key("  frame: ", *in.frame);
  } else if (in.frame_source) {
    push_block_scalar(w.text(), "frameSource", *in.frame_source, 2);
    if (in.frame_language)
      w.line("  frameLanguage: " + *in.frame_language);
  }
  w.key_if("  frameInstall: ", in.frame_install);
  if (in.plugins)
    w.key("  plugins: ", *in.plugins);
  else if (in.plugins_source)
    push_block_scalar(w.text(), "pluginsSource", *in.plugins_source, 2);
  if (!in.extra_packages.empty()) {
    w.line("  extraPackages:");
    for (const auto& [name, range] : in.extra_packages)
      w.line("    " + yaml_scalar(name) + ": " + yaml_scalar(range));
  }

  if (const InstallRaw& install = in.install; has_install(install)) {
    w.line("install:");
    w.key_if("  installCwd: ", install.install_cwd);
    w.key_if("  installCommand: ", install.install_command);
    if (install.package_manager)
      w.line("  packageManager: " + *install.package_manager);
    if (install.skip_install)
      w.line("  skipInstall: true");
    if (install.run_install_scripts)
      w.line("  runInstallScripts: true");
    w.key_if("  workspaceBuildCommand: ", install.workspace_build_command);
    if (!install.registry.empty()) {
      w.line("  registry:");
      for (const auto& [scope, url] : install.registry)
        w.line("    " + yaml_scalar(scope) + ": " + yaml_scalar(url));
    }
  }

  if (in.tailwind_mode) {
    w.line("tailwind:");
    w.line("  build:");
    w.line("    mode: " + *in.tailwind_mode);
    w.list("    globalsCss:", "      - ", in.tailwind_globals_css);
    w.key_if("    config: ", in.tailwind_config);
    w.list("    content:", "      - ", in.tailwind_content);
  }
  if (in.unocss_config || !in.unocss_globals_css.empty() || !in.unocss_presets.empty()) {
    w.line("unocss:");
    w.line("  build:");
    w.key_if("    config: ", in.unocss_config);
    w.list("    globalsCss:", "      - ", in.unocss_globals_css);
    if (!in.unocss_presets.empty()) {
      w.line("    presets:");
      for (const std::string& preset : in.unocss_presets)
        w.line("      - " + preset);
    }
  }
  if (in.css_engine)
    w.line("cssEngine: " + *in.css_engine);
  w.key_if("pandaConfig: ", in.panda_config);
  w.list("cssEngineImports:", "  - ", in.css_engine_imports);
  if (in.css_engine_imports_replace_defaults)
    w.line("cssEngineImportsReplaceDefaults: true");
  if (!in.aliases.empty()) {
    w.line("aliases:");
    for (const ManifestAlias& alias : in.aliases) {
      w.key("  - name: ", alias.name);
      if (alias.target.kind == ManifestAliasTarget::Kind::Path)
        w.key("    path: ", alias.target.text);
      else
        push_block_scalar(w.text(), "source", alias.target.text, 4);
    }
  }
  w.list("resolveConditions:", "  - ", in.resolve_conditions);
  if (in.scss_shared.size() == 1)
    w.key("scssShared: ", in.scss_shared.front());
  else
    w.list("scssShared:", "  - ", in.scss_shared);
  w.list("scssLoadPaths:", "  - ", in.scss_load_paths);
  if (!in.defines.empty()) {
    w.line("defines:");
    for (const auto& [key, value] : in.defines) {
      w.key("  - key: ", key);
      w.key("    value: ", value);
    }
  }
  return std::move(w.text());
}

}  // namespace vellumtide::live_source::manifest
