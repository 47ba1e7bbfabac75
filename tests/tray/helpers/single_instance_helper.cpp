// A stand-in for the app's launch, for the single-instance tests:
//   single_instance_helper FOLDER LOG [ARG...]
// claims the instance in FOLDER with ARG as its command line. A primary
// appends "primary <its launch links>" to LOG, then a line per handed-over
// batch ("urls <json>" or "reopen"), and runs until it is killed. A second
// launch exits 0 once the primary took its links, 1 with the error otherwise.

#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "tray/single_instance.hpp"

using namespace vellumtide;
using namespace vellumtide::tray::single_instance;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: single_instance_helper FOLDER LOG [ARG...]\n";
    return 2;
  }
  const std::string log_path = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  try {
    runtime::Runtime rt{1};  // outlives the instance
    Options options;
    options.folder = argv[1];
    auto claimed = claim(args, options);
    if (std::holds_alternative<HandedOver>(claimed))
      return 0;
    auto instance = std::get<std::shared_ptr<SingleInstance>>(claimed);
    std::mutex mutex;
    auto note = [&](const std::string& line) {
      std::lock_guard lock(mutex);
      std::ofstream(log_path, std::ios::app) << line << std::endl;
    };
    const auto launch = instance->current();
    note("primary " + (launch ? json::Json(*launch).dump() : std::string("none")));
    instance->on_open_url([&](std::vector<std::string> urls) { note("urls " + json::Json(urls).dump()); });
    instance->on_reopen([&] { note("reopen"); });
    instance->attach(rt.executor(), {});
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::cerr << format_chain(e) << "\n";
    return 1;
  }
}
