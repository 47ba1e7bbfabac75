/*
 * Builds two warnings about assets that a bundle leaves behind: CSS font families that no face
 * declares, and files in the `public` folder. The font check gathers declared families from
 * `@font-face` blocks, built-in names and the manifest, gathers the families used outside those
 * blocks, and compares the two in normalised form. Only when something is missing does it walk the
 * repository for signs that the app loads fonts itself, and without such signs it stays silent.
 * Both walks use an explicit stack, do not descend into linked folders and have an upper limit; a
 * folder that cannot be listed ends only its own turn.
 */
#include "core/importer/diagnostics/font_scans.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/importer/diagnostics/css_scans.hpp"
#include "core/importer/diagnostics/scan_text.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

using scan_text::extension_of;
using scan_text::one_of;

// Looked up after normalise_family has lowered the name, so entries must be lower case. A family
// listed here normalises to an empty string and is then left out of the comparison.
constexpr std::array<std::string_view, 22> kGenericFamilies = {
    "math",       "none",      "auto",         "serif",      "emoji",        "unset",         "revert",
    "cursive",    "fantasy",   "inherit",      "initial",    "ui-serif",     "fangsong",      "monospace",
    "system-ui",  "sans-serif", "ui-rounded",  "ui-monospace", "revert-layer", "ui-sans-serif", "-apple-system",
    "blinkmacsystemfont",
};

// Words that may stand before the family in a `font` value. Entries must be lower case, because
// shorthand_family lowers each token before the lookup.
constexpr std::array<std::string_view, 26> kShorthandWords = {
    "bold",          "icon",           "menu",           "normal",          "italic",          "bolder",
    "oblique",       "unicase",        "lighter",        "caption",         "expanded",        "condensed",
    "small-caps",    "status-bar",     "petite-caps",    "message-box",     "titling-caps",    "semi-expanded",
    "small-caption", "all-small-caps", "semi-condensed", "extra-expanded",  "ultra-expanded",  "all-petite-caps",
    "ultra-condensed", "extra-condensed",
};

// Matched against the bare folder name at any depth, so `packages/a/dist` is skipped too. Without
// this, font files inside dependencies would count as the repository's own.
constexpr std::array<std::string_view, 23> kSkippedFolders = {
    ".nx",     "out",          ".git",          "dist",          ".next",      ".nuxt",
    "build",   ".yarn",        ".turbo",        ".cache",        ".husky",     ".output",
    "coverage", ".svelte-kit", ".pnpm-store",   ".vellumtide",   "node_modules", "styled-system",
    ".vellumtide-ci-build", "styled-system-studio", ".vellumtide-live-build", ".vellumtide-local-build",
    ".vellumtide-import-scratch",
};

constexpr std::array<std::string_view, 5> kFontExtensions = {"ttf", "otf", "eot", "woff", "woff2"};
constexpr std::array<std::string_view, 12> kEvidenceExtensions = {"ts",  "js",   "css",  "tsx",  "jsx",  "vue",
                                                                "scss", "sass", "less", "styl", "html", "svelte"};

// Limits of the two walks and the largest source file read for evidence.
constexpr std::size_t kMaxEvidenceEntries = 200'000;
// Counts regular files only; folders do not use up this limit.
constexpr std::size_t kMaxPublicFiles = 20'000;
// 8 shifted left by 20 bits is 8,388,608 bytes, or 8 MiB.
constexpr std::size_t kMaxSourceBytes = std::size_t{8} << 20;

// Strips every leading and trailing quote of either kind, without requiring a matching pair.
std::string_view without_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\''))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\''))
    text.remove_suffix(1);
  return text;
}

struct FaceBlock {
  std::size_t begin, end;  // both included
};

// Finds each block by counting braces from its first '{'. For `@font-face{a{}}` the depth goes 1,
// 2, 1, 0, so the block runs from 0 to 14. The result is sorted and free of overlaps, which inside
// depends on.
std::vector<FaceBlock> face_blocks(std::string_view css) {
  std::vector<FaceBlock> out;
  for (std::size_t m = css.find("@font-face"); m != std::string_view::npos;) {
    const std::size_t open = css.find('{', m);
    if (open == std::string_view::npos)
      break;
    // If the braces never balance, the block ends at its opening brace, and whatever follows is
    // treated as lying outside it.
    std::size_t end = open;
    int depth = 0;
    for (std::size_t i = open; i < css.size(); ++i) {
      if (css[i] == '{')
        ++depth;
      else if (css[i] == '}' && --depth == 0) {
        end = i;
        break;
      }
    }
    out.push_back({m, end});
    // The marker is 10 characters long; resuming from the block's end keeps a nested occurrence
    // from starting an overlapping block.
    m = css.find("@font-face", std::max(m + 10, end));
  }
  return out;
}

