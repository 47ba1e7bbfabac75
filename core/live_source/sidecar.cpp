/*
 * Reads, lays out and rewrites the JSON record a repository keeps of its registrations. parse and
 * serialize handle the text, read and write put it on disk, and upsert_entry and strip_entry run a
 * read, change and write cycle under a DirLock, which keeps two cycles from overwriting each
 * other's change. write takes no lock itself, so a caller changing an existing record must hold
 * one from before its read.
 */
#include "core/live_source/sidecar.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <fmt/ranges.h>

#include "core/base/atomic_file.hpp"
#include "core/base/dir_lock.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace vellumtide::live_source::sidecar {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kVersion = 2;
constexpr std::array<std::string_view, 3> kTailwindModes = {"v3", "v4", "none"};

using json::Json;
using json::OrderedJson;

// A number too large for a double reads as infinity, which no JSON text can
// hold: refused here, so a later write cannot turn it into an unreadable
// null.
double finite_time(const Json& object) {
  const double value = json::required<double>(object, "createdAt");
  if (!std::isfinite(value))
    throw Error("field `createdAt`: number out of range");
  return value;
}

SidecarEntry read_entry(const Json& value) {
  const Json& object = json::expect_object(value, "a design-system entry");
  return SidecarEntry{
      .workspace_id = json::optional<std::string>(object, "workspaceId"),
      .slug = json::required<std::string>(object, "slug"),
      .manifest_path = json::required<std::string>(object, "manifestPath"),
      .created_at = finite_time(object),
  };
}

// A JSON string literal as the JSON writer escapes it; throws for text that
// is not UTF-8.
std::string quoted(const std::string& text) { return OrderedJson(text).dump(); }

// The shortest text that reads back as the same number; a whole number
// below 10^16 as its digits and ".0" (1700000000000.0).
std::string number_text(double value) {
  // 1500 gives "1500.0" here, while 0.5 and whole numbers from 10^16 on go to the JSON writer.
  if (std::fabs(value) < 1e16 && value == std::trunc(value))
    return fmt::format("{:.0f}.0", value);
  return OrderedJson(value).dump();
}

bool matches(const SidecarEntry& entry, std::string_view workspace_id, std::string_view slug) {
  // The presence test stands before the dereference, so an entry without a workspace id is passed
  // over even when the slug fits.
  return entry.slug == slug && entry.workspace_id && *entry.workspace_id == workspace_id;
}

// A folder that already exists is no error, so each write may call this. upsert_entry needs it
// before locking, because the lock is taken on this folder.
fs::path created_folder(const fs::path& repo_root) {
  fs::path dir = sidecar_path(repo_root).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw Error(fmt::format("creating {}", dir.string()), std::make_exception_ptr(std::system_error(ec)));
  return dir;
}

}  // namespace

Sidecar parse(std::string_view text) {
  const Json value = json::parse_strict(text);
  const Json& object = json::expect_object(value, "a live-source record");
  // The initialisers run in order, so a text lacking both keys is refused for its version. The
  // number is taken as read and not compared with kVersion.
  return Sidecar{
      .version = json::required(object, "version", json::strict_integer<std::uint32_t>),
      .design_systems = json::required(object, "designSystems", json::array_of(read_entry)),
  };
}

std::string serialize(const Sidecar& sidecar) {
  // Laid out here rather than by the JSON writer, which switches whole
  // numbers from 10^15 on to exponent form.
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"designSystems\": [", kVersion);
  try {
    // The separator opens an entry rather than ending it: a bare line break before the first, a
    // comma and line break before the others, so no comma follows the last.
    const char* separator = "\n";
    for (const SidecarEntry& entry : sidecar.design_systems) {
      out += separator;
      out += "    {\n";
      // An absent id leaves the key out instead of writing null.
      if (entry.workspace_id)
        out += fmt::format("      \"workspaceId\": {},\n", quoted(*entry.workspace_id));
      out += fmt::format("      \"slug\": {},\n", quoted(entry.slug));
      out += fmt::format("      \"manifestPath\": {},\n", quoted(entry.manifest_path));
      out += fmt::format("      \"createdAt\": {}\n    }}", number_text(entry.created_at));
      separator = ",\n";
    }
  } catch (...) {
    with_context("serializing live-source record");  // text that is not UTF-8
  }
  // An empty list closes on its opening line as `[]`; otherwise the bracket gets a line of its
  // own.
  out += sidecar.design_systems.empty() ? "]\n}" : "\n  ]\n}";
  return out;
}

