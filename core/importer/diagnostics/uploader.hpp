#pragma once
// The upload limits every bundle passes before it is uploaded; the upload
// itself belongs to the publishers. Pure apart from warning-level log lines
// as a bundle nears a cap; any thread.

#include <cstdint>

namespace vellumtide::importer::uploader {

// Caps are inclusive: a size exactly at a cap passes; a warning is logged
// only above its threshold (80 % of the cap).
struct UploadLimits {
  std::uint64_t max_js_bytes = 31'457'280;        // 30 MB
  std::uint64_t warn_js_bytes = 25'165'824;
  std::uint64_t max_css_bytes = 16'777'216;       // 16 MB
  std::uint64_t warn_css_bytes = 13'421'772;
  std::uint64_t max_total_bytes = 41'943'040;     // 40 MB, multi-asset bundles
  std::uint64_t warn_total_bytes = 33'554'432;
  std::uint64_t max_assets = 600;
};

// Throws ImportError "Bundle too large" naming each part over its cap;
// `css_len` is 0 without CSS.
void check_bundle_size(std::uint64_t js_len, std::uint64_t css_len, const UploadLimits& limits = {});

// For a multi-asset bundle: the sum of all assets. Throws ImportError "Bundle too large".
void check_bundle_total_size(std::uint64_t total, const UploadLimits& limits = {});

// For a multi-asset bundle: the number of assets. Throws ImportError "Too many bundle assets".
void check_bundle_asset_count(std::uint64_t count, const UploadLimits& limits = {});

}  // namespace vellumtide::importer::uploader
