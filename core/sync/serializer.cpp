/*
 * Turns shared documents into stable JSON text and keeps a project folder's files: writing,
 * replacing, trashing, archiving, moving and scanning them. Document values become `OrderedJson`
 * with sorted keys, `print_json` makes the text, and `atomic_write` or `replace_unless_changed`
 * puts it in place through a synced temporary file under the target's lock. Files and folders that
 * go away are kept under `_trash` or `_archived` with a UTC stamp in their names. Failed writes
 * throw, while the readers and scans turn bad or unreadable input into none. State slugs depend on
 * the order in which one `SlugSet` is fed, so states must be walked in document order.
 */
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
#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/sync/archive.hpp"
#include "core/sync/number_format.hpp"
#include "core/sync/written_files.hpp"
#include "core/sync/yjs_schema.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

// --- Document values as JSON -------------------------------------------------

namespace {

// Declared ahead because maps and plain values convert each other recursively.
OrderedJson any_to_json_at(const ycrdt::Any& value);

// Sorts pointers to the entries rather than the entries, so no value is copied. Keys go in by byte
// order, which makes equal maps print as equal text whatever order they were stored in.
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
        // Both become null, so a key set to undefined still shows up in the output instead of
        // vanishing.
        if constexpr (std::is_same_v<T, ycrdt::Undefined> || std::is_same_v<T, ycrdt::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for NaN or the infinities; they turn into null here, before the
          // printer sees them.
          return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, ycrdt::BigInt>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, ycrdt::Bytes>) {
          // Bytes become a base64 string. Nothing marks it as such, so a reader of the JSON cannot
          // tell it from ordinary text.
          return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        } else if constexpr (std::is_same_v<T, ycrdt::AnyArray>) {
          OrderedJson out = OrderedJson::array();
          for (const auto& item : v)
            out.push_back(any_to_json_at(item));
          return out;
        } else {
          // What remains of the variant is the map. A new alternative added to `Any` would land
          // here too and has to get its own branch above.
          return any_map_to_json(v);
        }
      },
      value.value);
}

OrderedJson out_to_json_at(const ycrdt::Value& value, const ycrdt::Txn& txn, int depth);

// Handles one shared map at `depth`; its children are converted at `depth + 1`, which is what lets
// the limit in `out_to_json_at` end the recursion.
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
  // The root is depth 0, so a value at exactly `kMaxJsonDepth` is still converted and one level
  // further becomes null. The cut is silent: the rest of the document is still produced. Plain
  // values inside do not count towards this limit.
  if (depth > kMaxJsonDepth)
    return nullptr;
  if (value.is<ycrdt::Any>())
    return any_to_json_at(value.as<ycrdt::Any>());
  // A shared text is flattened to its current string; formatting or edit history does not reach
  // the JSON.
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
  // Shared types other than text, array and map have no JSON form here and become null.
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

// Two spaces per level: level 3 gives six.
void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Appends one value starting at the current column; the caller has already written the indent or
// the key. `level` is the depth of the line the value starts on, so items are indented one deeper
// and the closing bracket returns to `level`. For {"a":[1]} the `[` follows `"a": ` at level 1,
// the 1 gets four spaces and the `]` two. Keys print in the order the object holds them, so
// sorting is the business of whoever built it.
void append_value(std::string& out, const OrderedJson& value, int level) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
    case OrderedJson::value_t::discarded: out += "null"; return;
    case OrderedJson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    // Integers are printed as integers, signed and unsigned apart, so 64-bit values above 2^53
    // keep their digits, which a detour through double would lose.
    case OrderedJson::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return;
    case OrderedJson::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return;
    case OrderedJson::value_t::number_float: {
      double d = value.get<double>();
      // Repeats the finite check of the conversion because `print_json` also takes values that
      // were not made from a document.
      out += std::isfinite(d) ? number_format::json_double(d) : "null";
      return;
    }
    case OrderedJson::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case OrderedJson::value_t::binary: out += "null"; return;
    case OrderedJson::value_t::array: {
      // Empty containers stay on one line; the loop below would otherwise leave an opening and a
      // closing bracket with a blank line between.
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
  // The text ends in one newline, which belongs to the bytes that get written and compared.
  out += '\n';
  return out;
}


// --- Folder file helpers ---------------------------------------------------------

