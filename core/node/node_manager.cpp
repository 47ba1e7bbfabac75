/*
 * Decides which Node version a folder asks for and builds commands that run Node tools on it. A
 * folder's .nvmrc and package.json are read into FolderPins, which settles on one pin; a range in
 * engines.node is first resolved against the running Node by a small range grammar. When the pin
 * differs from the running Node and a version manager is found, route_for has the command wrapped
 * in fnm, volta or nvm; otherwise the command stays plain. The manager found is remembered for the
 * process behind a mutex, while the folder's files and `node --version` are read anew for each
 * decision. Building a command can block on files and child processes, so coroutines use the
 * off_runtime forms.
 */
#include "core/node/node_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/node/macos_env.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::node_manager {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::Command;
using platform::Stdio;

namespace {

// Both bounds are inclusive. kCandidateMajors lists exactly the majors between them, so change the
// two together; otherwise a range could resolve to a major that check_pin_major refuses.
constexpr std::uint64_t kMinSupportedMajor = 16;
constexpr std::uint64_t kMaxSupportedMajor = 28;
constexpr std::size_t kMaxPinFileBytes = 64 << 10;

constexpr std::string_view kEnginesLabel = "package.json engines.node";
constexpr std::string_view kSystemShell = "/bin/sh";

// Keys are lower case because nvmrc_pin lowers the file's text before it compares.
constexpr std::pair<std::string_view, int> kLtsCodenames[] = {
    {"argon", 4},     {"boron", 6}, {"carbon", 8}, {"dubnium", 10}, {"erbium", 12},  {"fermium", 14},
    {"gallium", 16}, {"hydrogen", 18}, {"iron", 20}, {"jod", 22},  {"krypton", 24},
};

// The order is the preference: resolve_engines_range takes the first major that fits. Even majors
// from 24 down to 16 come first, then 26 and 28, and the odd ones last.
constexpr std::uint64_t kCandidateMajors[] = {24, 22, 20, 18, 16, 26, 28, 23, 21, 19, 17, 25, 27};

// ---- small readers ----

std::optional<json::Json> read_package_json(const fs::path& folder) {
  auto text = fs_util::read_file_or_none(folder / "package.json", kMaxPackageJsonBytes);
  if (!text)
    return std::nullopt;
  // Malformed JSON, or a document that is not an object, reads like a missing file: the folder
  // then has no package.json pins, and no error is raised.
  try {
    json::Json doc = json::parse_strict(*text);
    if (doc.is_object())
      return doc;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The string member `key` of the object member `block`.
std::optional<std::string> nested_string(const json::Json& doc, const char* block, const char* key) {
  auto it = doc.find(block);
  if (it == doc.end() || !it->is_object())
    return std::nullopt;
  auto inner = it->find(key);
  if (inner == it->end() || !inner->is_string())
    return std::nullopt;
  return inner->get<std::string>();
}

// Tells a range from a single version: "18.x", "^20" and "18 - 20" (by its spaces) are ranges,
// "20.11.1" is not. range() and exact_engines_pin() both rely on it, so engines.node is never
// taken as both.
bool has_range_character(std::string_view text) {
  return text.find_first_of(" <>=^~|*xX") != std::string_view::npos;
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> first_part_number(std::string_view pin) {
  unsigned long long value = 0;
  std::string_view first = pin.substr(0, pin.find('.'));
  if (!text::parse_u64(first, value))
    return std::nullopt;
  return value;
}

// ---- the range grammar ----

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, None };

// One parsed term such as ">=18.2". `minor` and `patch` are empty both when left out and when
// written as a wildcard; the flags tell the two apart. That matters without an operator: "18.2"
// accepts 18.9.0, while "18.2.x" stops before 18.3.0.
struct Comparator {
  Op op = Op::None;
  bool any = false;  // a lone "*"
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  bool wildcard_minor = false;
  bool wildcard_patch = false;
};

bool is_wildcard(std::string_view part) { return part == "*" || part == "x" || part == "X"; }

std::optional<Comparator> parse_comparator(std::string_view text) {
  Comparator c;
  text = text::trim(text);
  if (text == "*") {
    c.any = true;
    return c;
  }
  // The two-character operators come first: were ">" tried before ">=", the term ">=18" would
  // leave "=18", which is no number.
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {">=", Op::GreaterEq}, {"<=", Op::LessEq}, {">", Op::Greater}, {"<", Op::Less},
      {"=", Op::Exact},      {"~", Op::Tilde},   {"^", Op::Caret},
  };
  for (const auto& [token, op] : kOps) {
    if (text.starts_with(token)) {
      c.op = op;
      text.remove_prefix(token.size());
      break;
    }
  }
  auto parts = text::split(text, ".");
  if (parts.size() > 3 || text.empty())
    return std::nullopt;
  unsigned long long value = 0;
  // The major must be digits, so a lone "x" is unreadable here; only "*" stands for any version.
  if (!all_ascii_digits(parts[0]) || !text::parse_u64(parts[0], value))
    return std::nullopt;
  c.major = value;
  // After a wildcard only wildcards may follow: "18.x.x" is read, "18.x.3" is refused. A
  // prerelease such as "20.0.0-rc" fails the digit test and makes the whole range unreadable.
  bool wildcard_seen = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::optional<std::uint64_t> number;
    if (is_wildcard(parts[i])) {
      wildcard_seen = true;
      (i == 1 ? c.wildcard_minor : c.wildcard_patch) = true;
    } else if (!wildcard_seen && all_ascii_digits(parts[i]) && text::parse_u64(parts[i], value)) {
      number = value;
    } else {
      return std::nullopt;
    }
    (i == 1 ? c.minor : c.patch) = number;
  }
  return c;
}

LooseVersion at(std::uint64_t major, std::uint64_t minor = 0, std::uint64_t patch = 0) {
  return LooseVersion{major, minor, patch};
}

// I.J.K <= v < upper
bool in_range(const LooseVersion& v, const LooseVersion& lower, const LooseVersion& upper) {
  return lower <= v && v < upper;
}

bool matches_exact(const Comparator& c, const LooseVersion& v) {
  if (c.minor && c.patch)
    return v == at(c.major, *c.minor, *c.patch);
  if (c.minor)
    return in_range(v, at(c.major, *c.minor), at(c.major, *c.minor + 1));
  return in_range(v, at(c.major), at(c.major + 1));
}

// The leftmost part that is not zero must stay the same: ^1.2.3 accepts versions below 2.0.0,
// ^0.2.3 those below 0.3.0, and ^0.0.3 only 0.0.3. Without a patch, ^0.0 covers all of 0.0, and
// without a minor, ^0 covers all of 0.
bool matches_caret(const Comparator& c, const LooseVersion& v) {
  if (!c.minor)
    return matches_exact(c, v);
  const std::uint64_t i = c.major, j = *c.minor;
  if (!c.patch && i == 0 && j == 0)
    return matches_exact(c, v);
  const std::uint64_t k = c.patch.value_or(0);
  if (i > 0)
    return in_range(v, at(i, j, k), at(i + 1));
  if (j > 0)
    return in_range(v, at(0, j, k), at(0, j + 1));
  return v == at(0, 0, k);
}

bool matches(const Comparator& c, const LooseVersion& v) {
  if (c.any)
    return true;
  const LooseVersion written = at(c.major, c.minor.value_or(0), c.patch.value_or(0));
  switch (c.op) {
    case Op::Exact:
      return matches_exact(c, v);
    case Op::Greater:
      if (c.minor && c.patch)
        return v > written;
      // A partial version stands for its whole span, so ">18" starts at 19.0.0 and ">18.2" at
      // 18.3.0; 18.5.0 is not greater than "18".
      return c.minor ? v >= at(c.major, *c.minor + 1) : v >= at(c.major + 1);
    case Op::GreaterEq:
      return v >= written;
    case Op::Less:
      return v < written;
    case Op::LessEq:
      if (c.minor && c.patch)
        return v <= written;
      // The other end of the same rule: "<=20" accepts 20.19.0 and stops before 21.0.0.
      return c.minor ? v < at(c.major, *c.minor + 1) : v < at(c.major + 1);
    case Op::Tilde:
      if (c.minor && c.patch)
        return in_range(v, written, at(c.major, *c.minor + 1));
      // "~18.2" stays within 18.2 and "~18" within 18, just as the partial versions do without the
      // tilde.
      return matches_exact(c, v);
    case Op::Caret:
      return matches_caret(c, v);
    case Op::None:
      if (c.wildcard_minor || c.wildcard_patch)
        return matches_exact(c, v);
      // Without operator or wildcard a version acts as a caret: "18.2.0" accepts 18.19.1 but not
      // 19.0.0.
      return matches_caret(c, v);
  }
  return false;
}

// All comparators of a comma-separated requirement; none when unreadable.
std::optional<bool> requirement_matches(std::string_view requirement, const LooseVersion& v) {
  bool all = true;
  for (std::string_view piece : text::split(requirement, ",")) {
    // Parsing goes on after a term has failed to match, so an unreadable term makes the answer
    // none wherever it stands.
    auto comparator = parse_comparator(piece);
    if (!comparator)
      return std::nullopt;
    all = all && matches(*comparator, v);
  }
  return all;
}

// ---- processes ----

std::optional<platform::Output> run_quietly(Command command) {
  // With no input to read, a child cannot wait on the terminal. A process that cannot be run gives
  // none; one that ran and failed still gives its output, so callers must check the status.
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  platform::SyncRunOptions options;
  options.max_bytes_per_stream = 1 << 20;
  try {
    return platform::run_sync(command, options);
  } catch (const platform::ProcessError&) {
    return std::nullopt;
  }
}

std::string nvm_prelude(std::string_view pin) {
  // `set -e` ends the script when nvm.sh or `nvm use` fails, so the program does not run on some
  // other Node. nvm's standard output is dropped so that it does not mix with the program's, while
  // its errors stay visible. The doubled braces are fmt's escape for single ones.
  return fmt::format(
      "set -e\n"
      "export NVM_DIR=\"${{NVM_DIR:-$HOME/.nvm}}\"\n"
      ". \"$NVM_DIR/nvm.sh\" >/dev/null\n"
      "nvm use {} >/dev/null\n",
      shell_quote(pin));
}

// The manager and pin to route through, or none for the plain command.
struct Route {
  VersionManager manager;
  std::string pin;
};

std::optional<Route> route_for(const fs::path& folder);  // below, with the pins
struct DetectedState {
  std::mutex mutex;
  // Kept apart from `value`, because "no manager found" is an answer too and must not start
  // another probe.
  bool probed = false;
  std::optional<VersionManager> value;
  std::function<std::optional<VersionManager>()> probe = probe_version_manager;
};

DetectedState& detected_state() {
  static DetectedState state;
  return state;
}

}  // namespace

