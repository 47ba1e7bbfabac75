// The post-build scans over a bundle at the size limits: a synthetic 25 MB
// bundle.js and 5 MB bundle.css (class names, custom properties, font
// declarations, SVG paths, imports), and a repository of 2,000 files for the
// walks. Prints Google Benchmark's JSON with --benchmark_format=json; the
// scans should stay linear in the input, so each case also runs at a quarter
// of the size for comparison.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/importer/diagnostics/bundle_scans.hpp"
#include "core/importer/diagnostics/css_scans.hpp"
#include "core/importer/diagnostics/font_scans.hpp"
#include "tests/support/temp.hpp"

namespace {

using namespace vellumtide::importer::bundler;
namespace fs = std::filesystem;

// Appends whole two-line records until the size is reached, so the result ends on a complete
// record and overshoots by less than one. The 256 spare bytes hold that last record without a
// reallocation. p-{i} is new in every record, while text-x{i % 97} repeats after 97.
std::string synthetic_js(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += fmt::format("function c{0}(){{return h(\"div\",{{className:\"p-{0} text-x{1} flex\"}},h(\"path\",{{d:\"M{0} 0L1 1\"}}))}}\n"
                       "import d{0} from './m{0}.js';export {{ c{0} as Icon{0} }};\n",
                       i, i % 97);
  return out;
}

// Record i styles the class p-{i} that synthetic_js uses. Font faces are used modulo 500 but
// declared modulo 250: record 300 uses 'Face 300' and declares 'Face 50', so faces 250 to 499 are
// used without a declaration. The --c properties are not defined either and rely on their red
// fallback.
std::string synthetic_css(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += fmt::format(".p-{0}{{padding:var(--s{1});color:var(--c{1}, red);font-family:'Face {1}', serif}}"
                       ":root{{--s{1}:{0}px}}@font-face{{font-family:'Face {2}';src:url(f{2}.woff2)}}\n",
                       i, i % 500, i % 250);
  return out;
}

// 20 packages of 100 modules make the 2,000 files. Each module imports a stylesheet that is not
// written to disk.
struct Repo {
  vellumtide::testing::TempDir dir;
  Repo() {
    for (int p = 0; p < 20; ++p) {
      const fs::path pkg = dir / fmt::format("packages/p{}", p);
      fs::create_directories(pkg / "src");
      std::ofstream(pkg / "package.json") << "{\"name\":\"p\",\"sideEffects\":[\"*.css\"]}";
      for (int f = 0; f < 100; ++f)
        std::ofstream(pkg / "src" / fmt::format("m{}.js", f)) << fmt::format("import './s{}.css';\nexport const x = 1;\n", f);
    }
    // Left empty: the public-directory scan finds the directory but no files in it.
    fs::create_directories(dir / "public");
  }
};

void BM_CssWarnings(benchmark::State& state) {
  // The argument is in MiB and the stylesheet gets a fifth of it: 25 gives 26,214,400 bytes of
  // script and 5,242,880 of CSS. Both are built before the loop, outside the timing.
  const std::string js = synthetic_js(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string css = synthetic_css((static_cast<std::size_t>(state.range(0)) << 20) / 5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan_css_warnings(js, css, false));
    benchmark::DoNotOptimize(check_tailwind_output(css, TailwindMode::V4, "/x/build.log"));
  }
  // Turns the times into a rate, so a linear scan shows about the same bytes per second at both
  // sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (js.size() + css.size())));
}
BENCHMARK(BM_CssWarnings)->Arg(6)->Arg(25)->Unit(benchmark::kMillisecond);

void BM_ManifestAwareScans(benchmark::State& state) {
  // Static, because the library calls this function several times while it settles the iteration
  // count; the files are written once and shared by both sizes.
  static Repo repo;
  const std::string js = synthetic_js(static_cast<std::size_t>(state.range(0)) << 20);
  const std::string css = synthetic_css((static_cast<std::size_t>(state.range(0)) << 20) / 5);
  for (auto _ : state) {
    ManifestScanInputs in{.js = js, .css = css, .manifest_dir = repo.dir.path(), .entry = repo.dir / "packages/p0/src/m0.js"};
    // The script exports Icon0, Icon1 and so on, so neither name is an exact export.
    in.scope = {"Icon", "TabIcon"};
    benchmark::DoNotOptimize(scan_manifest_aware_warnings(in));
    benchmark::DoNotOptimize(scan_external_default_imports(js, {}));
    benchmark::DoNotOptimize(scan_skipped_public_dir(repo.dir.path()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (js.size() + css.size())));
}
BENCHMARK(BM_ManifestAwareScans)->Arg(6)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