namespace {

// Stamped copies that collide (twice within one second) get "-2", "-3", ...;
// past this many something else is wrong.
constexpr int kMaxNameSuffix = 1000;

// `write` may take fewer bytes than offered, so the view shrinks by what was taken and the loop
// goes on until it is empty. An interrupted call is repeated; other errors throw with the path.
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
  // These two codes mean the flag or the call is unsupported and lead to the fallback; any other
  // code, EEXIST among them, is the answer for the caller.
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // The file system cannot refuse atomically; check, then rename.
#endif
  std::error_code ec;
  // Looks at the name itself, so a dangling link counts as taken. A status that cannot be read is
  // not `not_found` either and is reported as EEXIST.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found)
    return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The first try has no suffix: n = 1 gives the stamped name, n = 2 appends "-2".
std::string with_suffix(std::string_view stamped, int n) {
  return n == 1 ? std::string(stamped) : fmt::format("{}-{}", stamped, n);
}

// Renames `from` to the first free `<dir>/<name(n)>`; when the rename itself
// fails (another file system), `fallback` copies to that free name instead.
template <class Name, class Fallback>
fs::path place_without_clobber(const fs::path& from, const fs::path& dir, Name&& name, Fallback&& fallback,
                               const RenameFn& rename = {}) {
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    fs::path to = dir / name(n);
    // A caller's `rename` stands in for the system one and must keep its contract: 0 or an errno
    // value, with EEXIST or ENOTEMPTY for a name that is taken.
    int err = rename ? rename(from, to) : rename_no_replace(from, to);
    if (err == 0)
      return to;
    // ENOTEMPTY is how a rename can report a folder with content at the destination, so it also
    // means a taken name.
    if (err == EEXIST || err == ENOTEMPTY)
      continue;
    // Other errors do not try the next number, since a different name would not help. The fallback
    // must throw on failure: returning from it means the content now lives at `to`.
    fallback(to);
    return to;
  }
  throw Error(fmt::format("no free name for {} in {}", from.string(), dir.string()));
}

// Puts stamp and suffix before the last extension so the file still opens as its kind. "home.jsx"
// with stamp "19700101-000000" and n = 2 splits at index 4 and gives "home-19700101-000000-2.jsx";
// a name without a dot gets them at its end.
std::string trashed_name(std::string_view name, std::string_view stamp, int n) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return with_suffix(fmt::format("{}-{}", name, stamp), n);
  return fmt::format("{}.{}", with_suffix(fmt::format("{}-{}", name.substr(0, dot), stamp), n), name.substr(dot + 1));
}

// Follows links, so a dangling link counts as absent, and so does a path whose status cannot be
// read.
bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Runs after a complete copy. A failure throws although the copy exists, so the caller learns that
// the old tree is still there, perhaps in part.
void remove_tree(const fs::path& path, std::string_view context) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("removing {} after {} copy", path.string(), context), ec);
}

}  // namespace

// A folder that exists already is no error, so callers need not check first.
void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("creating {}", dir.string()), ec);
}

namespace {

// Writes `<name>.tmp` beside the target, synced, so a rename of it never
// exposes an empty or half-written file after a crash. The caller holds the
// target's lock. A failure (a full disk) removes the temporary file.
fs::path write_temp(const fs::path& path, std::string_view bytes) {
  // Creates missing parents, so callers can write into a folder that does not exist yet.
  if (path.has_parent_path())
    create_dirs(path.parent_path());
  fs::path temp = path;
  temp += ".tmp";
  // Whatever a killed pass or anyone else left there (a link, a FIFO) goes;
  // the new file is created fresh, never opened through a link or blocking.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    throw fs_util::os_error(fmt::format("removing {}", temp.string()));
  try {
    // O_EXCL makes the open fail if something took the name after the unlink. The mode 0666 is
    // narrowed by the process's umask, as for any ordinary new file.
    fs_util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
      throw fs_util::os_error(fmt::format("writing {}", temp.string()));
    write_all(fd.get(), bytes, temp);
    // The sync must come before the rename that follows, and a failing close counts as a failed
    // write. `release` hands the descriptor over so it is not closed twice; when the sync fails,
    // `close` is skipped and `fd` still owns it.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
      throw fs_util::os_error(fmt::format("writing {}", temp.string()));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

// Uses up the temporary file either way: it becomes the target or it is removed before the error
// leaves.
void rename_temp(const fs::path& temp, const fs::path& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, because the unlink may overwrite errno.
    Error error = fs_util::os_error(fmt::format("renaming {} → {}", temp.string(), path.string()));
    ::unlink(temp.c_str());
    throw error;
  }
}

// renameat2 with flags; 0 or an errno value (EINVAL when the file system
// cannot do it).
int rename_with(const fs::path& from, const fs::path& to, unsigned flags) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
#else
  (void)from, (void)to, (void)flags;
  // Reported as unsupported, which sends the callers down their plain-rename path.
  return EINVAL;
#endif
}

}  // namespace