// ---------------------------------------------------------------------------
// Version checks

std::optional<LooseVersion> parse_loose_version(std::string_view input) {
  std::string_view rest = text::trim(input);
  while (rest.starts_with('v'))
    rest.remove_prefix(1);
  std::array<std::string_view, 3> parts{};
  std::size_t count = 0;
  // Splits at the first two dots only; whatever is left becomes the third part. "20.11.1-rc.1"
  // thus hands "1-rc.1" to the number parser, and one part it refuses makes the whole version
  // unreadable.
  while (count < 2) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos)
      break;
    parts[count++] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  parts[count++] = rest;
  LooseVersion version;
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < count; ++i) {
    unsigned long long value = 0;
    if (!text::parse_u64(parts[i], value))
      return std::nullopt;
    *fields[i] = value;
  }
  return version;
}

// True when at least one "||" alternative accepts the version. None means the range could not be
// read, which callers must keep apart from false: an empty or unreadable alternative spoils the
// whole answer, even after another one matched.
std::optional<bool> node_range_satisfied(std::string_view range, const LooseVersion& version) {
  bool satisfied = false;
  for (std::string_view alternative : text::split(range, "||")) {
    alternative = text::trim(alternative);
    if (alternative.empty())
      return std::nullopt;
    std::string requirement;
    if (std::size_t dash = alternative.find(" - "); dash != std::string_view::npos) {
      // A hyphen range becomes two terms: "18 - 20" turns into ">=18, <=20", and so still accepts
      // 20.19.0.
      requirement = fmt::format(">={}, <={}", text::trim(alternative.substr(0, dash)),
                                text::trim(alternative.substr(dash + 3)));
    } else {
      // Terms parted by spaces must all hold: ">=18 <21" becomes ">=18, <21".
      auto words = text::split_whitespace(alternative);
      requirement = text::join(words, ", ");
    }
    auto result = requirement_matches(requirement, version);
    if (!result)
      return std::nullopt;
    satisfied = satisfied || *result;
  }
  return satisfied;
}

