/*
 * Serves built-in pages from three maps fixed at construction: compressed files by path, hashes
 * common to all pages, and hashes by page. Lookups put a leading slash on the path they are given
 * but not on the stored keys, so a key without one can never be found. Decompression happens anew
 * on each read, and nothing is cached.
 */
#include "tray/splash/embedded_asset_table.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vellumtide::tray {

std::string asset_path(std::string_view path) {
  return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
}

EmbeddedAssetTable::EmbeddedAssetTable(std::map<std::string, Asset, std::less<>> assets,
                                       std::vector<CspHash> global_script_hashes,
                                       std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes)
    : assets_(std::move(assets)),
      global_script_hashes_(std::move(global_script_hashes)),
      page_hashes_(std::move(page_hashes)) {}

const EmbeddedAssetTable::Asset* EmbeddedAssetTable::find(std::string_view path) const {
  auto it = assets_.find(asset_path(path));
  return it == assets_.end() ? nullptr : &it->second;
}

std::optional<std::string> EmbeddedAssetTable::read(std::string_view path) const {
  const Asset* asset = find(path);
  if (asset == nullptr)
    return std::nullopt;
  // One call into a buffer of the recorded size: the output can be no larger.
  std::string out(asset->size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a file shorter than
  // recorded succeeds in the decoder and is caught only by the second test below.
  std::size_t decoded = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset->brotli.size(), asset->brotli.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size)
    throw Error(fmt::format("embedded asset {} does not decompress to its {} bytes", asset_path(path), asset->size));
  return out;
}

std::vector<CspHash> EmbeddedAssetTable::csp_hashes(std::string_view page) const {
  std::vector<CspHash> hashes = global_script_hashes_;
  // A page without an entry gets the global hashes alone and no error; a hash present in both
  // lists appears twice.
  if (auto it = page_hashes_.find(asset_path(page)); it != page_hashes_.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

}  // namespace vellumtide::tray