// Replaces the target whatever it holds now. Readers see the old content or the new one whole. Use
// `replace_unless_changed` where a user's edit may have come in since the file was read.
void atomic_write(const fs::path& path, std::string_view bytes) {
  // One writer per target at a time: they would share the temporary file.
  atomic_file::TargetLock lock(path);
  rename_temp(write_temp(path, bytes), path);
}

// Puts `bytes` in place if the target is still what `expected` recorded. True means the new bytes
// are there; false means someone else changed, created or deleted the file and their state was
// kept. Real errors throw.
bool replace_unless_changed(const fs::path& path, std::string_view bytes, const OnDisk& expected) {
  atomic_file::TargetLock lock(path);
  // Written before the target is touched, so what follows is renames and one comparison. Each way
  // out below has to account for this file: renamed, removed or, when putting back fails, left
  // with the user's content.
  const fs::path temp = write_temp(path, bytes);
  // A link, a FIFO, a folder or an oversized file: nothing an editor writes
  // into, and nothing the check below could compare.
  if (expected.present && !expected.readable) {
    rename_temp(temp, path);
    return true;
  }
  auto give_up = [&] {
    ::unlink(temp.c_str());
    return false;
  };
  // The file was absent when read, so there is no content to compare: the no-replace rename alone
  // decides whether that still holds.
  if (!expected.present) {
    const int err = rename_with(temp, path, RENAME_NOREPLACE);
    if (err == 0)
      return true;
    if (err == EEXIST)
      return give_up();  // made meanwhile: its own event takes it
    if (err != EINVAL && err != ENOSYS) {
      // The code comes from the returned `err`; errno may have changed since the rename.
      Error error = fs_util::os_error(fmt::format("renaming {} → {}", temp.string(), path.string()),
                                      std::error_code(err, std::generic_category()));
      give_up();
      throw error;
    }
    rename_temp(temp, path);
    return true;
  }
  // The swap keeps the file that was there (and any descriptor an editor
  // holds on it) whole under the temporary name, so an editor's save begun
  // after the file was read is seen and put back, not dropped with a
  // replaced inode.
  const int err = rename_with(temp, path, RENAME_EXCHANGE);
  if (err == ENOENT)
    return give_up();  // deleted meanwhile: its own event takes it
  // Without exchange support the target is replaced by a plain rename, with no comparison.
  if (err == EINVAL || err == ENOSYS) {
    rename_temp(temp, path);
    return true;
  }
  if (err != 0) {
    Error error = fs_util::os_error(fmt::format("exchanging {} ↔ {}", temp.string(), path.string()),
                                    std::error_code(err, std::generic_category()));
    give_up();
    throw error;
  }
  // After the exchange the temporary name holds what was at the target, so this reads the user's
  // version while the new bytes are already in place.
  const OnDisk swapped = read_back(temp);
  // The old file goes only when its bytes match what was read earlier. One that can no longer be
  // read counts as changed and is put back.
  if (swapped.readable && swapped.bytes == expected.bytes) {
    ::unlink(temp.c_str());
    return true;
  }
  if (const int back = rename_with(temp, path, RENAME_EXCHANGE); back != 0) {
    // Both files are still there, the user's under the temporary name,
    // which nothing removes; say where.
    throw fs_util::os_error(fmt::format("putting {} back from {}", path.string(), temp.string()),
                            std::error_code(back, std::generic_category()));
  }
  // After the second exchange the temporary name holds our own bytes again, so what is removed
  // here is not the user's file.
  return give_up();
}

// Lowers ASCII letters, keeps digits and turns each run of anything else into one hyphen. "Sign-Up
// Form!" becomes "sign-up-form-" in the loop, and the last hyphen is dropped at the end. The
// result is pure ASCII, so cutting it cannot split a character.
std::string slugify(std::string_view text) {
  std::string out;
  // Starts as true so that leading punctuation or spaces produce no hyphen.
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
  if (out.size() > kMaxSlugBytes) {
    // At the last word break that keeps a fair part of the name.
    std::size_t cut = out.rfind('-', kMaxSlugBytes);
    // A hyphen right at the limit counts, since cutting there keeps exactly the limit. With a
    // limit of 10, "alpha-beta-gamma" has its hyphen at index 10 and gives "alpha-beta";
    // "a-bcdefghijklm" has its last one at 1, below half, and is cut hard to "a-bcdefghi".
    out.resize(cut != std::string::npos && cut >= kMaxSlugBytes / 2 ? cut : kMaxSlugBytes);
  }
  while (!out.empty() && out.back() == '-')
    out.pop_back();
  // A name without a single ASCII letter or digit ends up empty here and gets a fixed slug, since
  // the result names a file.
  return out.empty() ? std::string("state") : out;
}

