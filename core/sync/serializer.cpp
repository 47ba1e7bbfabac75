#include "core/sync/serializer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/myers_diff.hpp"
#include "core/sync/jsx_sanitize.hpp"
#include "core/sync/number_format.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/encoding.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::get("vellumtide_sync_core::serializer"); }
}  // namespace

// --- Document values as JSON -------------------------------------------------

namespace {

OrderedJson any_to_json_at(const ycrdt::Any& value);

OrderedJson any_map_to_json(const ycrdt::AnyMap& map) {
  std::vector<const std::pair<std::string, ycrdt::Any>*> sorted;
  sorted.reserve(map.entries.size());
  for (const auto& entry : map.entries)
    sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  OrderedJson out = OrderedJson::object();
  for (const auto* entry : sorted)
    out[entry->first] = any_to_json_at(entry->second);
  return out;
}

// The update decoder bounds how deep plain values nest, so plain recursion
// is safe here.
OrderedJson any_to_json_at(const ycrdt::Any& value) {
  return std::visit(
      [](const auto& v) -> OrderedJson {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ycrdt::Undefined> || std::is_same_v<T, ycrdt::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, ycrdt::BigInt>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, ycrdt::Bytes>) {
          return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        } else if constexpr (std::is_same_v<T, ycrdt::AnyArray>) {
          OrderedJson out = OrderedJson::array();
          for (const auto& item : v)
            out.push_back(any_to_json_at(item));
          return out;
        } else {
          return any_map_to_json(v);
        }
      },
      value.value);
}

OrderedJson out_to_json_at(const ycrdt::Value& value, const ycrdt::Txn& txn, int depth);

OrderedJson map_to_json_at(const ycrdt::MapRef& map, const ycrdt::Txn& txn, int depth) {
  // Entries come in key order already; sorting again keeps the promise
  // independent of the map's storage.
  auto entries = map.entries(txn);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, item] : entries)
    out[key] = out_to_json_at(item, txn, depth + 1);
  return out;
}

OrderedJson out_to_json_at(const ycrdt::Value& value, const ycrdt::Txn& txn, int depth) {
  if (depth > kMaxJsonDepth)
    return nullptr;
  if (value.is<ycrdt::Any>())
    return any_to_json_at(value.as<ycrdt::Any>());
  if (value.is<ycrdt::TextRef>())
    return value.as<ycrdt::TextRef>().get_string(txn);
  if (value.is<ycrdt::ArrayRef>()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : value.as<ycrdt::ArrayRef>().values(txn))
      out.push_back(out_to_json_at(item, txn, depth + 1));
    return out;
  }
  if (value.is<ycrdt::MapRef>())
    return map_to_json_at(value.as<ycrdt::MapRef>(), txn, depth);
  return nullptr;
}

}  // namespace

std::optional<double> map_opt_number(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key) {
  return yjs_schema::map_number(map, txn, key);
}

OrderedJson any_to_json(const ycrdt::Any& value) { return any_to_json_at(value); }

OrderedJson out_to_json(const ycrdt::Value& value, const ycrdt::Txn& txn) { return out_to_json_at(value, txn, 0); }

OrderedJson map_to_json(const ycrdt::MapRef& map, const ycrdt::Txn& txn) { return map_to_json_at(map, txn, 0); }

// --- The printer ---------------------------------------------------------------

namespace {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text)
    json::append_escaped(out, c);
  out += '"';
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_value(std::string& out, const OrderedJson& value, int level) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
    case OrderedJson::value_t::discarded: out += "null"; return;
    case OrderedJson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case OrderedJson::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return;
    case OrderedJson::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return;
    case OrderedJson::value_t::number_float: {
      double d = value.get<double>();
      out += std::isfinite(d) ? number_format::json_double(d) : "null";
      return;
    }
    case OrderedJson::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case OrderedJson::value_t::binary: out += "null"; return;
    case OrderedJson::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : value) {
        if (!first)
          out += ",\n";
        first = false;
        append_indent(out, level + 1);
        append_value(out, item, level + 1);
      }
      out += '\n';
      append_indent(out, level);
      out += ']';
      return;
    }
    case OrderedJson::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first)
          out += ",\n";
        first = false;
        append_indent(out, level + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, item, level + 1);
      }
      out += '\n';
      append_indent(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string print_json(const OrderedJson& value) {
  std::string out;
  append_value(out, value, 0);
  out += '\n';
  return out;
}


// --- Folder file helpers ---------------------------------------------------------

namespace {

// Stamped copies that collide (twice within one second) get "-2", "-3", ...;
// past this many something else is wrong.
constexpr int kMaxNameSuffix = 1000;

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("creating {}", dir.string()), ec);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw fs_util::os_error(fmt::format("writing {}", path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// rename() that fails with EEXIST instead of replacing the destination.
// Returns 0 or an errno value.
int rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // The file system cannot refuse atomically; check, then rename.
#endif
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found)
    return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string with_suffix(std::string_view stamped, int n) {
  return n == 1 ? std::string(stamped) : fmt::format("{}-{}", stamped, n);
}

// Renames `from` to the first free `<dir>/<name(n)>`; when the rename itself
// fails (another file system), `fallback` copies to that free name instead.
template <class Name, class Fallback>
fs::path place_without_clobber(const fs::path& from, const fs::path& dir, Name&& name, Fallback&& fallback) {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    fs::path to = dir / name(n);
    int err = rename_no_replace(from, to);
    if (err == 0)
      return to;
    if (err == EEXIST || err == ENOTEMPTY)
      continue;
    fallback(to);
    return to;
  }
  throw Error(fmt::format("no free name for {} in {}", from.string(), dir.string()));
}

std::string trashed_name(std::string_view name, std::string_view stamp, int n) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return with_suffix(fmt::format("{}-{}", name, stamp), n);
  return fmt::format("{}.{}", with_suffix(fmt::format("{}-{}", name.substr(0, dot), stamp), n), name.substr(dot + 1));
}

bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() != fs::file_type::not_found && !ec;
}

void remove_tree(const fs::path& path, std::string_view context) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("removing {} after {} copy", path.string(), context), ec);
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path())
    create_dirs(path.parent_path());
  fs::path temp = path;
  temp += ".tmp";
  // One writer per target at a time: they would share the temporary file.
  atomic_file::TargetLock lock(path);
  {
    fs_util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
      throw fs_util::os_error(fmt::format("writing {}", temp.string()));
    write_all(fd.get(), bytes, temp);
    if (::close(fd.release()) != 0)
      throw fs_util::os_error(fmt::format("writing {}", temp.string()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0)
    throw fs_util::os_error(fmt::format("renaming {} → {}", temp.string(), path.string()));
}

std::string slugify(std::string_view text) {
  std::string out;
  bool after_separator = true;
  // Bytes of a multi-byte character are all "other", so walking bytes gives
  // the same hyphen runs as walking characters.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      after_separator = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      after_separator = false;
    } else if (!after_separator) {
      out += '-';
      after_separator = true;
    }
  }
  while (!out.empty() && out.back() == '-')
    out.pop_back();
  return out.empty() ? std::string("state") : out;
}

std::string state_slug_dedup(std::string_view id, std::string_view name, SlugSet& used) {
  std::string base = slugify(name.empty() ? id : name);
  std::string slug = base;
  if (used.used_.contains(slug)) {
    std::uint32_t& next = used.next_suffix_.try_emplace(base, 2).first->second;
    for (;; ++next) {
      slug = fmt::format("{}-{}", base, next);
      if (!used.used_.contains(slug))
        break;
    }
    ++next;
  }
  used.used_.insert(slug);
  return slug;
}

