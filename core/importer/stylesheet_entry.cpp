#include "core/importer/stylesheet_entry.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/manifest/js_lex.hpp"
#include "core/manifest/js_literal.hpp"
#include "core/manifest/utility_surface.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

// A global stylesheet is a few hundred kilobytes at most; a larger file is
// not a stylesheet anyone meant to inline.
constexpr std::size_t kMaxStylesheetBytes = std::size_t{16} << 20;

std::optional<std::string> read_stylesheet(const fs::path& path) {
  std::optional<std::string> text = fs_util::read_file_or_none(path, kMaxStylesheetBytes);
  if (text && !text::is_valid_utf8(*text))
    return std::nullopt;
  return text;
}

// A path inside a double-quoted CSS string. Real paths come out unchanged;
// a quote or line break in a folder name must not end the string early.
std::string css_string_body(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\a ";
        break;
      case '\r':
        out += "\\d ";
        break;
      case '\f':
        out += "\\c ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A path inside a CSS comment: "*/" would end the comment early.
std::string css_comment_body(std::string text) {
  for (std::size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at + 2))
    text.replace(at, 2, "* /");
  return text;
}

// "." dropped, ".." takes the normal component before it (and is dropped
// at the root or with nothing before it); no file is looked at.
fs::path normalise_lexically(const fs::path& path) {
  std::vector<fs::path> parts;
  fs::path root;
  for (const fs::path& part : path) {
    if (part == path.root_name() || part == path.root_directory()) {
      root /= part;
      continue;
    }
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = root;
  for (const fs::path& part : parts)
    out /= part;
  return out;
}

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".")
      out.push_back(part);
  }
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Index of the quote closing the one at `open`, a backslash escaping the
// byte after it; npos when there is none.
std::size_t closing_quote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == text[open])
      return i;
  }
  return std::string_view::npos;
}

// Index of the first non-blank byte at or after `from`.
std::size_t first_non_blank(std::string_view text, std::size_t from) {
  return text.size() - text::trim_start(text.substr(from)).size();
}

struct Region {
  std::size_t begin = 0, end = 0;  // the bytes replaced
  bool is_import = false;
};

// The next url reference at or after `from`, or none (and none after it).
std::optional<Region> next_url(std::string_view css, std::size_t from) {
  for (std::size_t at = css.find("url(", from); at != std::string_view::npos; at = css.find("url(", at + 1)) {
    if (at > 0 && is_word_char(css[at - 1]))
      continue;
    const std::size_t begin = at + 4;
    std::size_t search = begin;
    if (const std::size_t first = first_non_blank(css, begin); first < css.size() && is_quote(css[first])) {
      const std::size_t close = closing_quote(css, first);
      if (close == std::string_view::npos)
        return std::nullopt;
      search = close + 1;
    }
    const std::size_t paren = css.find(')', search);
    if (paren == std::string_view::npos)
      return std::nullopt;
    return Region{begin, paren, false};
  }
  return std::nullopt;
}

// The next quoted `@import` at or after `from`, or none (and none after it).
std::optional<Region> next_import(std::string_view css, std::size_t from) {
  for (std::size_t at = css.find("@import", from); at != std::string_view::npos; at = css.find("@import", at + 1)) {
    const std::size_t open = first_non_blank(css, at + 7);
    if (open >= css.size() || !is_quote(css[open]))
      continue;
    const std::size_t close = closing_quote(css, open);
    if (close == std::string_view::npos)
      return std::nullopt;
    return Region{open + 1, close, true};
  }
  return std::nullopt;
}

std::string rebased_region(std::string_view region, bool is_import, const fs::path& folder, const fs::path& scratch) {
  std::string_view value = text::trim(region);
  char quote = 0;
  if (value.size() >= 2 && is_quote(value.front()) && value.front() == value.back()) {
    quote = value.front();
    value = value.substr(1, value.size() - 2);
  }
  const bool keep = value.empty() || value.starts_with('#') || value.starts_with('/') ||
                    value.find("://") != std::string_view::npos || (value.size() >= 5 && value.starts_with("data:")) ||
                    (is_import && !value.starts_with("./") && !value.starts_with("../"));
  if (keep)
    return std::string(region);
  std::string rebased = path_text(pathdiff_from(scratch, normalise_lexically(folder / value)));
  if (!rebased.empty() && !rebased.starts_with("../"))
    rebased = "./" + rebased;
  if (quote != 0)
    rebased = quote + rebased + quote;
  return rebased;
}

}  // namespace

