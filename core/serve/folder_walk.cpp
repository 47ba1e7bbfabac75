/*
 * Walks a folder depth first and reports each entry that Git-style ignore rules do not exclude.
 * `Walker::run` first loads the ignore files of the root's parents and finds the surrounding Git
 * work tree, then keeps a stack of open directories, each paired with a Level holding its own
 * ignore rules. For each entry `ignored` asks these levels from the innermost outwards and then
 * the repository-wide rules, before the visitor is called and a directory is entered. Files and
 * directories that cannot be read are passed over without an error.
 */
#include "core/serve/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/platform/dirs.hpp"
#include "core/serve/glob.hpp"
#include "core/serve/path_rules.hpp"

namespace vellumtide::folder_serve {

namespace {

namespace fs = std::filesystem;
using fs_util::UniqueFd;

// The patterns of one ignore file; the last matching line decides.
class IgnoreRules {
 public:
  // Rules are appended in file order, which `decide` relies on.
  void add_text(std::string_view content) {
    for (std::string_view line : text::lines(content))
      add_line(line);
  }

  bool empty() const { return rules_.empty(); }

  // True: ignored; false: explicitly kept ("!"); none: no line matched.
  std::optional<bool> decide(std::string_view rel, bool is_dir) const {
    // Without a "/" `rfind` gives npos, and npos + 1 wraps to 0, so the whole path is the name;
    // "src/a.o" gives "a.o".
    std::string_view name = rel.substr(rel.rfind('/') + 1);
    // Read backwards so that the first hit is the last matching line: after "*.log" and
    // "!keep.log", the path keep.log meets the second rule first and is kept.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->dir_only && !is_dir)
        continue;
      if (it->matcher.matches(it->name_only ? name : rel))
        return !it->negate;
    }
    // No opinion, which is not the same as "kept": the caller goes on to the next ignore file.
    return std::nullopt;
  }

 private:
  struct Rule {
    glob::Matcher matcher;
    bool negate;
    bool dir_only;
    bool name_only;  // a pattern without "/" matches the name at any depth
  };

