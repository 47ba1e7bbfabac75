// Random relative paths and read/grep requests through the path rules and the
// handlers over a small served folder: no crash, and no reply ever carries
// bytes of a file outside the allowed set (a canary outside the folder,
// reachable through a link, and a sensitive canary inside it).
//
// Input: the first byte picks the request, the rest is its text (a "rel",
// or for grep a pattern, an optional glob after a NUL byte).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/base/encoding.hpp"
#include "core/serve/folder_serve.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::folder_serve;
namespace fs = std::filesystem;

constexpr std::string_view kOutside = "CANARY-OUTSIDE-7c1d";
constexpr std::string_view kSensitive = "CANARY-SENSITIVE-9e2b";

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Fixture {
  fs::path folder;
  FolderManifest manifest;

  Fixture() {
    std::string base = "/tmp/vellumtide-fuzz-serve-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
      std::abort();
    fs::path root = fs::canonical(base);
    folder = root / "repo";
    write(root / "outside.txt", kOutside);
    write(folder / "src/app.ts", "export const app = 1;\nconst needle = 'x';\n");
    write(folder / "README.md", "# readme\n");
    write(folder / "package.json", "{\"name\":\"x\"}\n");
    write(folder / ".env", kSensitive);
    write(folder / "config/credentials.json", kSensitive);
    fs::create_symlink(root / "outside.txt", folder / "src/link.ts");
    fs::create_directory_symlink(root, folder / "up");
    manifest = build_manifest(folder);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder.parent_path(), ec);
  }
};

bool holds_canary(std::string_view text) {
  return text.find(kOutside) != std::string_view::npos || text.find(kSensitive) != std::string_view::npos;
}

bool leaks(json::Json reply, std::string_view input) {
  // An error message may quote the request, and the fuzzer learns the
  // canaries from the comparisons: such a message is the input echoed.
  if (reply.value("status", "") == "error" && holds_canary(input))
    reply.erase("message");
  // Requests arrive as JSON text, so they are UTF-8; the raw fuzz input is
  // not, and an error reply may quote it.
  if (holds_canary(reply.dump(-1, ' ', false, json::Json::error_handler_t::replace)))
    return true;
  if (auto it = reply.find("content"); it != reply.end() && reply.contains("totalBytes"))
    return holds_canary(encoding::base64_decode(it->get<std::string>()));
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0)
    return 0;
  const std::uint8_t op = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)normalize_rel(input);
  (void)is_pruned_rel(input);
  (void)is_sensitive_rel(input);

  json::Json reply;
  switch (op % 4) {
    case 0:
    case 1:
      reply = handle_read(fixture.folder, fixture.manifest.allowed, input, op >> 3, (op & 1) != 0, nullptr);
      break;
    case 2: {
      // Every path the folder could hold, allowed or not: the read is the gate.
      AllowedSet everything = fixture.manifest.allowed;
      if (auto normal = normalize_rel(input))
        everything.insert(*normal);
      reply = handle_read(fixture.folder, everything, input, 0, (op & 8) != 0, nullptr);
      break;
    }
    default: {
      auto nul = input.find('\0');
      std::optional<std::string> glob;
      if (nul != std::string_view::npos)
        glob = std::string(input.substr(nul + 1));
      reply = handle_grep(fixture.folder, input.substr(0, nul), glob, (op & 8) != 0 ? "i" : "", nullptr);
      break;
    }
  }
  if (leaks(reply, input)) {
    std::fprintf(stderr, "reply leaks a canary: %s\n",
                 reply.dump(-1, ' ', false, json::Json::error_handler_t::replace).c_str());
    std::abort();
  }
  return 0;
}