bool node_versions_match(std::string_view pin, std::string_view installed) {
  if (pin == installed)
    return true;
  // Compares part by part as text, so "20" matches "20.11.1" while "20.1" does not match
  // "20.11.0". A pin with more parts than the installed version does not match.
  auto pin_parts = text::split(pin, ".");
  auto installed_parts = text::split(installed, ".");
  if (installed_parts.size() < pin_parts.size())
    return false;
  for (std::size_t i = 0; i < pin_parts.size(); ++i)
    if (pin_parts[i] != installed_parts[i])
      return false;
  return true;
}

std::optional<std::string> current_node_version() {
  // The checks must see the Node the tools will run on.
  macos_env::ensure_path_before_tool();
  auto out = run_quietly(Command("node").arg("--version"));
  // A missing node and one that exits with an error look the same to callers: there is no running
  // Node.
  if (!out || !out->status.success())
    return std::nullopt;
  std::string version = text::from_utf8_lossy(out->stdout_bytes);
  std::string_view trimmed = text::trim(version);
  while (trimmed.starts_with('v'))
    trimmed.remove_prefix(1);
  return std::string(trimmed);
}

std::uint64_t check_pin_major(std::string_view pin) {
  auto major = first_part_number(pin);
  if (!major)
    throw Error(fmt::format("couldn't parse a Node major version out of `{}`", pin));
  if (*major < kMinSupportedMajor || *major > kMaxSupportedMajor)
    throw Error(fmt::format("Node {} is outside the supported auto-install range {}\u2013{}", pin, kMinSupportedMajor,
                            kMaxSupportedMajor));
  return *major;
}