std::string title_case_from_slug(std::string_view slug) {
  std::string out;
  std::size_t start = 0;
  while (start <= slug.size()) {
    std::size_t end = slug.find_first_of("-_", start);
    if (end == std::string_view::npos)
      end = slug.size();
    if (end > start) {
      if (!out.empty())
        out += ' ';
      char first = slug[start];
      out += (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
      out.append(slug.substr(start + 1, end - start - 1));
    }
    start = end + 1;
  }
  return out.empty() ? std::string("Untitled state") : out;
}

std::string utc_stamp(const Clock& clock) {
  using namespace std::chrono;
  auto seconds_since_epoch = std::max<std::int64_t>(0, duration_cast<seconds>(clock.now().time_since_epoch()).count());
  sys_seconds t{seconds{seconds_since_epoch}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

void trash_file(const fs::path& root, std::string_view folder, std::string_view name, const Clock& clock) {
  fs::path source = root / folder / name;
  if (!exists_following(source))
    return;
  fs::path trash_dir = root / "_trash" / folder;
  create_dirs(trash_dir);
  const std::string stamp = utc_stamp(clock);
  place_without_clobber(
      source, trash_dir, [&](int n) { return trashed_name(name, stamp, n); },
      [&](const fs::path& to) {
        std::error_code ec;
        fs::copy_file(source, to, fs::copy_options::none, ec);
        if (ec)
          throw fs_util::os_error(fmt::format("copying {} → {}", source.string(), to.string()), ec);
        fs::remove(source, ec);
        if (ec)
          throw fs_util::os_error(fmt::format("removing {} after trash copy", source.string()), ec);
      });
}

bool archive_before_overwrite(const fs::path& project_folder, std::string_view name, std::string_view new_content,
                              const Clock& clock) {
  std::string existing;
  try {
    existing = fs_util::read_file(project_folder / "states" / name, kMaxJsonFileBytes);
  } catch (const std::exception&) {
    return false;
  }
  if (existing.empty() || existing == new_content)
    return false;
  try {
    trash_file(project_folder, "states", name, clock);
  } catch (const std::exception& e) {
    log()->warn("[serializer] archive-before-overwrite failed for {}/{}: {}", "states", name, format_chain(e));
    return false;
  }
  log()->warn("[serializer] archived differing local {}/{} to _trash before overwrite (#189)", "states", name);
  return true;
}

std::optional<fs::path> archive_folder(const fs::path& root, std::string_view relative, const Clock& clock) {
  fs::path source = fs_util::join_inside(root, relative);
  if (!exists_following(source))
    return std::nullopt;
  fs::path rel = fs_util::without_dot_components(fs::path(relative));
  std::string folder_name = rel.filename().string();
  fs::path dest_dir = root / "_archived" / rel.parent_path();
  create_dirs(dest_dir);
  const std::string stamp = utc_stamp(clock);
  return place_without_clobber(
      source, dest_dir, [&](int n) { return with_suffix(fmt::format("{}-{}", folder_name, stamp), n); },
      [&](const fs::path& to) {
        try {
          copy_dir_recursive(source, to);
        } catch (...) {
          with_context("copying {} → {}", source.string(), to.string());
        }
        remove_tree(source, "archive");
      });
}

void move_project_folder(const fs::path& from, const fs::path& to) {
  if (!exists_following(from))
    throw Error(fmt::format("source {} does not exist", from.string()));
  if (exists_following(to))
    throw Error(fmt::format("destination {} already exists", to.string()));
  if (to.has_parent_path())
    create_dirs(to.parent_path());
  if (::rename(from.c_str(), to.c_str()) == 0)
    return;
  try {
    copy_dir_recursive(from, to);
  } catch (...) {
    with_context("copying {} → {}", from.string(), to.string());
  }
  remove_tree(from, "move");
}

namespace {

void copy_tree(const fs::path& from, const fs::path& to) {
  create_dirs(to);
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("reading {}", from.string()), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      throw fs_util::os_error(fmt::format("reading {}", from.string()), ec);
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    auto type = it->symlink_status(ec).type();
    if (ec)
      throw fs_util::os_error(fmt::format("reading {}", source.string()), ec);
    if (type == fs::file_type::directory) {
      copy_tree(source, target);
      continue;
    }
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
      throw fs_util::os_error(fmt::format("copying {} → {}", source.string(), target.string()), ec);
  }
  if (ec)
    throw fs_util::os_error(fmt::format("reading {}", from.string()), ec);
}

}  // namespace

void copy_dir_recursive(const fs::path& from, const fs::path& to) {
  // A copy into its own tree would list what it just wrote, without end.
  std::error_code ec;
  fs::path real_from = fs::weakly_canonical(from, ec);
  fs::path real_to = ec ? fs::path() : fs::weakly_canonical(to, ec);
  if (!ec) {
    auto [f, t] = std::mismatch(real_from.begin(), real_from.end(), real_to.begin(), real_to.end());
    if (f == real_from.end())
      throw Error(fmt::format("copying {} → {}: the destination lies inside the source", from.string(), to.string()));
  }
  copy_tree(from, to);
}

std::optional<nlohmann::json> read_json_value(const fs::path& path) {
  try {
    return json::parse_strict(fs_util::read_file_capped(path, kMaxJsonFileBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void seed_project_json(const fs::path& project_folder, std::string_view id, std::string_view slug,
                       std::string_view name, std::string_view goal, std::string_view description,
                       std::string_view design_system_id, std::string_view framework) {
  OrderedJson project = {
      {"description", description}, {"designSystemId", design_system_id},
      {"framework", framework},     {"goal", goal},
      {"id", id},                   {"name", name},
      {"slug", slug},               {"version", 1.0},
  };
  atomic_write(project_folder / "project.json", print_json(project));
}

void seed_component_json(const fs::path& component_folder, std::string_view design_system_id,
                         const std::optional<std::string>& design_system_slug, std::string_view component_name,
                         std::string_view component_source_path) {
  OrderedJson component = {
      {"componentName", component_name},
      {"componentSourcePath", component_source_path},
      {"designSystemId", design_system_id},
      {"designSystemSlug", design_system_slug ? OrderedJson(*design_system_slug) : OrderedJson(nullptr)},
      {"pending", true},
  };
  atomic_write(component_folder / "_component.json", print_json(component));
}

// --- The project folder ------------------------------------------------------------

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size())
      return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

OrderedJson number_or_zero(std::optional<double> d) { return d ? OrderedJson(*d) : OrderedJson(0.0); }

OrderedJson project_json(const ycrdt::MapRef& meta, const ycrdt::Txn& txn) {
  using yjs_schema::map_string;
  return OrderedJson{
      {"description", yjs_schema::map_string_opt(meta, txn, "description").value_or("")},
      {"designSystemId", map_string(meta, txn, "designSystemId")},
      {"framework", yjs_schema::meta_framework(meta, txn)},
      {"goal", map_string(meta, txn, "goal")},
      {"id", map_string(meta, txn, "id")},
      {"name", map_string(meta, txn, "name")},
      {"slug", map_string(meta, txn, "slug")},
      {"version", yjs_schema::meta_version(meta, txn)},
  };
}

// Runs `convert` over the map elements of an array, in order.
template <class Convert>
OrderedJson array_json(const ycrdt::ArrayRef& array, const ycrdt::Txn& txn, Convert&& convert) {
  OrderedJson out = OrderedJson::array();
  for (const auto& value : array.values(txn))
    if (value.is<ycrdt::MapRef>())
      out.push_back(convert(value.as<ycrdt::MapRef>()));
  return out;
}

OrderedJson transition_json(const ycrdt::MapRef& t, const ycrdt::Txn& txn) {
  using yjs_schema::map_string;
  OrderedJson out = OrderedJson::object();
  if (auto pid = yjs_schema::map_string_opt(t, txn, "fromElementPid"))
    out["fromElementPid"] = *pid;
  out["fromStateId"] = map_string(t, txn, "fromStateId");
  out["id"] = map_string(t, txn, "id");
  out["label"] = map_string(t, txn, "label");
  out["toStateId"] = map_string(t, txn, "toStateId");
  return out;
}

OrderedJson sticky_note_json(const ycrdt::MapRef& n, const ycrdt::Txn& txn) {
  using yjs_schema::map_number;
  using yjs_schema::map_string;
  return OrderedJson{
      {"color", map_string(n, txn, "color")},
      {"height", number_or_zero(map_number(n, txn, "height"))},
      {"id", map_string(n, txn, "id")},
      {"text", map_string(n, txn, "text")},
      {"width", number_or_zero(map_number(n, txn, "width"))},
      {"x", number_or_zero(map_number(n, txn, "x"))},
      {"y", number_or_zero(map_number(n, txn, "y"))},
  };
}

// Names of the state sources in states/ before the pass.
std::vector<std::string> existing_sources(const fs::path& states_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(states_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && is_state_source_file(name))
      names.push_back(std::move(name));
  }
  return names;
}

bool is_nonempty_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

struct StatePass {
  std::vector<StateOrderEntry> entries;
  int archived = 0;
};

void write_states(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn, const fs::path& folder,
                  std::string_view ext, const Clock& clock, std::set<fs::path>& written, StatePass& pass) {
  SlugSet used;
  for (const auto& value : states.values(txn)) {
    if (!value.is<ycrdt::MapRef>())
      continue;
    const auto& state = value.as<ycrdt::MapRef>();
    StateOrderEntry entry{
        .id = yjs_schema::map_string(state, txn, "id"),
        .name = yjs_schema::map_string(state, txn, "name"),
        .slug = {},
        .width = yjs_schema::map_width(state, txn),
        .height = map_opt_number(state, txn, "height"),
    };
    entry.slug = state_slug_dedup(entry.id, entry.name, used);
    const std::string file_name = fmt::format("{}.{}", entry.slug, ext);
    const fs::path path = folder / "states" / file_name;
    const std::string code = yjs_schema::state_code_string(state, txn);
    if (code.empty() && is_nonempty_file(path)) {
      // An empty text is what a document shows before its content arrives;
      // wiping the user's file for it would lose work.
      log()->warn(
          "[serializer] yjs has empty body for state '{}' but disk file is non-empty — preserving disk content "
          "(not overwriting with empty)",
          entry.slug);
    } else {
      if (archive_before_overwrite(folder, file_name, code, clock))
        ++pass.archived;
      atomic_write(path, code);
    }
    written.insert(path);
    pass.entries.push_back(std::move(entry));
  }
}

}  // namespace

OrderedJson to_json(const StateOrderEntry& entry) {
  OrderedJson out{{"id", entry.id}, {"name", entry.name}, {"slug", entry.slug}};
  if (entry.width)
    out["width"] = *entry.width;
  if (entry.height)
    out["height"] = *entry.height;
  return out;
}

std::set<fs::path> write_ydoc_to_folder(ycrdt::Doc& doc, const fs::path& folder, const Clock& clock) {
  const yjs_schema::Roots roots = yjs_schema::get_roots(doc);
  auto txn = doc.read();
  std::set<fs::path> written;
  auto write_file = [&](const fs::path& path, const OrderedJson& value) {
    atomic_write(path, print_json(value));
    written.insert(path);
  };

  const std::string framework = yjs_schema::meta_framework(roots.meta, txn);
  const std::string_view ext = yjs_schema::framework_is_vue(framework) ? "vue" : "jsx";
  write_file(folder / "project.json", project_json(roots.meta, txn));
  write_file(folder / "transitions.json",
             array_json(roots.transitions, txn, [&](const auto& m) { return transition_json(m, txn); }));
  write_file(folder / "stickyNotes.json",
             array_json(roots.sticky_notes, txn, [&](const auto& m) { return sticky_note_json(m, txn); }));
  write_file(folder / "snapshots.json", array_json(roots.snapshots, txn, [&](const auto& m) {
               return map_to_json(m, txn);
             }));
  write_file(folder / "comments.json", array_json(roots.comments, txn, [&](const auto& m) {
               return map_to_json(m, txn);
             }));

  const fs::path states_dir = folder / "states";
  create_dirs(states_dir);
  const std::vector<std::string> before = existing_sources(states_dir);
  StatePass pass;
  write_states(roots.states, txn, folder, ext, clock, written, pass);

  OrderedJson order = OrderedJson::array();
  for (const auto& entry : pass.entries)
    order.push_back(to_json(entry));
  write_file(states_dir / "_order.json", order);

  for (const auto& name : before) {
    if (written.contains(states_dir / name))
      continue;
    try {
      trash_file(folder, "states", name, clock);
    } catch (const std::exception& e) {
      log()->warn("[serializer] failed to trash stale state file {}: {}", name, format_chain(e));
    }
  }
  try {
    write_sync_state_manifest(folder, pass.entries, clock);
  } catch (const std::exception& e) {
    log()->warn("[serializer] failed to write sync-state manifest: {}", format_chain(e));
  }
  if (pass.archived > 0)
    log()->info("[serializer] archived {} differing local file(s) to _trash before overwrite (#189)", pass.archived);
  return written;
}

ycrdt::PrelimMap state_prelim(std::string_view id, std::string_view name, const std::optional<OrderedJson>& width,
                              std::optional<double> height, std::string_view code) {
  ycrdt::PrelimMap map;
  map.entries.emplace_back("id", std::string(id));
  map.entries.emplace_back("name", std::string(name));
  if (width && width->is_number())
    map.entries.emplace_back("width", width->get<double>());
  else if (width && width->is_string())
    map.entries.emplace_back("width", width->get<std::string>());
  if (height)
    map.entries.emplace_back("height", *height);
  map.entries.emplace_back("code", ycrdt::PrelimText{std::string(code)});
  return map;
}

std::set<std::string> doc_source_slugs(ycrdt::Doc& doc) {
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  auto txn = doc.read();
  SlugSet used;
  std::set<std::string> slugs;
  for (const auto& value : states.values(txn)) {
    if (!value.is<ycrdt::MapRef>())
      continue;
    const auto& state = value.as<ycrdt::MapRef>();
    slugs.insert(state_slug_dedup(yjs_schema::map_string(state, txn, "id"), yjs_schema::map_string(state, txn, "name"),
                                  used));
  }
  return slugs;
}

std::string state_file_ext_from_doc(ycrdt::Doc& doc) {
  ycrdt::MapRef meta = yjs_schema::get_meta(doc);
  auto txn = doc.read();
  return yjs_schema::framework_is_vue(yjs_schema::meta_framework(meta, txn)) ? "vue" : "jsx";
}

bool is_state_source_file(std::string_view name) { return name.ends_with(".jsx") || name.ends_with(".vue"); }

namespace {

StateOrderEntry read_order_entry(const json::Json& value) {
  const json::Json& object = json::expect_object(value, "state order entry");
  StateOrderEntry entry{
      .id = json::required<std::string>(object, "id"),
      .name = json::required<std::string>(object, "name"),
      .slug = json::required<std::string>(object, "slug"),
      .width = std::nullopt,
      .height = json::optional<double>(object, "height"),
  };
  if (auto width = object.find("width"); width != object.end() && !width->is_null())
    entry.width = OrderedJson::parse(width->dump());
  return entry;
}

SyncStateManifest read_manifest(const json::Json& value) {
  const json::Json& object = json::expect_object(value, "sync-state manifest");
  SyncStateManifest manifest;
  manifest.state_slugs = json::defaulted(object, "stateSlugs", json::array_of(json::as<std::string>), {});
  if (auto ms = object.find("lastWriteMs"); ms != object.end()) {
    // An integer only: 1.5 and 5.0 are both other writers' mistakes.
    if (!ms->is_number_unsigned() && !(ms->is_number_integer() && ms->get<std::int64_t>() >= 0))
      throw Error(fmt::format("field `lastWriteMs`: invalid type: {}, expected a non-negative integer",
                              json::describe(*ms)));
    manifest.last_write_ms = ms->get<std::uint64_t>();
  }
  return manifest;
}

}  // namespace

std::optional<std::vector<StateOrderEntry>> read_state_order(const fs::path& path) {
  try {
    return json::read_array(json::parse_strict(fs_util::read_file_capped(path, kMaxJsonFileBytes)), read_order_entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SyncStateManifest> read_sync_state_manifest(const fs::path& project_folder) {
  try {
    return read_manifest(
        json::parse_strict(fs_util::read_file_capped(project_folder / ".sync-state.json", kMaxJsonFileBytes)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_sync_state_manifest(const fs::path& project_folder, const std::vector<StateOrderEntry>& entries,
                               const Clock& clock) {
  OrderedJson slugs = OrderedJson::array();
  for (const auto& entry : entries)
    slugs.push_back(entry.slug);
  const std::uint64_t now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms()));
  atomic_write(project_folder / ".sync-state.json", print_json(OrderedJson{{"stateSlugs", slugs}, {"lastWriteMs", now_ms}}));
}

// --- Disk to document ---------------------------------------------------------------

namespace {

ycrdt::Origin local_origin() { return std::string(yjs_schema::kOriginLocal); }

bool has_metadata(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  try {
    std::string text = fs_util::read_file_capped(path, kMaxStateSourceBytes);
    if (!is_valid_utf8(text))
      return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Extensions {
  std::string ext;
  std::string other;
};

Extensions extensions_of(ycrdt::Doc& doc) {
  std::string ext = state_file_ext_from_doc(doc);
  std::string other = ext == "jsx" ? "vue" : "jsx";
  return {std::move(ext), std::move(other)};
}

// states/<slug>.<ext>, or .<other> when the first has no metadata. Slugs may
// come from files agents write: a name that is not one plain file name, or
// that resolves out of states/ through a link, gives absent.
std::optional<fs::path> state_source_path(const fs::path& folder, std::string_view slug, const Extensions& exts) {
  const fs::path states_dir = folder / "states";
  for (const std::string* ext : {&exts.ext, &exts.other}) {
    const std::string name = fmt::format("{}.{}", slug, *ext);
    if (!fs_util::is_single_component(name))
      return std::nullopt;
    fs::path path;
    try {
      path = fs_util::join_inside(states_dir, name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (ext == &exts.other || has_metadata(path))
      return path;
  }
  return std::nullopt;
}

std::optional<std::string> read_state_source(const fs::path& folder, std::string_view slug, const Extensions& exts) {
  auto path = state_source_path(folder, slug, exts);
  return path ? read_utf8_file(*path) : std::nullopt;
}

// The plain entries a rebuilt array element holds, in insertion order.
using Fields = std::vector<std::pair<std::string, ycrdt::Any>>;

// Whether the array already holds exactly these elements: maps whose entries
// are these plain values and nothing else.
bool array_holds(const ycrdt::ArrayRef& array, const ycrdt::Txn& txn, const std::vector<Fields>& items) {
  const auto values = array.values(txn);
  if (values.size() != items.size())
    return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!values[i].is<ycrdt::MapRef>())
      return false;
    const auto entries = values[i].as<ycrdt::MapRef>().entries(txn);
    if (entries.size() != items[i].size())
      return false;
    for (const auto& [key, want] : items[i]) {
      const auto& name = key;  // clang 14 cannot capture a structured binding
      auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
      if (it == entries.end() || !it->second.is<ycrdt::Any>() || !(it->second.as<ycrdt::Any>() == want))
        return false;
    }
  }
  return true;
}

void rebuild_array(ycrdt::Doc& doc, const ycrdt::ArrayRef& array, const std::vector<Fields>& items) {
  {
    auto txn = doc.read();
    if (array_holds(array, txn, items))
      return;
  }
  auto txn = doc.write(local_origin());
  array.remove_range(txn, 0, array.len(txn));
  std::vector<ycrdt::Prelim> maps;
  maps.reserve(items.size());
  for (const auto& fields : items) {
    ycrdt::PrelimMap map;
    for (const auto& [key, value] : fields)
      map.entries.emplace_back(key, value);
    maps.emplace_back(std::move(map));
  }
  if (!maps.empty())
    array.push_back(txn, std::move(maps));
}

enum class FieldKind { String, Number };

// The objects of a JSON array file, each cut down to `keys` of their kind.
std::optional<std::vector<Fields>> read_array_items(const fs::path& path,
                                                     std::initializer_list<std::pair<const char*, FieldKind>> keys) {
  auto value = read_json_value(path);
  if (!value || !value->is_array())
    return std::nullopt;  // never empty the shared array for a broken file
  std::vector<Fields> items;
  for (const auto& item : *value) {
    if (!item.is_object())
      continue;
    Fields fields;
    for (const auto& [key, kind] : keys) {
      auto it = item.find(key);
      if (it == item.end())
        continue;
      if (kind == FieldKind::String && it->is_string())
        fields.emplace_back(key, ycrdt::Any(it->get<std::string>()));
      else if (kind == FieldKind::Number && it->is_number())
        fields.emplace_back(key, ycrdt::Any(it->get<double>()));
    }
    items.push_back(std::move(fields));
  }
  return items;
}

// What one state's code apply will do, worked out under any transaction.
struct CodePlan {
  std::optional<ycrdt::MapRef> target;
  std::string new_code;
};

CodePlan plan_code(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn, std::string_view slug,
                   const StateOrderEntry* entry, std::string_view source) {
  const auto values = states.values(txn);
  std::optional<std::size_t> target;
  if (entry != nullptr) {
    for (std::size_t i = 0; i < values.size() && !target; ++i)
      if (values[i].is<ycrdt::MapRef>() && yjs_schema::map_string(values[i].as<ycrdt::MapRef>(), txn, "id") == entry->id)
        target = i;
  } else {
    // No order entry (_order.json lags the file, or was never written): the
    // state whose file this is by the writer's slug rule, so a save does not
    // spawn a duplicate state.
    SlugSet used;
    for (std::size_t i = 0; i < values.size() && !target; ++i) {
      if (!values[i].is<ycrdt::MapRef>())
        continue;
      const auto& state = values[i].as<ycrdt::MapRef>();
      if (state_slug_dedup(yjs_schema::map_string(state, txn, "id"), yjs_schema::map_string(state, txn, "name"),
                           used) == slug)
        target = i;
    }
  }
  jsx_sanitize::PidSet others;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (i != target && values[i].is<ycrdt::MapRef>())
      jsx_sanitize::collect_pids(yjs_schema::state_code_string(values[i].as<ycrdt::MapRef>(), txn), others);
  CodePlan plan;
  if (target)
    plan.target = values[*target].as<ycrdt::MapRef>();
  plan.new_code = jsx_sanitize::sanitize_state_jsx(source, others);
  return plan;
}

// Whether the states array already is what _order.json rebuilds: the same
// ids in the same order, the same names, widths and heights, code texts,
// nothing else.
bool states_follow_order(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn,
                         const std::vector<StateOrderEntry>& entries) {
  const auto values = states.values(txn);
  if (values.size() != entries.size())
    return false;
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StateOrderEntry& entry = entries[i];
    if (!values[i].is<ycrdt::MapRef>() || !ids.insert(entry.id).second)
      return false;
    const auto& state = values[i].as<ycrdt::MapRef>();
    auto plain_is = [&](std::string_view key, const std::optional<ycrdt::Any>& want) {
      auto value = state.get(txn, key);
      if (!want)
        return !value.has_value();
      return value && value->is<ycrdt::Any>() && value->as<ycrdt::Any>() == *want;
    };
    std::optional<ycrdt::Any> width;
    if (entry.width && entry.width->is_number())
      width = ycrdt::Any(entry.width->get<double>());
    else if (entry.width && entry.width->is_string())
      width = ycrdt::Any(entry.width->get<std::string>());
    std::optional<ycrdt::Any> height;
    if (entry.height)
      height = ycrdt::Any(*entry.height);
    const std::uint64_t keys = 3 + (width ? 1 : 0) + (height ? 1 : 0);
    if (state.len(txn) != keys || !plain_is("id", ycrdt::Any(entry.id)) || !plain_is("name", ycrdt::Any(entry.name)) ||
        !plain_is("width", width) || !plain_is("height", height) || !yjs_schema::state_code_text(state, txn))
      return false;
  }
  return true;
}

}  // namespace

void apply_text_diff(ycrdt::WriteTxn& txn, const ycrdt::TextRef& text, std::string_view old_content,
                     std::string_view new_content) {
  const std::u16string old_units = ycrdt::utf8_to_utf16(old_content);
  const std::u16string new_units = ycrdt::utf8_to_utf16(new_content);
  myers_diff::DiffSink sink;
  myers_diff::diff(old_units, new_units, sink, myers_diff::Options{.max_steps = kMaxDiffSteps});
  std::uint32_t position = 0;
  for (const auto& op : sink.ops) {
    switch (op.kind) {
      case myers_diff::DiffOp::Kind::Equal:
        position += op.length;
        break;
      case myers_diff::DiffOp::Kind::Delete:
        text.remove_range(txn, position, op.length);
        break;
      case myers_diff::DiffOp::Kind::Insert:
        text.insert(txn, position,
                    ycrdt::utf16_to_utf8(std::u16string_view(new_units).substr(op.new_start, op.length)));
        position += op.length;
        break;
    }
  }
  if (text.get_string(txn) == new_content)
    return;
  log()->warn("apply_text_diff: post-diff Y.Text mismatch (expected {} u16, got {} u16, ops={}); falling back to "
              "full-replace",
              new_units.size(), text.len(txn), sink.ops.size());
  text.remove_range(txn, 0, text.len(txn));
  if (!new_content.empty())
    text.insert(txn, 0, new_content);
}

void apply_meta_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  auto file = read_json_value(folder / "project.json");
  if (!file || !file->is_object())
    return;
  ycrdt::MapRef meta = yjs_schema::get_meta(doc);
  auto changes = [&](const ycrdt::Txn& txn) {
    std::vector<std::pair<std::string, ycrdt::Prelim>> out;
    for (const char* key : {"name", "goal", "description", "designSystemId"}) {
      auto it = file->find(key);
      if (it != file->end() && it->is_string() && it->get_ref<const std::string&>() != yjs_schema::map_string(meta, txn, key))
        out.emplace_back(key, it->get<std::string>());
    }
    if (auto it = file->find("version"); it != file->end() && it->is_number()) {
      const double version = it->get<double>();
      if (std::fabs(version - yjs_schema::meta_version(meta, txn)) > std::numeric_limits<double>::epsilon())
        out.emplace_back("version", version);
    }
    return out;
  };
  {
    auto txn = doc.read();
    if (changes(txn).empty())
      return;
  }
  auto txn = doc.write(local_origin());
  for (auto& [key, value] : changes(txn))
    meta.insert(txn, key, std::move(value));
}

void apply_state_code_from_disk(ycrdt::Doc& doc, const fs::path& folder, std::string_view slug) {
  const std::vector<StateOrderEntry> order = read_state_order(folder / "states" / "_order.json").value_or(std::vector<StateOrderEntry>{});
  const Extensions exts = extensions_of(doc);
  const auto source = read_state_source(folder, slug, exts);
  if (!source)
    return;
  const StateOrderEntry* entry = nullptr;
  for (const auto& e : order) {
    if (e.slug == slug) {
      entry = &e;
      break;
    }
  }
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  {
    auto txn = doc.read();
    CodePlan plan = plan_code(states, txn, slug, entry, *source);
    if (plan.target) {
      auto text = yjs_schema::state_code_text(*plan.target, txn);
      if (!text || text->get_string(txn) == plan.new_code)
        return;
    }
  }
  auto txn = doc.write(local_origin());
  CodePlan plan = plan_code(states, txn, slug, entry, *source);
  if (plan.target) {
    if (auto text = yjs_schema::state_code_text(*plan.target, txn)) {
      const std::string old_code = text->get_string(txn);
      if (old_code != plan.new_code)
        apply_text_diff(txn, *text, old_code, plan.new_code);
    }
    return;
  }
  if (entry != nullptr)
    states.push_back(txn, state_prelim(entry->id, entry->name, entry->width, entry->height, plan.new_code));
  else
    states.push_back(txn, state_prelim(crypto::uuid_v4(), title_case_from_slug(slug), std::nullopt, std::nullopt,
                                       plan.new_code));
}

void apply_transitions_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  using enum FieldKind;
  auto items = read_array_items(folder / "transitions.json", {{"id", String},
                                                               {"fromStateId", String},
                                                               {"toStateId", String},
                                                               {"label", String},
                                                               {"fromElementPid", String}});
  if (items)
    rebuild_array(doc, yjs_schema::transitions_array(doc), *items);
}

void apply_sticky_notes_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  using enum FieldKind;
  auto items = read_array_items(folder / "stickyNotes.json", {{"id", String},
                                                               {"x", Number},
                                                               {"y", Number},
                                                               {"width", Number},
                                                               {"height", Number},
                                                               {"text", String},
                                                               {"color", String}});
  if (items)
    rebuild_array(doc, yjs_schema::sticky_notes_array(doc), *items);
}

void apply_states_order_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  const auto entries = read_state_order(folder / "states" / "_order.json");
  if (!entries)
    return;  // a broken file must not empty the document's states
  const Extensions exts = extensions_of(doc);
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  // Code of the ids the document lacks comes from their files; read them
  // before taking the write lock.
  std::unordered_map<std::string, std::string> file_code;
  {
    auto txn = doc.read();
    if (states_follow_order(states, txn, *entries))
      return;
    std::unordered_set<std::string> known;
    for (const auto& value : states.values(txn))
      if (value.is<ycrdt::MapRef>())
        known.insert(yjs_schema::map_string(value.as<ycrdt::MapRef>(), txn, "id"));
    for (const auto& entry : *entries)
      if (!known.contains(entry.id) && !file_code.contains(entry.id))
        file_code.emplace(entry.id, read_state_source(folder, entry.slug, exts).value_or(""));
  }
  auto txn = doc.write(local_origin());
  std::unordered_map<std::string, std::string> code_by_id;
  for (const auto& value : states.values(txn)) {
    if (!value.is<ycrdt::MapRef>())
      continue;
    const auto& state = value.as<ycrdt::MapRef>();
    code_by_id[yjs_schema::map_string(state, txn, "id")] = yjs_schema::state_code_string(state, txn);
  }
  states.remove_range(txn, 0, states.len(txn));
  std::vector<ycrdt::Prelim> rebuilt;
  rebuilt.reserve(entries->size());
  for (const auto& entry : *entries) {
    std::string code;
    if (auto it = code_by_id.find(entry.id); it != code_by_id.end())
      code = it->second;
    else if (auto pre = file_code.find(entry.id); pre != file_code.end())
      code = pre->second;
    else  // the state left the document between the two transactions
      code = read_state_source(folder, entry.slug, exts).value_or("");
    rebuilt.emplace_back(state_prelim(entry.id, entry.name, entry.width, entry.height, code));
  }
  if (!rebuilt.empty())
    states.push_back(txn, std::move(rebuilt));
}

// --- Scans and offline reconciliation ---------------------------------------------

std::optional<std::vector<SourceSlug>> scan_source_slugs_with_mtime(const fs::path& states_dir) {
  std::vector<SourceSlug> out;
  std::error_code ec;
  fs::directory_iterator it(states_dir, ec);
  if (ec)
    return ec == std::errc::no_such_file_or_directory ? std::optional(out) : std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 4 || !is_state_source_file(name))
      continue;
    std::string_view slug = name;
    while (slug.ends_with(".jsx"))
      slug.remove_suffix(4);
    while (slug.ends_with(".vue"))
      slug.remove_suffix(4);
    std::uint64_t mtime_ms = 0;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
      mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    out.push_back({std::string(slug), mtime_ms});
  }
  if (ec)
    return std::nullopt;  // the listing broke off: what it gave is not the folder
  return out;
}

std::optional<std::vector<std::string>> scan_source_slugs(const fs::path& states_dir) {
  auto scanned = scan_source_slugs_with_mtime(states_dir);
  if (!scanned)
    return std::nullopt;
  std::vector<std::string> slugs;
  slugs.reserve(scanned->size());
  for (auto& s : *scanned)
    slugs.push_back(std::move(s.slug));
  return slugs;
}

void adopt_orphans_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  const auto manifest = read_sync_state_manifest(folder);
  const std::set<std::string> last_written =
      manifest ? std::set<std::string>(manifest->state_slugs.begin(), manifest->state_slugs.end())
               : std::set<std::string>();
  const std::set<std::string> known = doc_source_slugs(doc);
  const auto slugs = scan_source_slugs(folder / "states");
  if (!slugs) {
    log()->warn("[serializer] cannot list {}; no state adopted", (folder / "states").string());
    return;
  }
  for (const auto& slug : *slugs) {
    if (known.contains(slug) || last_written.contains(slug))
      continue;
    log()->info("[serializer] adopting unsynced state '{}' from disk (issue #178)", slug);
    apply_state_code_from_disk(doc, folder, slug);
  }
}

std::size_t reconcile_offline_deletions(const fs::path& folder) {
  const auto manifest = read_sync_state_manifest(folder);
  if (!manifest)
    return 0;
  const fs::path order_path = folder / "states" / "_order.json";
  if (!has_metadata(order_path))
    return 0;
  const auto scanned = scan_source_slugs(folder / "states");
  if (!scanned) {
    // Taking an unlistable folder for an empty one would drop every state.
    log()->warn("[serializer] cannot list {}; offline deletions not reconciled", (folder / "states").string());
    return 0;
  }
  const std::set<std::string> on_disk(scanned->begin(), scanned->end());
  const std::set<std::string> last_written(manifest->state_slugs.begin(), manifest->state_slugs.end());
  const std::vector<StateOrderEntry> entries = read_state_order(order_path).value_or(std::vector<StateOrderEntry>{});
  OrderedJson kept = OrderedJson::array();
  for (const auto& entry : entries)
    if (!last_written.contains(entry.slug) || on_disk.contains(entry.slug))
      kept.push_back(to_json(entry));
  const std::size_t dropped = entries.size() - kept.size();
  if (dropped == 0)
    return 0;
  atomic_write(order_path, print_json(kept));
  log()->info("[serializer] reconciled {} offline deletion(s) — dropped from _order.json (#189)", dropped);
  return dropped;
}

}  // namespace vellumtide::serializer
