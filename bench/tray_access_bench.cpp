// The desktop app's access decisions: 10,000 decisions over the whole table
// (every row, from the app's own page, the hosted editor, the development
// origin and a page no grant admits), the building of the application
// context, and the opener's decision on a 1 MB URL. Prints one JSON object
// with the best of `rounds` runs.
//
//   tray_access_bench [decisions=10000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tray/context/inner.hpp"

using namespace vellumtide::tray;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <class Work>
double best_seconds(int rounds, Work&& work) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = SteadyClock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int decisions = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  const double build_s = best_seconds(rounds, [] { (void)main::inner(splash_asset_table()); });
  AppContext context = main::inner(splash_asset_table());
  const AccessAuthority& authority = context.authority;

  std::vector<std::string> keys;
  for (const auto& [key, row] : authority.table().allowed_commands)
    keys.push_back(key);
  keys.emplace_back("show_settings_window");
  const CallingPage pages[] = {CallingPage::local(), CallingPage::remote("https://app.vellumtide.com/p/1?x=2#y"),
                               CallingPage::remote("http://a.localhost:4200/"),
                               CallingPage::remote("https://elsewhere.example/")};

  std::size_t admitted = 0;
  const double decide_s = best_seconds(rounds, [&] {
    admitted = 0;
    for (int i = 0; i < decisions; ++i) {
      const std::string& key = keys[static_cast<std::size_t>(i) % keys.size()];
      const CallingPage& page = pages[static_cast<std::size_t>(i / keys.size()) % std::size(pages)];
      admitted += authority.decide(key, "main", "main", page).admitted() ? 1 : 0;
    }
  });

  const std::string huge = "https://example.com/" + std::string(1 << 20, 'a');
  bool allowed = false;
  const double opener_s = best_seconds(rounds, [&] { allowed = authority.opener_url_allowed(huge, false).allowed; });

  std::cout << fmt::format(
      R"({{"decisions":{},"admitted":{},"decide_total_ms":{:.3f},"decide_us_each":{:.3f},)"
      R"("context_build_ms":{:.3f},"opener_1mb_url_ms":{:.3f},"opener_1mb_allowed":{}}})"
      "\n",
      decisions, admitted, decide_s * 1e3, decide_s * 1e6 / decisions, build_s * 1e3, opener_s * 1e3, allowed);
  return 0;
}