// The blocks come in position order without overlapping, so a binary search
// keeps the scan linear in the number of declarations.
bool inside(const std::vector<FaceBlock>& ranges, std::size_t position) {
  // Finds the first block that starts after position, which leaves the one before it as the only
  // candidate. There is none when position precedes every block.
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), position,
                                      [](std::size_t p, const FaceBlock& r) { return p < r.begin; });
  return after != ranges.begin() && position <= std::prev(after)->end;
}

// Skips leading tokens until one can start a family. In `italic 700 16px/1.4 "Open Sans", serif`
// the first three are passed over, and first_family gets the rest of the value and returns `Open
// Sans`.
std::optional<std::string> shorthand_family(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && scan_text::is_css_blank(value[i]))
      ++i;
    if (i >= value.size())
      return std::nullopt;
    std::size_t end = i;
    while (end < value.size() && !scan_text::is_css_blank(value[end]))
      ++end;
    const std::string_view token = value.substr(i, end - i);
    // A leading digit or dot covers weights, sizes and a size joined to a line height, such as
    // `.9rem/1.2`.
    const bool skipped = (token[0] >= '0' && token[0] <= '9') || token[0] == '.' ||
                         one_of(kShorthandWords, text::ascii_lower(token));
    // Passes everything from here on, not just the token, because a family name may contain
    // blanks.
    if (!skipped)
      return first_family(value.substr(i));
    i = end;
  }
  return std::nullopt;
}

// Whether the repository loads fonts itself: a font file, or a source that
// declares a face or uses next/font, outside dependency and output folders.
bool repository_loads_fonts(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::size_t entries = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Past the limit the answer is yes, so a huge repository still gets the warning rather than
      // losing it.
      if (++entries > kMaxEvidenceEntries)
        return true;
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      // Linked folders are not entered, which keeps a link to a parent folder from sending the
      // walk in circles.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        if (!one_of(kSkippedFolders, name))
          stack.push_back(it->path());
        continue;
      }
      const auto extension = extension_of(name);
      if (!extension)
        continue;
      if (one_of(kFontExtensions, text::ascii_lower(*extension)))
        return true;
      if (!one_of(kEvidenceExtensions, *extension))
        continue;
      const auto source = fs_util::read_file_or_none(it->path(), kMaxSourceBytes);
      // A file that is unreadable or not valid UTF-8 simply offers no evidence, and the walk goes
      // on.
      if (source && text::is_valid_utf8(*source) &&
          (source->find("@font-face") != std::string::npos || source->find("next/font") != std::string::npos))
        return true;
    }
  }
  return false;
}

}  // namespace

// Returns the first entry of a family list without its quotes, keeping its case for display.
// `'Fira Code', monospace` gives `Fira Code`.
std::optional<std::string> first_family(std::string_view value) {
  std::string_view first = text::trim(value.substr(0, value.find(',')));
  // A family behind a CSS variable cannot be resolved here, so it yields nothing rather than a
  // false name.
  if (first.empty() || first.starts_with("var("))
    return std::nullopt;
  first = text::trim(without_quotes(first));
  if (first.empty())
    return std::nullopt;
  return std::string(first);
}

// Produces the comparison key: quotes removed, lower case, runs of blanks reduced to one space.
// `"Open  Sans"` becomes `open sans`. Callers must treat an empty result as nothing to compare.
std::string normalise_family(std::string_view family) {
  const std::string lowered = text::ascii_lower(text::trim(without_quotes(family)));
  const std::string collapsed = text::join(text::split_whitespace(lowered), " ");
  return one_of(kGenericFamilies, collapsed) ? std::string() : collapsed;
}