// Gives a slug not yet in `used` and records it. Three states called "Home" get "home", "home-2"
// and "home-3" in call order, so the same states in another order can swap slugs. An empty name
// falls back to the id. The suffix comes after the length cut, so a result can exceed
// `kMaxSlugBytes`.
std::string state_slug_dedup(std::string_view id, std::string_view name, SlugSet& used) {
  std::string base = slugify(name.empty() ? id : name);
  std::string slug = base;
  if (used.used_.contains(slug)) {
    // Remembers per base where to go on, starting at 2, so many equal names do not probe the same
    // numbers again.
    std::uint32_t& next = used.next_suffix_.try_emplace(base, 2).first->second;
    for (;; ++next) {
      slug = fmt::format("{}-{}", base, next);
      // The number can be taken by another name: "Home 2" slugifies to "home-2" by itself, and a
      // second "Home" then moves on to "home-3".
      if (!used.used_.contains(slug))
        break;
    }
    ++next;
  }
  used.used_.insert(slug);
  return slug;
}

// Rebuilds a readable name from a slug: "sign-up_form" gives "Sign Up Form". Just the first letter
// of a word changes; doubled or outer separators make empty words, which are skipped.
std::string title_case_from_slug(std::string_view slug) {
  std::string out;
  std::size_t start = 0;
  // Ends because the last word sets `end` to the size and `start` to one past it. An empty slug
  // passes through once without adding a word.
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

// Formats the clock as YYYYMMDD-HHMMSS in UTC: 90061 seconds after the epoch gives
// "19700102-010101". The fixed width makes stamped names of one file sort by time. A clock before
// the epoch is taken as the epoch.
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

// Moves the file out of its folder, unlike `copy_to_trash`, which leaves it in place. A file that
// is already gone is no error.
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
        // Comes after a successful copy, so a failed copy leaves the original where it was.
        fs::remove(source, ec);
        if (ec)
          throw fs_util::os_error(fmt::format("removing {} after trash copy", source.string()), ec);
      });
}

fs::path copy_to_trash(const fs::path& root, std::string_view folder, std::string_view name, const Clock& clock) {
  return copy_to_trash_from(folder.empty() ? root / name : root / folder / name, root, folder, name, clock);
}

// Keeps a copy of `source` under a stamped form of `name`, which need not be the source's own
// name. The copy may be a hard link to the same content: the original has to be replaced by a
// rename afterwards, since writing into it in place would change the trashed copy too.
fs::path copy_to_trash_from(const fs::path& source, const fs::path& root, std::string_view folder,
                            std::string_view name, const Clock& clock) {
  const fs::path trash_dir = folder.empty() ? root / "_trash" : root / "_trash" / folder;
  create_dirs(trash_dir);
  const std::string stamp = utc_stamp(clock);
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    const fs::path to = trash_dir / trashed_name(name, stamp, n);
    // A second name for the same bytes; the file's replacement is renamed
    // over the original later, so at no instant is the file missing.
    if (::link(source.c_str(), to.c_str()) == 0)
      return to;
    if (errno == EEXIST)
      continue;
    // The link failed for a reason other than a taken name, for example a file system without hard
    // links, so the bytes are copied. With `none`, the copy refuses an existing file, which leads
    // to the next number.
    std::error_code ec;
    fs::copy_file(source, to, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists)
      continue;
    if (ec)
      throw fs_util::os_error(fmt::format("copying {} → {}", source.string(), to.string()), ec);
    return to;
  }
  throw Error(fmt::format("no free name for {} in {}", source.string(), trash_dir.string()));
}