  // Takes a line apart from the outside in, and the order matters: spaces, then "!", then the
  // final "/", then the leading one. "!/build/" ends as the pattern "build" with negate and
  // dir_only set and name_only clear.
  void add_line(std::string_view line) {
    if (line.empty() || line.front() == '#')
      return;
    // Trailing spaces go unless escaped.
    while (line.size() >= 1 && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.remove_suffix(1);
    bool negate = false;
    if (line.starts_with('!')) {
      negate = true;
      line.remove_prefix(1);
    }
    bool dir_only = false;
    if (line.ends_with('/')) {
      dir_only = true;
      line.remove_suffix(1);
    }
    // Lines such as "!" or "/" have nothing left to match and add no rule.
    if (line.empty())
      return;
    // Tested after the final "/" is gone but before the leading one is: "build/" matches at any
    // depth, while "/build" matches only directly in the ignore file's directory.
    const bool name_only = line.find('/') == std::string_view::npos;
    if (line.starts_with('/'))
      line.remove_prefix(1);
    try {
      rules_.push_back(Rule{glob::Matcher(line, glob::Dialect::IgnoreFile), negate, dir_only, name_only});
    } catch (const Error&) {
      // Git skips a pattern it cannot parse; so do we.
    }
  }

  std::vector<Rule> rules_;
};

// Returns nothing for a file that is missing, not regular, too large or unreadable, so callers
// treat all of these as having no rules.
std::optional<std::string> read_small_file_at(int dir_fd, const char* name, std::size_t limit) {
  UniqueFd fd = fs_util::open_read_nofollow_at(dir_fd, name);
  if (!fd)
    return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  try {
    // The file may have grown since fstat, so one byte more than allowed is requested: with a
    // limit of 100, getting 101 bytes means it is too large.
    std::string content = fs_util::read_fd_up_to(fd.get(), limit + 1, name);
    if (content.size() > limit)
      return std::nullopt;
    return content;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Any kind of entry counts, since ".git" is a plain file in linked work trees and submodules. A
// symlink counts by itself, even when its target is missing.
bool has_entry_at(int dir_fd, const char* name) {
  struct stat st{};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The ignore files of one directory.
struct Level {
  IgnoreRules dot_ignore;
  IgnoreRules git_ignore;
  bool has_git = false;
  bool above_root = false;
  std::string down_to_root;  // above the root: the path from here to the root, ending in "/"
  std::size_t rel_length = 0;  // inside the root: the length of this directory's rel with its "/"

  // A missing ignore file leaves its rule set empty, and `ignored` then skips it.
  void load(int dir_fd, const WalkLimits& limits) {
    if (auto content = read_small_file_at(dir_fd, ".ignore", limits.max_ignore_file_bytes))
      dot_ignore.add_text(*content);
    if (auto content = read_small_file_at(dir_fd, ".gitignore", limits.max_ignore_file_bytes))
      git_ignore.add_text(*content);
    has_git = has_entry_at(dir_fd, ".git");
  }

  // Turns a path relative to the root into one relative to this directory, as its patterns expect.
  // For the directory "src" (rel_length 4), "src/lib/a.cpp" becomes "lib/a.cpp"; for a parent with
  // down_to_root "proj/", "src/a.cpp" becomes "proj/src/a.cpp". The result views `rel` or
  // `scratch`, so it is good only until either changes.
  std::string_view subject(std::string_view rel, std::string& scratch) const {
    if (!above_root)
      return rel.substr(rel_length);
    scratch = down_to_root;
    scratch += rel;
    return scratch;
  }
};

// git config values are few and small; this reads `core.excludesFile` only.
std::optional<std::string> excludes_file_setting(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  for (std::string_view raw : text::lines(config)) {
    std::string_view line = text::trim(raw);
    if (line.starts_with('[')) {
      auto close = line.find(']');
      // For "[core]" the bracket is at 5, so four characters from index 1 are compared, in any
      // case. A section with a subsection name does not match, and an unclosed header ends the
      // core section.
      in_core = close != std::string_view::npos && text::ascii_lower(text::trim(line.substr(1, close - 1))) == "core";
      continue;
    }
    auto eq = line.find('=');
    if (!in_core || eq == std::string_view::npos)
      continue;
    if (text::ascii_lower(text::trim(line.substr(0, eq))) != "excludesfile")
      continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // No early return: a later assignment in the same file replaces an earlier one.
    found = std::string(value);
  }
  return found;
}

// Finds the user-wide ignore file: the configured `core.excludesFile` if there is one, else
// "git/ignore" in the configuration directory. The path is not checked for existence; the caller
// reads it if it can.
std::optional<fs::path> global_ignore_path() {
  auto home = platform::home_dir();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<fs::path> config_home;
  // An empty variable counts as unset and falls back to ".config" in the home directory.
  if (xdg != nullptr && *xdg != '\0')
    config_home = fs::path(xdg);
  else if (home)
    config_home = *home / ".config";
  std::optional<std::string> setting;
  const std::size_t cap = 1 << 20;
  // The later file wins, as with git.
  for (const auto& file : {config_home ? std::optional<fs::path>(*config_home / "git/config") : std::nullopt,
                           home ? std::optional<fs::path>(*home / ".gitconfig") : std::nullopt}) {
    if (!file)
      continue;
    if (auto content = fs_util::read_file_or_none(*file, cap))
      if (auto value = excludes_file_setting(*content))
        setting = value;
  }
  if (setting) {
    if (setting->starts_with("~/") && home)
      return *home / setting->substr(2);
    return fs::path(*setting);
  }
  if (config_home)
    return *config_home / "git/ignore";
  return std::nullopt;
}

// What the walk needs of the Git work tree around the root, if any.
struct Repository {
  std::string down_to_root;  // path from the work tree's top to the root, ending in "/" (empty at the top)
  IgnoreRules exclude;
  IgnoreRules global;
};

// Climbs from the root to the nearest directory holding ".git" and collects the rules that apply
// to that whole work tree. Returns nothing when the climb reaches the filesystem root without
// finding one.
std::optional<Repository> find_repository(const fs::path& root, const WalkLimits& limits) {
  const std::size_t cap = limits.max_ignore_file_bytes;
  for (fs::path dir = root;; dir = dir.parent_path()) {
    std::error_code ec;
    fs::path dot_git = dir / ".git";
    // Looks at the entry itself, so a ".git" that is a symlink is not accepted and the climb goes
    // on.
    auto status = fs::symlink_status(dot_git, ec);
    if (!ec && (status.type() == fs::file_type::directory || status.type() == fs::file_type::regular)) {
      Repository repo;
      // With the root /a/b/c and the work tree at /a this gives "b/c/"; when both are the same,
      // the relative path is "." and the prefix stays empty.
      fs::path rel = root.lexically_relative(dir);
      if (rel != ".")
        repo.down_to_root = rel.generic_string() + "/";
      fs::path git_dir = dot_git;
      if (status.type() == fs::file_type::regular) {
        // A linked work tree or submodule: ".git" names the Git directory.
        auto content = fs_util::read_file_or_none(dot_git, 4096);
        std::string_view line = content ? text::trim(*content) : std::string_view{};
        // Joining handles both forms: a relative path is taken from `dir`, while an absolute one
        // replaces it. Without the "gitdir:" prefix, 7 characters long, `git_dir` stays at the
        // file itself and no exclude file is found below it.
        if (line.starts_with("gitdir:"))
          git_dir = dir / fs::path(std::string(text::trim(line.substr(7))));
      }
      if (auto content = fs_util::read_file_or_none(git_dir / "info/exclude", cap))
        repo.exclude.add_text(*content);
      if (auto path = global_ignore_path())
        if (auto content = fs_util::read_file_or_none(*path, cap))
          repo.global.add_text(*content);
      return repo;
    }
    // Only the filesystem root is its own parent, which ends the climb.
    if (dir == dir.parent_path())
      return std::nullopt;
  }
}

// Uses an explicit stack instead of recursion. `frames_` and `levels_` are pushed and popped
// together, so the last level always belongs to the directory being read.
class Walker {
 public:
  Walker(const fs::path& root, WalkLimits limits) : root_(root), limits_(limits) {}

  void run(const std::function<bool(const WalkEntry&)>& visit) {
    UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
      return;
    // Parents and repository are loaded before the first entry is judged, because `ignored`
    // consults both.
    load_parents();
    repo_ = find_repository(root_, limits_);
    Level top;
    top.load(root_fd.get(), limits_);
    push(std::move(root_fd), std::move(top), "");
    std::string rel;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.entries.size()) {
        frames_.pop_back();
        levels_.pop_back();
        continue;
      }
      // Everything needed from the frame is taken out before `enter`, since pushing a new frame
      // may reallocate `frames_` and leave the `frame` reference dangling.
      const Entry entry = std::move(frame.entries[frame.next++]);
      const int dir_fd = frame.fd.get();
      rel = frame.prefix + entry.name;
      const bool is_dir = entry.type == EntryType::Directory;
      // An ignored directory is not entered either, so a "!" pattern cannot bring back something
      // inside it.
      if (ignored(rel, is_dir))
        continue;
      // A false from the visitor ends the whole walk, not just this directory. The descriptor
      // passed is borrowed and closes when its frame goes.
      if (!visit(WalkEntry{rel, entry.name, entry.type, dir_fd}))
        return;
      // Pruned directories and those at the depth limit are still reported, just not entered. The
      // root counts as one frame: with max_depth 2, the root and its direct subdirectories are
      // listed, but nothing deeper.
      if (is_dir && !is_pruned_rel(rel) && frames_.size() < limits_.max_depth)
        enter(dir_fd, entry.name, rel);
    }
  }

 private:
  struct Entry {
    std::string name;
    EntryType type;
  };
  struct Frame {
    UniqueFd fd;
    std::string prefix;  // this directory's rel with a final "/", empty for the root
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  void enter(int parent_fd, const std::string& name, const std::string& rel) {
    // Opened relative to the parent's descriptor and without following links, so a directory
    // swapped for a symlink after it was listed is not entered.
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
      return;
    Level level;
    level.load(fd.get(), limits_);
    // The extra 1 is for the "/": "src/lib" gives 8, so `subject` cuts right behind it.
    level.rel_length = rel.size() + 1;
    push(std::move(fd), std::move(level), rel + "/");
  }

  void push(UniqueFd fd, Level level, std::string prefix) {
    Frame frame;
    // Listed before the descriptor is moved into the frame, as `fd` is empty afterwards.
    frame.entries = list(fd.get());
    frame.fd = std::move(fd);
    frame.prefix = std::move(prefix);
    frames_.push_back(std::move(frame));
    levels_.push_back(std::move(level));
  }

  static std::vector<Entry> list(int fd) {
    std::vector<Entry> entries;
    if (fd < 0)
      return entries;
    // `closedir` closes the descriptor it was given, so it gets a duplicate; the original stays
    // open for opening subdirectories. Entries keep the order the system returns and are not
    // sorted.
    int copy = ::dup(fd);
    if (copy < 0)
      return entries;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      ::close(copy);
      return entries;
    }
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..")
        continue;
      entries.push_back(Entry{std::string(name), type_of(fd, d)});
    }
    ::closedir(dir);
    return entries;
  }

  static EntryType type_of(int dir_fd, const dirent* d) {
    unsigned char type = d->d_type;
    // Some filesystems do not report the type with the name, so it is looked up; an entry that has
    // vanished meanwhile becomes Other.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryType::Other;
      return S_ISREG(st.st_mode)   ? EntryType::File
             : S_ISDIR(st.st_mode) ? EntryType::Directory
             : S_ISLNK(st.st_mode) ? EntryType::Symlink
                                   : EntryType::Other;
    }
    return type == DT_REG ? EntryType::File
           : type == DT_DIR ? EntryType::Directory
           : type == DT_LNK ? EntryType::Symlink
                            : EntryType::Other;
  }