std::optional<BuildWarning> scan_missing_font_faces(std::string_view css, const fs::path& root,
                                                    const std::vector<std::string>& manifest_fonts,
                                                    bool has_stylesheets) {
  if (!text::is_valid_utf8(css))
    return std::nullopt;
  const std::vector<FaceBlock> blocks = face_blocks(css);
  std::set<std::string> declared;
  for (const FaceBlock& block : blocks) {
    // The block's end is included, hence the + 1 in the length.
    for (const std::string& value : declaration_values(css.substr(block.begin, block.end - block.begin + 1), "font-family")) {
      if (const auto family = first_family(value)) {
        if (std::string n = normalise_family(*family); !n.empty())
          declared.insert(std::move(n));
      }
    }
  }
  // These count as declared whatever the CSS says. They must be written in normalised form, since
  // the lookup below uses normalised names.
  declared.insert({"inter", "jetbrains mono", "switzer"});
  for (const std::string& font : manifest_fonts) {
    if (std::string n = normalise_family(font); !n.empty())
      declared.insert(std::move(n));
  }
  std::vector<std::string> used;
  for (const auto& [position, value] : declaration_values_indexed(css, "font-family")) {
    // A `font-family` inside a face block declares a family rather than using one, so it is
    // excluded here.
    if (!inside(blocks, position)) {
      if (auto family = first_family(value))
        used.push_back(std::move(*family));
    }
  }
  for (const auto& [position, value] : declaration_values_indexed(css, "font")) {
    if (!inside(blocks, position)) {
      if (auto family = shorthand_family(value))
        used.push_back(std::move(*family));
    }
  }
  // Holds the names as written in the CSS, for the message, while the lookup uses the normalised
  // form. The set removes exact repeats and gives a stable, sorted order.
  std::set<std::string> missing;
  for (const std::string& family : used) {
    const std::string n = normalise_family(family);
    if (!n.empty() && !declared.contains(n))
      missing.insert(family);
  }
  // The order matters for cost: the repository walk runs only once a missing family is known.
  if (missing.empty() || !repository_loads_fonts(root))
    return std::nullopt;
  std::vector<std::string> shown;
  for (const std::string& family : missing) {
    if (shown.size() == 8)
      break;
    shown.push_back(family);
  }
  std::string families = text::join(shown, ", ");
  // With 10 missing families, 8 are shown and ", +2 more" follows.
  if (missing.size() > 8)
    families += fmt::format(", +{} more", missing.size() - 8);
  return BuildWarning{
      "font_family_not_bundled",
      fmt::format("The CSS asks for {} font famil{} that no `@font-face` in the bundle declares: {}. The app that owns "
                  "this repo usually loads these itself \u2014 in its own `index.html`, or from a file in `public/` "
                  "\u2014 and neither travels with a bundle, so the text falls back to a system face and an ICON font "
                  "degrades to its ligature name or to nothing at all. Two fixes: `import` the font's own stylesheet "
                  "from `build.entrySource:` (a package like `@mdi/font` \u2014 the build inlines the face, so it is "
                  "self-contained), or declare the family in the manifest's top-level `fonts:` block against a full "
                  "URL.{}",
                  missing.size(), missing.size() == 1 ? "y" : "ies", families,
                  has_stylesheets ? " One of your `stylesheets:` entries may already supply these; the build cannot see "
                                    "inside an external stylesheet, so check before acting."
                                  : "")};
}

// Counts the files under `public` and their size. A folder that is absent, or holds no regular
// files, gives no warning.
std::optional<BuildWarning> scan_skipped_public_dir(const fs::path& manifest_dir) {
  const fs::path public_dir = manifest_dir / "public";
  std::error_code ec;
  if (!fs::is_directory(public_dir, ec))
    return std::nullopt;
  std::vector<fs::path> stack{public_dir};
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  bool capped = false;
  while (!stack.empty() && !capped) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Tested before each entry, so the cap is reported only if something remains after the last
      // counted file. Setting capped also ends the outer loop.
      if (files >= kMaxPublicFiles) {
        capped = true;
        break;
      }
      std::error_code type_ec;
      // Reads the entry itself without following links, so a link is neither counted as a file nor
      // entered as a folder.
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec)
        continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        ++files;
        std::error_code size_ec;
        // A file whose size cannot be read still counts as a file but adds no bytes.
        if (const std::uintmax_t size = it->file_size(size_ec); !size_ec)
          bytes += size;
      }
    }
  }
  if (files == 0)
    return std::nullopt;
  // After an early stop the number is only a lower bound, and the text says so.
  const std::string count = capped ? fmt::format("at least {}", files) : std::to_string(files);
  return BuildWarning{
      "public_dir_not_bundled",
      fmt::format("The repo's `public/` directory ({} files, {:.1f} MB) is not part of the bundle. A file in there is "
                  "served by your own app at an absolute path, and a component that asks for one \u2014 `<img "
                  "src=\"/logo.svg\">` \u2014 resolves it against the canvas frame, not against the bundle, so it will "
                  "not load. To use an image in a design system, give it a full URL in the manifest's `assets:` block, "
                  "or import it from a component so the build emits it.",
                  count, static_cast<double>(bytes) / 1'048'576.0)};
}

}  // namespace vellumtide::importer::bundler