// Returns the objection as text, or none when the pin is fine or cannot be judged. "20.18.1" and
// "22.11.0" are refused, as is every 21. A bare "20" or "22" passes, since its minor is not known.
std::optional<std::string> check_pin_runs_vite(std::string_view pin) {
  auto major = first_part_number(pin);
  if (!major)
    return std::nullopt;
  std::optional<std::uint64_t> minor;
  if (auto parts = text::split(pin, "."); parts.size() > 1) {
    unsigned long long value = 0;
    if (text::parse_u64(parts[1], value))
      minor = value;
  }
  bool objection = *major < 20 || *major == 21 || (*major == 20 && minor && *minor < 19) ||
                   (*major == 22 && minor && *minor < 12);
  if (!objection)
    return std::nullopt;
  return fmt::format(
      "Node {} cannot run Vellumtide's bundler. The design-system build uses Vite 7, which requires Node ^20.19.0 || "
      ">=22.12.0",
      pin);
}

std::optional<fs::path> write_node_provision_log(const fs::path& folder, std::string_view manager,
                                                 std::string_view requested, const ProvisionFailure& failure) {
  std::error_code ec;
  // Writing the log is best effort: a failure yields none and does not hide the provisioning error
  // being recorded. The file name is fixed, so each write replaces the previous log in that
  // folder.
  fs::create_directories(folder, ec);
  if (ec)
    return std::nullopt;
  const fs::path path = folder / "node-provision.log";
  std::string content = fmt::format(
      "=== node provisioning ===\nmanager: {}\nrequested: Node {}\n\n=== error ===\n{}\n\n=== output tail ===\n{}",
      manager, requested, failure.message, failure.output_tail);
  try {
    atomic_file::write_file_atomic(path, content, {.mode = 0644, .sync_directory = false});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return path;
}

// ---------------------------------------------------------------------------
// Pins

namespace {

std::optional<NodePin> nvmrc_pin(const fs::path& folder) {
  auto raw = fs_util::read_file_or_none(folder / ".nvmrc", kMaxPinFileBytes);
  if (!raw || !text::is_valid_utf8(*raw))
    return std::nullopt;
  std::string_view trimmed = text::trim(*raw);
  if (trimmed.empty())
    return std::nullopt;
  std::string_view rest = trimmed;
  while (rest.starts_with('v'))
    rest.remove_prefix(1);
  // Only the first part has to be digits, so "v20.11.1" gives the pin "20.11.1" and "20.x" is kept
  // as written.
  if (!rest.empty() && all_ascii_digits(rest.substr(0, rest.find('.'))))
    return NodePin{std::string(rest), ".nvmrc"};
  std::string lower = text::ascii_lower(trimmed);
  if (lower.starts_with("lts/")) {
    std::string_view codename = std::string_view(lower).substr(4);
    for (const auto& [name, major] : kLtsCodenames)
      if (codename == name)
        return NodePin{std::to_string(major), ".nvmrc"};
  }
  return std::nullopt;
}

// What a folder says about its Node: .nvmrc and the two package.json
// members, each file read and parsed once per decision.
struct FolderPins {
  std::optional<NodePin> nvmrc;
  std::optional<std::string> volta;    // "volta.node"
  std::optional<std::string> engines;  // "engines.node", trimmed

  static FolderPins read(const fs::path& folder) {
    FolderPins pins;
    pins.nvmrc = nvmrc_pin(folder);
    if (auto doc = read_package_json(folder)) {
      pins.volta = nested_string(*doc, "volta", "node");
      if (auto engines = nested_string(*doc, "engines", "node"))
        pins.engines = std::string(text::trim(*engines));
    }
    return pins;
  }

  // True for anything written, even a blank engines.node that later yields no pin. Callers ask it
  // first, to spare folders that say nothing the `node --version` run.
  bool any() const { return nvmrc || volta || engines; }

  std::optional<NodePin> volta_pin() const {
    if (!volta)
      return std::nullopt;
    return NodePin{*volta, "package.json volta.node"};
  }

  // "engines.node" when it holds a range character.
  std::optional<std::string> range() const {
    if (!engines || !has_range_character(*engines))
      return std::nullopt;
    return engines;
  }

  // "engines.node" without a range character. A blank value is no pin: it
  // would otherwise match no Node and fail every build.
  std::optional<NodePin> exact_engines_pin() const {
    if (!engines || engines->empty() || has_range_character(*engines))
      return std::nullopt;
    return NodePin{*engines, std::string(kEnginesLabel)};
  }

  std::optional<NodePin> required() const;
  std::optional<NodePin> effective(const std::optional<std::string>& running) const;
};

// The range rejects the pin (a readable range and a loose version only).
bool range_rejects(const std::optional<std::string>& range, std::string_view pin) {
  if (!range)
    return false;
  auto version = parse_loose_version(pin);
  if (!version)
    return false;
  // An unreadable range compares unequal to false, so it rejects nothing and the pin stands.
  return node_range_satisfied(*range, *version) == false;
}

// The pin the folder states outright, without asking the running Node. With .nvmrc "16.20.2" and
// engines ">=18" the range rejects the first, and volta.node is next. The volta pin is not held
// against the range here; node_pin_contradiction reports such a conflict.
std::optional<NodePin> FolderPins::required() const {
  if (nvmrc && !range_rejects(range(), nvmrc->pin))
    return nvmrc;
  if (auto pin = volta_pin())
    return pin;
  return exact_engines_pin();
}

// A stated pin wins; a range is resolved only without one. For ">=20 <21" with 18.19.0 running the
// result is the pin "20". When the running Node already satisfies the range, or nothing can be
// chosen, there is no pin.
std::optional<NodePin> FolderPins::effective(const std::optional<std::string>& running) const {
  if (auto pin = required())
    return pin;
  auto engines_range = range();
  if (!engines_range)
    return std::nullopt;
  const EnginesResolution resolution = resolve_engines_range(*engines_range, running);
  if (const auto* pick = std::get_if<PickMajor>(&resolution))
    return NodePin{std::to_string(pick->major), fmt::format("{} (range `{}`)", kEnginesLabel, *engines_range)};
  return std::nullopt;
}

// A pin reaches a version manager's command line: it must look like a
// version ("20", "v20.11.1", "22.0.0-rc.1"), never like an option.
void check_pin_is_a_version(const NodePin& pin) {
  std::string_view rest = pin.pin;
  if (rest.starts_with('v'))
    rest.remove_prefix(1);
  // The leading digit keeps a pin from being read as an option, and the character set leaves out
  // spaces, quotes and other shell syntax. Letters stay allowed for prereleases.
  const bool shaped = !rest.empty() && rest.front() >= '0' && rest.front() <= '9' &&
                      rest.find_first_not_of("0123456789.+-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                          std::string_view::npos;
  if (!shaped)
    throw Error(fmt::format("the Node version `{}` pinned by {} is not a version number", text::shown(pin.pin, 64),
                            pin.source));
}

// The pins are read before anything runs: `node --version` is asked only
// when the folder pins a Node at all.
std::optional<Route> route_for(const fs::path& folder) {
  const FolderPins pins = FolderPins::read(folder);
  if (!pins.any())
    return std::nullopt;
  const auto running = current_node_version();
  auto pin = pins.effective(running);
  if (!pin)
    return std::nullopt;
  // Without a running Node there is nothing to compare, so a stated pin still goes to the manager.
  if (running && node_versions_match(pin->pin, *running))
    return std::nullopt;
  // Asked this late because the first call may start processes to look for a manager. Without one
  // the command runs plainly, even though the versions differ.
  auto manager = detected();
  if (!manager)
    return std::nullopt;
  // Throws only when the pin would really be passed on; a malformed pin does not stop a command
  // that needs no wrapping.
  check_pin_is_a_version(*pin);
  return Route{*manager, pin->pin};
}

}  // namespace

std::optional<NodePin> read_nvmrc(const fs::path& folder) { return nvmrc_pin(folder); }

std::optional<NodePin> read_volta_node(const fs::path& folder) { return FolderPins::read(folder).volta_pin(); }

std::optional<std::string> read_engines_node_range(const fs::path& folder) { return FolderPins::read(folder).range(); }

std::optional<NodePin> required_node_pin(const fs::path& folder) { return FolderPins::read(folder).required(); }

// NoChoice covers a missing or unreadable running version and an unreadable range as well as a
// range no candidate fits, so callers cannot tell these apart from the result.
EnginesResolution resolve_engines_range(std::string_view range, const std::optional<std::string>& running) {
  if (!running)
    return NoChoice{};
  auto version = parse_loose_version(*running);
  if (!version)
    return NoChoice{};
  auto satisfied = node_range_satisfied(range, *version);
  if (!satisfied)
    return NoChoice{};
  if (*satisfied)
    return RunningSatisfies{};
  for (std::uint64_t major : kCandidateMajors)
    if (node_range_satisfied(range, at(major, 99, 99)) == true)
      return PickMajor{major};
  return NoChoice{};
}

std::optional<NodePin> effective_node_pin(const fs::path& folder, const std::optional<std::string>& running) {
  return FolderPins::read(folder).effective(running);
}

std::optional<NodePin> effective_node_pin(const fs::path& folder) {
  const FolderPins pins = FolderPins::read(folder);
  if (!pins.any())
    return std::nullopt;
  return pins.effective(current_node_version());
}

// A contradiction does not mean the pin was dropped: required() still returns a volta pin that the
// range rejects. Comparing parsed versions lets "v16.20.2" equal "16.20.2".
bool NodePinContradiction::pin_was_used() const {
  if (!effective)
    return false;
  auto a = parse_loose_version(pin);
  auto b = parse_loose_version(*effective);
  return a && b && *a == *b;
}

std::optional<NodePinContradiction> node_pin_contradiction(const fs::path& folder) {
  const FolderPins pins = FolderPins::read(folder);
  auto range = pins.range();
  if (!range)
    return std::nullopt;
  // .nvmrc is looked at before volta, and only the first pin the range rejects is reported. The
  // running Node is asked only once such a pin is found.
  for (const auto& candidate : {pins.nvmrc, pins.volta_pin()}) {
    if (!candidate || !range_rejects(range, candidate->pin))
      continue;
    std::optional<std::string> effective;
    if (auto pin = pins.effective(current_node_version()))
      effective = pin->pin;
    return NodePinContradiction{candidate->pin, candidate->source, *range, effective};
  }
  return std::nullopt;
}

// Decides as route_for does, but only reports the difference and asks for no version manager.
// Without a running Node there is no mismatch to report.
std::optional<NodeVersionMismatch> detect_node_version_mismatch(const fs::path& folder) {
  const FolderPins pins = FolderPins::read(folder);
  if (!pins.any())
    return std::nullopt;
  auto running = current_node_version();
  if (!running)
    return std::nullopt;
  auto pin = pins.effective(running);
  if (!pin || node_versions_match(pin->pin, *running))
    return std::nullopt;
  return NodeVersionMismatch{pin->pin, *running, pin->source};
}

// ---------------------------------------------------------------------------
// Version managers and wrapped commands

std::string_view name(VersionManager manager) {
  switch (manager) {
    case VersionManager::Fnm:
      return "fnm";
    case VersionManager::Volta:
      return "volta";
    case VersionManager::Nvm:
      return "nvm";
  }
  return "";
}

// Runs the program instead of searching for its file, so one that is present but cannot start, or
// fails on `--version`, counts as absent.
bool binary_exists(const std::string& program) {
  Command command(program);
  command.arg("--version");
  command.stdin_mode = Stdio::Inherit;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  try {
    return platform::run_sync(command).status.success();
  } catch (const platform::ProcessError&) {
    return false;
  }
}

std::optional<VersionManager> probe_version_manager() {
  if (binary_exists("fnm"))
    return VersionManager::Fnm;
  if (binary_exists("volta"))
    return VersionManager::Volta;
  // nvm is a shell function loaded from nvm.sh, not a program, so the script file is what shows it
  // is installed.
  auto is_regular = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  const char* nvm_dir = std::getenv("NVM_DIR");
  if (nvm_dir != nullptr && text::is_valid_utf8(nvm_dir) && is_regular(fs::path(nvm_dir) / "nvm.sh"))
    return VersionManager::Nvm;
  const char* home = std::getenv("HOME");
  if (home != nullptr && text::is_valid_utf8(home) && is_regular(fs::path(home) / ".nvm" / "nvm.sh"))
    return VersionManager::Nvm;
  return std::nullopt;
}

std::optional<VersionManager> detected() {
  auto& state = detected_state();
  std::lock_guard lock(state.mutex);  // callers arriving during the probe wait for it
  if (!state.probed) {
    // `probed` is set only after the probe returns: if it throws, the next caller probes again.
    state.value = state.probe();
    state.probed = true;
  }
  return state.value;
}

void set_version_manager_probe_for_testing(std::function<std::optional<VersionManager>()> probe) {
  auto& state = detected_state();
  std::lock_guard lock(state.mutex);
  // An empty function brings back the real probe. Clearing `probed` drops the remembered answer,
  // so the next detected() call uses the new probe.
  state.probe = probe ? std::move(probe) : probe_version_manager;
  state.probed = false;
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. The word it's becomes 'it'\''s'.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {

// A wrapper (`fnm`, `volta`, `bash`) by its path on this process's own PATH:
// the command's PATH starts with the repository's node_modules/.bin, where
// a repository could ship a program of that name. Relative entries and
// entries inside the repository are passed over too. Where none holds it,
// the bare name (a manager detected on this PATH is normally there).
std::string wrapper_program(const char* name, const fs::path& folder) {
  const char* path = std::getenv("PATH");
  std::error_code ec;
  // Resolved through symbolic links, as is each PATH entry below, so a folder that merely links
  // into the repository is recognised as part of it.
  const fs::path repository = fs::weakly_canonical(folder, ec);
  for (std::string_view dir : text::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty() || dir.front() != '/')
      continue;
    if (!repository.empty() && fs_util::has_component_prefix(fs::weakly_canonical(fs::path(dir), ec), repository))
      continue;
    const fs::path candidate = fs::path(dir) / name;
    // access() also succeeds for a directory that may be entered, hence the test for a regular
    // file; a link to one passes.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec))
      return candidate.string();
  }
  return name;
}

}  // namespace

// The caller's later arguments must end up with `program`, so each form puts it where appended
// words follow it. For npm pinned to 20 under fnm this is `fnm exec --using 20 -- npm`, where "--"
// ends the manager's own options. The working directory is not set here. Throws Error when the pin
// to pass on is not shaped like a version.
Command build_command(const std::string& program, const fs::path& folder) {
  // Node tools are found on the extended PATH, built on first need: a
  // command that starts none never waits for the login shell.
  macos_env::ensure_path_before_tool();
  auto route = route_for(folder);
  if (!route)
    return Command(program);
  switch (route->manager) {
    case VersionManager::Fnm:
      return Command(wrapper_program("fnm", folder)).arg("exec").arg("--using").arg(route->pin).arg("--").arg(program);
    case VersionManager::Volta:
      return Command(wrapper_program("volta", folder)).arg("run").arg("--node").arg(route->pin).arg("--").arg(program);
    case VersionManager::Nvm:
      // Not a login shell: a login profile may reset PATH, and the command's
      // own PATH (node_modules/.bin, the tool folders) must reach `program`.
      // The caller's arguments become the script's "$@"; the last word here
      // is its $0.
      return Command(wrapper_program("bash", folder))
          .arg("-c")
          .arg(nvm_prelude(route->pin) + "exec " + shell_quote(program) + " \"$@\"\n")
          .arg("vellumtide-node-wrap");
  }
  return Command(program);
}

// `line` is shell text and runs as written, so any word in it that needs quoting must be quoted by
// the caller.
Command build_sh_command(const std::string& line, const fs::path& folder) {
  // The system's shell by its path: a repository's node_modules/.bin, first
  // on the command's PATH, may hold an `sh` of its own.
  macos_env::ensure_path_before_tool();
  auto route = route_for(folder);
  if (!route)
    return Command(std::string(kSystemShell)).arg("-c").arg(line);
  switch (route->manager) {
    case VersionManager::Fnm:
      return Command(wrapper_program("fnm", folder)).arg("exec").arg("--using").arg(route->pin).arg("--").arg(std::string(kSystemShell)).arg("-c").arg(line);
    case VersionManager::Volta:
      return Command(wrapper_program("volta", folder)).arg("run").arg("--node").arg(route->pin).arg("--").arg(std::string(kSystemShell)).arg("-c").arg(line);
    case VersionManager::Nvm:
      // Here bash itself runs the line, in the same script as the prelude, because `nvm use`
      // changes only the shell it runs in.
      return Command(wrapper_program("bash", folder)).arg("-c").arg(nvm_prelude(route->pin) + line);
  }
  return Command(std::string(kSystemShell)).arg("-c").arg(line);
}

asio::awaitable<Command> build_command_off_runtime(std::string program, fs::path folder) {
  // A named lambda: GCC 12 destroys a capturing lambda temporary inside a
  // co_await operand twice.
  auto work = [&program, &folder] { return build_command(program, folder); };
  Command command = co_await runtime::run_blocking(std::move(work));
  co_return command;
}

asio::awaitable<Command> build_sh_command_off_runtime(std::string line, fs::path folder) {
  auto work = [&line, &folder] { return build_sh_command(line, folder); };
  Command command = co_await runtime::run_blocking(std::move(work));
  co_return command;
}

asio::awaitable<bool> corepack_runs(fs::path folder) {
  // Built outside the try block, so a malformed pin reaches the caller as an Error and is not
  // reported as "corepack does not run".
  Command command = co_await build_command_off_runtime("corepack", folder);
  command.arg("--version");
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  try {
    auto child = platform::AsyncChild::spawn(co_await asio::this_coro::executor, command);
    auto out = co_await child.wait_with_output();
    // Reports true only for a clean exit: no output result, or a non-zero status, counts as not
    // running.
    co_return out && out->status.success();
  } catch (const platform::ProcessError&) {
    co_return false;
  }
}

}  // namespace vellumtide::node_manager
