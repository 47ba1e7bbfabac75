#pragma once
// The app's own pages as built into the program: each file brotli-compressed
// under its URL path, and the content-security-policy hashes of their
// scripts. Immutable once built; any thread may read it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::tray {

// A hash source of a content security policy: "'sha256-<base64>'".
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;
};

class EmbeddedAssetTable {
 public:
  struct Asset {
    std::span<const std::uint8_t> brotli;  // borrowed from the program's constant data
    std::size_t size = 0;                  // of the decompressed file
  };

  EmbeddedAssetTable(std::map<std::string, Asset, std::less<>> assets, std::vector<CspHash> global_script_hashes,
                     std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes = {});

  // The asset under `path`, "/" added in front when it has none
  // ("index.html" is "/index.html"); nothing for a path the table lacks.
  const Asset* find(std::string_view path) const;
  // Its decompressed bytes. Throws Error when the stored bytes do not
  // decompress to the recorded size (a broken build).
  std::optional<std::string> read(std::string_view path) const;

  // The hash sources of a page: the global ones, then the page's own.
  std::vector<CspHash> csp_hashes(std::string_view page) const;

  const std::map<std::string, Asset, std::less<>>& assets() const { return assets_; }
  const std::vector<CspHash>& global_script_hashes() const { return global_script_hashes_; }
  const std::map<std::string, std::vector<CspHash>, std::less<>>& page_hashes() const { return page_hashes_; }

 private:
  std::map<std::string, Asset, std::less<>> assets_;
  std::vector<CspHash> global_script_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

// "/" in front of a path that has none.
std::string asset_path(std::string_view path);

// The splash page's table, built into the program.
EmbeddedAssetTable splash_asset_table();

// The policy the shell sends with the app's own page `page`: nothing but the
// page's own files, its script by hash, the web-font stylesheets and fonts
// of the build, images of its own or inline, no connections.
std::string local_page_csp(const EmbeddedAssetTable& table, std::string_view page);

}  // namespace vellumtide::tray
