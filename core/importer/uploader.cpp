/*
 * Holds the size and file count of a built bundle against the caps in UploadLimits: a value over
 * its cap throws ImportError with a hint on shrinking the build, and a size over its warning mark
 * is logged. The three checks take plain numbers measured by the caller and keep no state, so none
 * depends on another having run. Comparisons are strict, so a value equal to its cap passes.
 */
#include "core/importer/uploader.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/build_records.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::importer::uploader {

namespace {

// Sizes are shown in units of 1024 * 1024 bytes, so 1,572,864 bytes read as 1.5 MB.
constexpr double kMb = 1'048'576.0;

constexpr std::string_view kSizeHint =
    "Mark heavy deps external so the canvas resolver fetches them at render time instead of bundling them. Edit the "
    "design system's YAML and add the heavy packages to `additionalModules:` (or pass `--external <pkg>` at import "
    "time). The biggest contributors are usually charting libs (recharts, d3), icon kits (lucide-react when imported "
    "as a barrel), date pickers, and rich-text editors. Inspect `<scratch>/dist/bundle.js` to see what landed in this "
    "build.";

constexpr std::string_view kMultiAssetHint =
    "Look at `<scratch>/dist/` and see which half is big. If it's code, mark heavy deps external so the canvas "
    "resolver fetches them at render time instead of bundling them (add them to `additionalModules:` / pass "
    "`--external <pkg>`); for a syntax-highlighter code block, narrowing the set of bundled languages/grammars is "
    "usually the biggest win. If it's `dist/assets/`, the weight is files the build emitted \u2014 fonts, images and "
    "media imported from a component \u2014 and the fix is to import fewer of them, or to serve them from a URL via the "
    "manifest's `assets:` block instead.";

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / kMb; }

// The percentage is the bundle's present share of the cap, not the warning mark: 9 MB against a 10
// MB cap prints ">90% of 10 MB cap". Callers get here after the cap check, so cap >= size > 0 and
// the division is defined.
void warn_near_cap(std::string_view what, std::uint64_t size, std::uint64_t cap) {
  logging::get()->warn("[uploader] {} is {:.1f} MB (>{:.0f}% of {:.0f} MB cap); next size bump may exceed the limit",
                       what, mb(size), static_cast<double>(size) / static_cast<double>(cap) * 100.0, mb(cap));
}

}  // namespace

// Both halves are tested before anything is thrown, so a build with too much JS and too much CSS
// gets one error naming both.
void check_bundle_size(std::uint64_t js_len, std::uint64_t css_len, const UploadLimits& limits) {
  std::string detail;
  if (js_len > limits.max_js_bytes)
    detail += fmt::format("JS bundle is {:.1f} MB; the per-bundle cap is {:.0f} MB.\n", mb(js_len), mb(limits.max_js_bytes));
  if (css_len > limits.max_css_bytes)
    detail +=
        fmt::format("CSS bundle is {:.1f} MB; the per-bundle cap is {:.0f} MB.\n", mb(css_len), mb(limits.max_css_bytes));
  if (!detail.empty())
    throw ImportError("Bundle too large", detail, std::string(kSizeHint));
  if (js_len > limits.warn_js_bytes)
    warn_near_cap("JS bundle", js_len, limits.max_js_bytes);
  if (css_len > limits.warn_css_bytes)
    warn_near_cap("CSS bundle", css_len, limits.max_css_bytes);
}

void check_bundle_total_size(std::uint64_t total, const UploadLimits& limits) {
  if (total > limits.max_total_bytes)
    throw ImportError("Bundle too large",
                      fmt::format("The code-split bundle totals {:.1f} MB across all chunks; the cap is {:.0f} MB.\n",
                                  mb(total), mb(limits.max_total_bytes)),
                      std::string(kMultiAssetHint));
  if (total > limits.warn_total_bytes)
    warn_near_cap("multi-asset bundle", total, limits.max_total_bytes);
}

// The count has no near-cap warning: with a cap of 100, 100 files pass silently and 101 throw.
void check_bundle_asset_count(std::uint64_t count, const UploadLimits& limits) {
  if (count > limits.max_assets)
    throw ImportError("Too many bundle assets",
                      fmt::format("The build emitted {} files; the cap is {}.\n", count, limits.max_assets),
                      std::string(kMultiAssetHint));
}

}  // namespace vellumtide::importer::uploader