// Saves bytes that are in memory by staging them as a temporary file inside the trash folder and
// giving that file its stamped name.
fs::path keep_in_trash(const fs::path& root, std::string_view folder, std::string_view name, std::string_view bytes,
                       const Clock& clock) {
  const fs::path trash_dir = folder.empty() ? root / "_trash" : root / "_trash" / folder;
  const fs::path staged = trash_dir / name;
  // The temporary name derives from `name` alone, so two callers keeping the same file at once
  // would otherwise share it.
  atomic_file::TargetLock lock(staged);
  const fs::path temp = write_temp(staged, bytes);
  try {
    // When this made a hard link, the unlink below drops just the temporary name and the content
    // lives on under `kept`.
    fs::path kept = copy_to_trash_from(temp, root, folder, name, clock);
    ::unlink(temp.c_str());
    return kept;
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

std::optional<fs::path> archive_folder(const fs::path& root, std::string_view relative, const Clock& clock) {
  return archive_folder_with(root, relative, clock, {});
}

// Moves a folder to the same relative place under `_archived`, with the stamp on its last
// component: "a/b" goes to "_archived/a/b-<stamp>". Returns the new path, or none when there is no
// such folder. An empty `rename` means the system's own.
std::optional<fs::path> archive_folder_with(const fs::path& root, std::string_view relative, const Clock& clock,
                                            const RenameFn& rename) {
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
        // Reached only when the whole tree was copied, because the catch above throws again. A
        // failed copy leaves the source untouched.
        remove_tree(source, "archive");
      },
      rename);
}

void move_project_folder(const fs::path& from, const fs::path& to) {
  if (!exists_following(from))
    throw Error(fmt::format("source {} does not exist", from.string()));
  // Checked beforehand because rename itself would replace an empty folder at the destination, and
  // the copy below would merge into an existing one.
  if (exists_following(to))
    throw Error(fmt::format("destination {} already exists", to.string()));
  if (to.has_parent_path())
    create_dirs(to.parent_path());
  // Any failure leads to the copy, most usefully a destination on another file system, where a
  // rename cannot work.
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
    // Asks about the entry itself, so a link to a folder is not descended into and a loop of links
    // cannot recurse without end. Links go to `copy_file`, which copies the content of the file
    // they point at and fails on other targets.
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
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // surfaces here. Without this check a partial copy would pass as complete, and the callers would
  // then delete the source.
  if (ec)
    throw fs_util::os_error(fmt::format("reading {}", from.string()), ec);
}

}  // namespace

void copy_dir_recursive(const fs::path& from, const fs::path& to) {
  // A copy into its own tree would list what it just wrote, without end.
  std::error_code ec;
  // The weak form is needed because the destination usually does not exist yet; it resolves links
  // in the part that does.
  fs::path real_from = fs::weakly_canonical(from, ec);
  fs::path real_to = ec ? fs::path() : fs::weakly_canonical(to, ec);
  if (!ec) {
    // Compares whole components. "/a/b" into "/a/b/c" uses up the source path and is refused, as
    // is a folder into itself, while "/a/bc" differs at its second name and is allowed.
    auto [f, t] = std::mismatch(real_from.begin(), real_from.end(), real_to.begin(), real_to.end());
    if (f == real_from.end())
      throw Error(fmt::format("copying {} → {}: the destination lies inside the source", from.string(), to.string()));
  }
  copy_tree(from, to);
}

namespace {

// A project file: bounded, and never read through a link out of the folder.
std::optional<std::string> read_folder_file(const fs::path& path) {
  OnDisk disk = read_back(path);
  if (!disk.readable)
    return std::nullopt;
  return std::move(disk.bytes);
}

}  // namespace