fs::path sidecar_path(const fs::path& repo_root) { return repo_root / ".vellumtide" / "live.json"; }

std::optional<Sidecar> read(const fs::path& repo_root) {
  const fs::path path = sidecar_path(repo_root);
  struct stat st{};
  // A missing record is a normal state, told apart here; once stat has succeeded, a failed read is
  // an error.
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  const std::string text = fs_util::read_file(path);
  try {
    return parse(text);
  } catch (...) {
    with_context("parsing {}", path.string());
  }
}

void write(const fs::path& repo_root, const Sidecar& sidecar) {
  created_folder(repo_root);
  const fs::path path = sidecar_path(repo_root);
  // Formed before the file is touched, so a record that cannot be serialised leaves the old file
  // whole.
  const std::string text = serialize(sidecar);
  try {
    atomic_file::write_file_atomic(path, text);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

Sidecar upsert_entry(const fs::path& repo_root, std::string workspace_id, SidecarEntry entry) {
  entry.workspace_id = std::move(workspace_id);
  // Held until the function returns, so the read, the change and the write form one cycle.
  auto lock = dir_lock::DirLock::take(created_folder(repo_root));
  Sidecar record = read(repo_root).value_or(Sidecar{});
  auto& list = record.design_systems;
  // The search reads `entry`, so the entry is moved into the list only afterwards.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const SidecarEntry& e) { return matches(e, *entry.workspace_id, entry.slug); });
  if (it != list.end())
    *it = std::move(entry);
  else
    list.push_back(std::move(entry));
  write(repo_root, record);
  return record;
}

bool strip_entry(const fs::path& repo_root, std::string_view workspace_id, std::string_view slug) {
  const fs::path path = sidecar_path(repo_root);
  // Declared outside the try block so that the lock outlives it and still covers the write below.
  std::optional<dir_lock::DirLock> lock;
  std::optional<Sidecar> record;
  try {
    // Uses the folder as it stands rather than created_folder, so that stripping does not create
    // one.
    lock = dir_lock::DirLock::take(path.parent_path());
    record = read(repo_root);
  } catch (...) {
    with_context("reading sidecar at {}", path.string());
  }
  if (!record)
    return false;
  // Erasing nothing returns before the write, which leaves the file's bytes and times alone.
  if (std::erase_if(record->design_systems, [&](const SidecarEntry& e) { return matches(e, workspace_id, slug); }) == 0)
    return false;
  try {
    write(repo_root, *record);
  } catch (...) {
    with_context("writing sidecar at {}", path.string());
  }
  return true;
}

bool manifest_path_stays_inside(std::string_view manifest_path) { return fs_util::is_relative_inside(manifest_path); }

std::string normalise_tailwind_mode(std::string_view mode) {
  // The accepted names are ASCII, so lower-casing A to Z decides the same.
  std::string normalised = text::ascii_lower(text::trim(mode));
  // " V4 " is accepted as "v4"; a refused mode is quoted in its trimmed, lower-case form.
  if (std::find(kTailwindModes.begin(), kTailwindModes.end(), normalised) != kTailwindModes.end())
    return normalised;
  throw Error(fmt::format("tailwind mode `{}` is not supported — pick one of {}", normalised,
                          fmt::join(kTailwindModes, " | ")));
}

}  // namespace vellumtide::live_source::sidecar
