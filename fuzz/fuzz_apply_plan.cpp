// "apply_plan" bodies (objects, arrays, repeated keys, huge numbers, deep
// nesting) through the strict reader, the plan handler with an approval that
// always says yes, and the chunk handler: no crash, and nothing is written
// anywhere but the staging folder.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/crypto.hpp"
#include "core/serve/folder_apply.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::folder_apply;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Every path below `root` with its content hash, links and all.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string value = it->is_symlink() ? "link" : it->is_directory() ? "dir" : crypto::sha256_file_hex(it->path());
    out[it->path().string()] = value;
  }
  return out;
}

struct Fixture {
  fs::path root, folder, staging;
  AllowedSet allowed{"src/a.ts", "src/b.ts", "README.md"};
  std::map<std::string, std::string> before;

  Fixture() {
    std::string base = "/tmp/vellumtide-fuzz-apply-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
      std::abort();
    root = fs::canonical(base);
    folder = root / "repo";
    staging = root / "staging";
    fs::create_directories(folder / "src");
    std::ofstream(folder / "src/a.ts") << "a";
    std::ofstream(folder / "src/b.ts") << "b";
    std::ofstream(folder / "README.md") << "r";
    before = snapshot(root, staging);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  json::Json request;
  try {
    request = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {
    return 0;
  }
  ApplySession session;
  session.staging_dir = fixture.staging;
  session.write_scope = std::vector<std::string>{"src"};
  session.approve = std::make_shared<const Approve>([](std::vector<PlannedFile>) -> asio::awaitable<bool> {
    co_return true;
  });
  asio::io_context io;
  asio::co_spawn(io, handle_apply_plan(fixture.folder, fixture.allowed, session, request, nullptr), asio::detached);
  io.run();
  try {
    handle_apply_chunk(session, request);
  } catch (const Error&) {
  }
  if (snapshot(fixture.root, fixture.staging) != fixture.before)
    std::abort();
  return 0;
}