std::optional<nlohmann::json> parse_json_value(std::string_view text) {
  try {
    return json::parse_strict(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing file, one that cannot be read and one with malformed JSON all give none.
std::optional<nlohmann::json> read_json_value(const fs::path& path) {
  auto text = read_folder_file(path);
  return text ? parse_json_value(*text) : std::nullopt;
}

void seed_project_json(const fs::path& project_folder, std::string_view id, std::string_view slug,
                       std::string_view name, std::string_view goal, std::string_view description,
                       std::string_view design_system_id, std::string_view framework) {
  // The keys stand in alphabetical order by hand, since `print_json` does not sort; a new key
  // belongs in its sorted place to match documents converted by `map_to_json`.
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
  // An absent slug is written as null, so the key is present in each seeded file.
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

OrderedJson to_json(const StateOrderEntry& entry) {
  OrderedJson out{{"id", entry.id}, {"name", entry.name}, {"slug", entry.slug}};
  // An absent size leaves its key out; `read_order_entry` reads a missing key back as absent.
  if (entry.width)
    out["width"] = *entry.width;
  if (entry.height)
    out["height"] = *entry.height;
  return out;
}

// Builds the state to be inserted into a document. A width may be a number, stored as a double, or
// a string; other JSON types are dropped as if absent.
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
  // The code goes in as a shared text rather than a plain string, so that concurrent edits to it
  // can merge.
  map.entries.emplace_back("code", ycrdt::PrelimText{std::string(code)});
  return map;
}

// Computes the slugs the document's states should have on disk, with a fresh `SlugSet` walked in
// array order. The suffixes agree with another walk only if that one uses the same order and
// rules.
std::set<std::string> doc_source_slugs(ycrdt::Doc& doc) {
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  auto txn = doc.read();
  SlugSet used;
  std::set<std::string> slugs;
  for (const auto& value : states.values(txn)) {
    // Items that are not maps are passed over and use up no slug.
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
  // The width may be of any JSON type, so it is carried over through its text into `OrderedJson`.
  // Null is the same as absent.
  if (auto width = object.find("width"); width != object.end() && !width->is_null())
    entry.width = OrderedJson::parse(width->dump());
  return entry;
}

SyncStateManifest read_manifest(const json::Json& value) {
  const json::Json& object = json::expect_object(value, "sync-state manifest");
  SyncStateManifest manifest;
  // A missing list reads as empty, while a list with an entry that is not a string throws, which
  // makes the whole manifest unreadable.
  manifest.state_slugs = json::defaulted(object, "stateSlugs", json::array_of(json::as<std::string>), {});
  // An integer only: 1.5 and 5.0 are both other writers' mistakes.
  if (object.contains("lastWriteMs"))
    manifest.last_write_ms = json::required(object, "lastWriteMs", json::strict_integer<std::uint64_t>);
  return manifest;
}

}  // namespace

// All or nothing: one entry without its id, name or slug makes the result none, so a caller does
// not mistake part of an order for the whole.
std::optional<std::vector<StateOrderEntry>> parse_state_order(std::string_view text) {
  try {
    return json::read_array(json::parse_strict(text), read_order_entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<StateOrderEntry>> read_state_order(const fs::path& path) {
  auto text = read_folder_file(path);
  return text ? parse_state_order(*text) : std::nullopt;
}

std::optional<SyncStateManifest> read_sync_state_manifest(const fs::path& project_folder) {
  auto text = read_folder_file(project_folder / ".sync-state.json");
  if (!text)
    return std::nullopt;
  try {
    return read_manifest(json::parse_strict(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_sync_state_manifest(const fs::path& project_folder, const std::vector<StateOrderEntry>& entries,
                               const Clock& clock, std::optional<std::uint64_t> stamp_ms) {
  OrderedJson slugs = OrderedJson::array();
  for (const auto& entry : entries)
    slugs.push_back(entry.slug);
  // A given stamp wins over the clock. A clock before the epoch is raised to 0 first, since the
  // cast to unsigned would turn a negative value into a huge one.
  const std::uint64_t now_ms =
      stamp_ms.value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms())));
  atomic_write(project_folder / ".sync-state.json", print_json(OrderedJson{{"stateSlugs", slugs}, {"lastWriteMs", now_ms}}));
}

// --- Scans and offline reconciliation ---------------------------------------------

std::optional<std::vector<SourceSlug>> scan_source_slugs_with_mtime(const fs::path& states_dir) {
  std::vector<SourceSlug> out;
  std::error_code ec;
  fs::directory_iterator it(states_dir, ec);
  // A folder that does not exist has no sources and gives an empty list; any other failure gives
  // none. Callers can thus tell "no files" from "could not look" and need not take the second for
  // deletions.
  if (ec)
    return ec == std::errc::no_such_file_or_directory ? std::optional(out) : std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names that are not UTF-8 are left out, as they could not be written as JSON strings.
    if (!text::is_valid_utf8(name) || name.size() < 4 || !is_state_source_file(name))
      continue;
    const std::string_view slug = state_slug_of(name);
    std::uint64_t mtime_ms = 0;
    struct stat st {};
    // Takes the time of the entry itself, not of a link's target. Seconds and nanoseconds are
    // joined in milliseconds: 12 s and 345678901 ns give 12345. A failed call or a time before the
    // epoch leaves 0, and the slug is still listed.
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
      mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    out.push_back({std::string(slug), mtime_ms});
  }
  if (ec)
    return std::nullopt;  // the listing broke off: what it gave is not the folder
  return out;
}

// Same scan without the times; none is passed on rather than turned into an empty list.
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

}  // namespace vellumtide::serializer