fs::path pathdiff_from(const fs::path& base, const fs::path& target) {
  const std::vector<fs::path> from = components(base);
  const std::vector<fs::path> to = components(target);
  std::size_t shared = 0;
  while (shared < from.size() && shared < to.size() && from[shared] == to[shared])
    ++shared;
  fs::path out;
  for (std::size_t i = shared; i < from.size(); ++i)
    out /= "..";
  for (std::size_t i = shared; i < to.size(); ++i)
    out /= to[i];  // a root appended here makes the result the target itself
  return out;
}

std::string resolve_engine_import_spec(const fs::path& base_dir, const fs::path& source_dir, std::string_view specifier) {
  if (specifier.size() <= 1)
    return std::string(specifier);
  if (!specifier.starts_with("./") && !(specifier.size() >= 3 && specifier.starts_with("../")))
    return std::string(specifier);
  std::string rebased = path_text(pathdiff_from(base_dir, source_dir / specifier));
  if (rebased.empty() || (rebased.size() >= 3 && rebased.starts_with("../")))
    return rebased;
  return "./" + rebased;
}

std::string rebase_css_relative_urls(std::string_view css, const fs::path& stylesheet, const fs::path& scratch_dir) {
  const fs::path folder = stylesheet.has_parent_path() ? stylesheet.parent_path() : stylesheet;
  std::string out;
  out.reserve(css.size());
  std::size_t pos = 0;
  // Each search resumes where it stopped, so the walk stays linear; a kind
  // that ran out (an unclosed quote or parenthesis) is not searched again.
  std::optional<Region> url = next_url(css, 0);
  std::optional<Region> import = next_import(css, 0);
  while (url || import) {
    const Region region = (url && (!import || url->begin <= import->begin)) ? *url : *import;
    out.append(css, pos, region.begin - pos);
    out += rebased_region(css.substr(region.begin, region.end - region.begin), region.is_import, folder, scratch_dir);
    pos = region.end;
    // An empty region ("url()") ends where it begins: "<=" moves past it.
    if (url && url->begin <= pos)
      url = next_url(css, pos);
    if (import && import->begin <= pos)
      import = next_import(css, pos);
  }
  out.append(css, pos);
  return out;
}

std::string rewrite_relative_specifiers(std::string_view source, const fs::path& scratch_dir, const fs::path& manifest_dir) {
  std::string out;
  out.reserve(source.size());
  std::size_t pos = 0;
  for (const auto& span : live_source::js_lex::scan(source)) {
    if (span.kind != live_source::js_lex::SpanKind::Str)
      continue;
    const std::string_view body = source.substr(span.inner_start, span.inner_end - span.inner_start);
    if (!body.starts_with("./") && !body.starts_with("../"))
      continue;
    out.append(source, pos, span.inner_start - pos);
    if (span.quote == '`' && body.find("${") != std::string_view::npos)
      out.append(body);
    else
      out += resolve_engine_import_spec(scratch_dir, manifest_dir, body);
    pos = span.inner_end;  // the closing quote, if any, is copied with what follows
  }
  out.append(source, pos);
  return out;
}

std::vector<std::string> harvest_theme_colors(const std::vector<fs::path>& stylesheets) {
  std::vector<std::string> out;
  for (const fs::path& path : stylesheets) {
    if (const auto css = read_stylesheet(path)) {
      auto names = utility_surface::theme_color_names(*css);
      out.insert(out.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string synthesise_index_css_inner(const fs::path& manifest_dir, const fs::path& scratch_dir,
                                       const std::vector<fs::path>& globals, TailwindMode mode) {
  std::string out;
  if (mode == TailwindMode::V4) {
    const bool imports_tailwind = std::any_of(globals.begin(), globals.end(), [](const fs::path& path) {
      const auto css = read_stylesheet(path);
      return css && (css->find("@import \"tailwindcss\"") != std::string::npos ||
                     css->find("@import 'tailwindcss'") != std::string::npos);
    });
    if (!imports_tailwind)
      out += "@import \"tailwindcss\";\n";
    for (const fs::path& path : globals)
      out += "@import \"" + css_string_body(path_text(path)) + "\";\n";
    std::error_code ec;
    if (const fs::path src = manifest_dir / "src"; fs::is_directory(src, ec))
      out += "@source \"" + css_string_body(path_text(src)) + "/**/*.{ts,tsx,js,jsx}\";\n";
    out += utility_surface::source_inline_directives(harvest_theme_colors(globals));
    return out;
  }
  if (mode == TailwindMode::V3)
    out += "@tailwind base;\n@tailwind components;\n@tailwind utilities;\n\n";
  for (const fs::path& path : globals) {
    const auto css = read_stylesheet(path);
    if (!css)
      continue;
    out += "/* from " + css_comment_body(text::from_utf8_lossy(path.native())) + " */\n";
    out += rebase_css_relative_urls(*css, path, scratch_dir);
    out += '\n';
  }
  return out;
}

}  // namespace vellumtide::importer::bundler