  // The ignore files of the root's parents, outermost first.
  void load_parents() {
    // Collected from the nearest upwards and then stored in reverse, so that `ignored` reads
    // parents and open levels alike from back to front.
    std::vector<fs::path> parents;
    for (fs::path dir = root_; dir != dir.parent_path();) {
      dir = dir.parent_path();
      parents.push_back(dir);
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      UniqueFd fd(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd)
        continue;
      Level level;
      level.load(fd.get(), limits_);
      level.above_root = true;
      level.down_to_root = root_.lexically_relative(*it).generic_string() + "/";
      parents_.push_back(std::move(level));
    }
  }

  // The nearest `.ignore` that decides wins; then the nearest `.gitignore`
  // of the innermost work tree; then info/exclude; then the global file.
  bool ignored(std::string_view rel, bool is_dir) {
    std::optional<bool> dot_ignore, git_ignore;
    // Turns false after the first level with a ".git", so ignore files of an outer repository do
    // not reach into an inner one.
    bool git_open = true;  // still inside the innermost work tree going up
    bool any_git = false;
    auto consider = [&](const Level& level) {
      if (!dot_ignore && !level.dot_ignore.empty())
        dot_ignore = level.dot_ignore.decide(level.subject(rel, scratch_), is_dir);
      if (git_open && !git_ignore && !level.git_ignore.empty())
        git_ignore = level.git_ignore.decide(level.subject(rel, scratch_), is_dir);
      // Checked after the rules, because the ".gitignore" beside ".git" still belongs to that work
      // tree. The search for ".ignore" files goes on past it.
      if (level.has_git) {
        any_git = true;
        git_open = false;
      }
    };
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      consider(*it);
    for (auto it = parents_.rbegin(); it != parents_.rend(); ++it)
      consider(*it);
    if (dot_ignore)
      return *dot_ignore;
    // Without a ".git" at any level, ".gitignore" files have no effect.
    if (any_git && git_ignore)
      return *git_ignore;
    if (repo_) {
      // These patterns are relative to the top of the work tree: with down_to_root "app/", the
      // entry "src/x" is matched as "app/src/x".
      scratch_ = repo_->down_to_root;
      scratch_ += rel;
      if (auto d = repo_->exclude.decide(scratch_, is_dir))
        return *d;
      if (auto d = repo_->global.decide(scratch_, is_dir))
        return *d;
    }
    return false;
  }

  fs::path root_;
  WalkLimits limits_;
  std::vector<Level> parents_;
  std::vector<Level> levels_;  // one per open frame
  std::vector<Frame> frames_;
  std::optional<Repository> repo_;
  // Reused for each joined path to save an allocation per entry; views from `subject` may point
  // into it.
  std::string scratch_;
};

}  // namespace

// Runs on the calling thread. The temporary Walker owns the open descriptors, so they are closed
// on return, also when the visitor stops early or throws.
void walk_folder(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit, WalkLimits limits) {
  Walker(root, limits).run(visit);
}

}  // namespace vellumtide::folder_serve
