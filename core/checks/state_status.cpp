/*
 * Runs a status pass over a project folder: it reads the framework and the states listed in
 * `states/_order.json`, gathers component names from the workspace's design-system YAML, validates
 * the states one after another and writes `_status.md`. Disk work goes through `run_blocking`,
 * while validation and the joining with canvas reports happen in the coroutine. Trouble with one
 * state or one YAML file is logged or recorded and the pass goes on, but a malformed order file or
 * a cancellation ends it before anything is written. The returned results and the document's
 * sections keep the order of `_order.json`.
 */
#include "core/checks/state_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/checks/project_status_md.hpp"
#include "core/manifest/manifest_scalars.hpp"
#include "core/manifest/manifest_tree.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::state_status {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

auto log() { return logging::get("vellumtide_sync_core::state_status"); }

// A canvas report older than this at the fetch is stale.
constexpr double kStaleAfterMs = 60'000;

// ---- Files beneath the project folder ----

fs_util::UniqueFd open_dir(const fs::path& dir) {
  // A missing folder, or a path that is no directory, gives an empty descriptor instead of a
  // throw, so the caller has to test it.
  return fs_util::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// `rel` beneath the open folder, no link followed on the way, at most
// `max_bytes`. Throws with the OS reason; `missing` tells ENOENT apart.
std::string read_beneath(int dir_fd, std::string_view rel, std::size_t max_bytes, bool* missing = nullptr) {
  // Without O_NONBLOCK, opening a FIFO left under this name would hang until a writer came; the
  // file type is checked once it is open.
  fs_util::UniqueFd fd = fs_util::open_beneath(dir_fd, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // `missing` is written only when the open fails, so the caller must initialise it. errno is
    // read first, before other calls can change it.
    if (missing != nullptr)
      *missing = errno == ENOENT;
    throw fs_util::os_error(fmt::format("opening {}", rel));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw fs_util::os_error(fmt::format("stat {}", rel));
  if (!S_ISREG(info.st_mode))
    throw Error(fmt::format("{}: not a regular file", rel));
  // Turns a big file away before any of it is read.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    throw Error(fmt::format("{}: larger than {} bytes", rel, max_bytes));
  // Asks for one byte over the limit so that a file that grew after fstat is seen as too large,
  // not silently cut: with a limit of 10, an 11th byte gives it away.
  std::string text = fs_util::read_fd_up_to(fd.get(), max_bytes + 1, rel);
  if (text.size() > max_bytes)
    throw Error(fmt::format("{}: larger than {} bytes", rel, max_bytes));
  return text;
}

struct StateOrderEntry {
  std::string id;
  std::string slug;
  std::string name;
};

// An absent field reads as an empty string and does not fail the list; an empty name is later
// replaced by the slug.
StateOrderEntry read_order_entry(const json::Json& value) {
  const json::Json& object = json::expect_object(value, "StateOrderEntry");
  return StateOrderEntry{
      .id = json::defaulted<std::string>(object, "id", ""),
      .slug = json::defaulted<std::string>(object, "slug", ""),
      .name = json::defaulted<std::string>(object, "name", ""),
  };
}

// Slugs come from a file agents edit and become file names.
bool is_safe_slug(std::string_view slug) {
  // A backslash is an ordinary character in a POSIX file name, so it needs a test of its own.
  return fs_util::is_single_component(slug) && slug.find('\\') == std::string_view::npos;
}

// Tries the project's own extension, then the other one: for slug `a` in a Vue project,
// `states/a.vue` and then `states/a.jsx`. Nothing comes back when neither can be read, and the
// caller leaves that state out.
std::optional<std::string> read_state_source(int project_fd, const fs::path& project_dir, const StateOrderEntry& entry,
                                             std::string_view ext, std::size_t max_bytes) {
  const std::string primary = fmt::format("states/{}.{}", entry.slug, ext);
  if (!is_safe_slug(entry.slug)) {
    log()->debug("[state-status] state file missing {}: not a plain file name", (project_dir / primary).string());
    return std::nullopt;
  }
  const std::string alternative = fmt::format("states/{}.{}", entry.slug, ext == "vue" ? "jsx" : "vue");
  std::string_view rel = primary;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool missing = false;
    try {
      return read_beneath(project_fd, rel, max_bytes, &missing);
    } catch (const std::exception& e) {
      // Only a file that does not exist leads to the other extension. One that is present but too
      // large or not regular ends the search, so its sibling never stands in for it.
      if (missing && attempt == 0) {
        rel = alternative;
        continue;
      }
      log()->debug("[state-status] state file missing {}: {}", (project_dir / rel).string(), format_chain(e));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- Design-system YAML ----

namespace yaml = live_source::manifest;

// `Theme.YAML` passes, as the comparison ignores case; `.yml` does not, because a leading dot
// starts a hidden name and not an extension.
bool has_yaml_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return false;
  const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  return ext == "yml" || ext == "yaml";
}

// Collects the keys of one design-system file; any shape other than the
// one expected throws, and the file is skipped.
class ScopeCollector {
 public:
  // The document is held by reference, and the nodes and texts handed out below point into it, so
  // it must outlive the collector.
  ScopeCollector(const yaml::Document& doc, std::size_t budget) : doc_(doc), budget_(budget) {}

  // Reads the root as a module, then each entry of `additionalModules`. This goes one level deep:
  // a list of that name inside such an entry is not looked at.
  void collect_root(DesignSystemScope& out) {
    if (!doc_.root)
      throw Error("empty document");
    const yaml::Node& root = node(*doc_.root);
    collect_module(root, out);
    if (auto modules = field(root, "additionalModules")) {
      for (const yaml::Node* module : items(*modules, "additionalModules"))
        collect_module(*module, out);
    }
  }

 private:
  // Resolves an alias to the node it names, whose id is in `first`, so callers see the real kind.
  // The bounds-checked `at` turns a bad id into an exception, which skips the file.
  const yaml::Node& node(yaml::NodeId id) const {
    const yaml::Node* n = &doc_.nodes.at(id);
    if (n->kind == yaml::NodeKind::Alias)
      n = &doc_.nodes.at(n->first);
    return *n;
  }

  // Only a plain scalar can be null; a quoted "null" stays a string.
  bool is_null(const yaml::Node& n) const {
    return n.kind == yaml::NodeKind::Scalar && n.plain && n.tag == 0 && yaml::is_null_form(text_of(n));
  }

  // For a scalar, `first` and `count` are an offset and a length in the shared text; for a mapping
  // or sequence they are a range in `kids`. Call this on scalars only.
  std::string_view text_of(const yaml::Node& n) const {
    return std::string_view(doc_.texts).substr(n.first, n.count);
  }

  // The value of `key`, absent when missing or null. Repeated keys throw.
  std::optional<const yaml::Node*> field(const yaml::Node& mapping, std::string_view key) const {
    if (mapping.kind != yaml::NodeKind::Mapping)
      throw Error("expected a mapping");
    std::optional<const yaml::Node*> found;
    // Keys and values alternate in `kids` and `count` covers both: two pairs make a count of 4,
    // with keys at 0 and 2 and values at 1 and 3.
    for (std::uint32_t i = 0; i + 1 < mapping.count; i += 2) {
      const yaml::Node& k = node(doc_.kids.at(mapping.first + i));
      if (k.kind != yaml::NodeKind::Scalar || text_of(k) != key)
        continue;
      if (found)
        throw Error(fmt::format("duplicate field `{}`", key));
      found = &node(doc_.kids.at(mapping.first + i + 1));
    }
    // Null is tested after the loop, so a repeated key is still an error when its first value was
    // null.
    if (found && is_null(**found))
      return std::nullopt;
    return found;
  }

  std::vector<const yaml::Node*> items(const yaml::Node* sequence, std::string_view key) {
    if (sequence->kind != yaml::NodeKind::Sequence)
      throw Error(fmt::format("`{}`: expected a sequence", key));
    std::vector<const yaml::Node*> out;
    for (std::uint32_t i = 0; i < sequence->count; ++i) {
      // The budget is shared by all lists read from one document. A budget of 2 lets two entries
      // through and throws at the third. A list reached again through an alias is charged again,
      // which bounds the work a small file can cause.
      if (budget_-- == 0)
        throw Error("too many entries");
      out.push_back(&node(doc_.kids.at(sequence->first + i)));
    }
    return out;
  }

  // The text is taken as written, whatever type YAML would give it: an unquoted 42 is the name
  // "42".
  std::string_view scalar(const yaml::Node& n, std::string_view key) const {
    if (n.kind != yaml::NodeKind::Scalar)
      throw Error(fmt::format("`{}`: expected a string", key));
    return text_of(n);
  }

  // Both fields are optional, and empty names are dropped.
  void collect_module(const yaml::Node& module, DesignSystemScope& out) {
    if (auto scope = field(module, "scope")) {
      for (const yaml::Node* entry : items(*scope, "scope")) {
        if (std::string_view name = scalar(*entry, "scope"); !name.empty())
          out.scope.emplace_back(name);
      }
    }
    if (auto ns = field(module, "scopeNamespace")) {
      if (std::string_view name = scalar(**ns, "scopeNamespace"); !name.empty())
        out.scope_namespaces.emplace_back(name);
    }
  }

  const yaml::Document& doc_;
  std::size_t budget_;
};

// Accepts exactly one YAML document per file; the second `next` is there to detect another.
void collect_file(const std::string& text, std::size_t budget, DesignSystemScope& out) {
  yaml::DocumentStream stream(text, 64);
  yaml::Document doc;
  if (!stream.next(doc))
    throw Error("no YAML document");
  yaml::Document extra;
  if (stream.next(extra))
    throw Error("more than one YAML document");
  // Names gather in a local scope first, so a file that throws halfway adds nothing to `out`.
  DesignSystemScope found;
  ScopeCollector(doc, budget).collect_root(found);
  out.scope.insert(out.scope.end(), found.scope.begin(), found.scope.end());
  out.scope_namespaces.insert(out.scope_namespaces.end(), found.scope_namespaces.begin(), found.scope_namespaces.end());
}

// `std::unique` removes only equal neighbours, hence the sort before it.
void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// ---- The pass ----

state_validator::StateError runtime_error_of(const convex_client::StateRenderRuntimeError& error) {
  return {.message = error.message,
          .identifier = error.offending_component,
          .hint_title = error.hint_title,
          .hint_suggestion = error.hint_suggestion,
          .error_class = state_validator::ErrorClass::Runtime};
}

// Converts a reported line or column. Absent, NaN, zero and negative values give 0, fractions are
// cut (12.7 becomes 12), and 5e9 becomes 4294967295, since casting a double outside the target's
// range is undefined.
std::uint32_t position(const std::optional<double>& value) {
  if (!value || std::isnan(*value) || *value <= 0)
    return 0;
  if (*value >= 4294967295.0)
    return 4294967295u;
  return static_cast<std::uint32_t>(*value);
}

// A clock reading before the epoch counts as 0.
double wall_ms(const Clock& clock) { return static_cast<double>(std::max<std::int64_t>(0, clock.now_ms())); }

struct StatesRead {
  bool vue = false;
  std::vector<StateOnDisk> states;
  DesignSystemScope scope;
};

// Does all the reading of a pass in one blocking call. Without states it returns early, with the
// scope left empty and the workspace never looked at.
StatesRead read_project(const fs::path& project_dir, const ReadLimits& limits) {
  StatesRead read;
  read.vue = read_project_framework(project_dir) == "vue";
  read.states = read_states_on_disk(project_dir, read.vue ? "vue" : "jsx", limits);
  if (read.states.empty())
    return read;
  const fs::path workspace = project_dir.parent_path();
  // A relative `demo` has an empty parent and `/` is its own parent; neither leads to a workspace
  // folder.
  if (workspace.empty() || workspace == project_dir)
    throw Error(fmt::format("project_folder has no parent: {}", project_dir.string()));
  read.scope = read_workspace_scope(workspace, limits);
  return read;
}

// Binds one set of options to the interface; each call runs the free function with its own copy of
// them.
class ValidatingStatusWriter final : public StatusFileWriter {
 public:
  explicit ValidatingStatusWriter(ValidationOptions options) : options_(std::move(options)) {}

  asio::awaitable<std::vector<StateValidationResult>> validate_and_write_status_file(
      fs::path project_dir, std::optional<RuntimeStatusSnapshot> runtime, SyncHealth health) override {
    // The namespace is needed: inside the class the bare name would find this method.
    co_return co_await state_status::validate_and_write_status_file(std::move(project_dir), std::move(runtime), health,
                                                                    options_);
  }

 private:
  const ValidationOptions options_;
};

}  // namespace

// A project folder or order file that cannot be opened means no states, while an order file that
// does not parse throws. Entries whose source cannot be read are left out and the rest keep their
// order.
std::vector<StateOnDisk> read_states_on_disk(const fs::path& project_dir, std::string_view ext,
                                             const ReadLimits& limits) {
  const fs::path order_path = project_dir / "states" / "_order.json";
  fs_util::UniqueFd project_fd = open_dir(project_dir);
  if (!project_fd)
    return {};
  std::string order_text;
  try {
    order_text = read_beneath(project_fd.get(), "states/_order.json", limits.max_order_bytes);
  } catch (const std::exception&) {
    return {};  // no order file is no states yet
  }
  std::vector<StateOrderEntry> entries;
  try {
    entries = json::read_array(json::parse_strict(order_text), read_order_entry);
  } catch (...) {
    with_context("parsing {}", order_path.string());
  }
  // The limit counts listed entries before their files are read, so unreadable ones use it up too.
  if (entries.size() > limits.max_states) {
    log()->warn("[state-status] {} lists {} states; checking the first {}", order_path.string(), entries.size(),
                limits.max_states);
    entries.resize(limits.max_states);
  }
  std::vector<StateOnDisk> states;
  for (StateOrderEntry& entry : entries) {
    std::optional<std::string> code = read_state_source(project_fd.get(), project_dir, entry, ext, limits.max_state_bytes);
    if (!code)
      continue;
    std::string name = entry.name.empty() ? entry.slug : std::move(entry.name);
    states.push_back(StateOnDisk{std::move(entry.slug), std::move(entry.id), std::move(name), std::move(*code)});
  }
  return states;
}

// Falls back to "react" for whatever goes wrong: no file, broken JSON, a root that is no object,
// or no `framework` field.
std::string read_project_framework(const fs::path& project_dir) {
  try {
    const json::Json meta = json::parse_strict(fs_util::read_file(project_dir / "project.json"));
    if (!meta.is_object())
      return "react";
    return json::optional<std::string>(meta, "framework").value_or("react");
  } catch (const std::exception&) {
    return "react";
  }
}

// Merges the names from the YAML files directly in `_design-systems`. Without that folder the
// scope is empty, and a file that cannot be read or parsed is logged and passed over.
DesignSystemScope read_workspace_scope(const fs::path& workspace_dir, const ReadLimits& limits) {
  DesignSystemScope scope;
  std::error_code ec;
  fs::directory_iterator it(workspace_dir / "_design-systems", ec);
  if (ec)
    return scope;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    const fs::path path = it->path();
    if (!has_yaml_extension(path))
      continue;
    std::string text;
    try {
      text = fs_util::read_file(path, limits.max_yaml_bytes);
    } catch (const std::exception& e) {
      log()->debug("[state-status] skip unreadable DS yaml {}: {}", path.string(), format_chain(e));
      continue;
    }
    try {
      collect_file(text, limits.max_scope_entries, scope);
    } catch (const std::exception& e) {
      log()->debug("[state-status] skip unparseable DS yaml {}: {}", path.string(), format_chain(e));
    }
  }
  // Directory order is unspecified and files may repeat names; sorting gives the validator the
  // same scope on every run.
  sort_unique(scope.scope);
  sort_unique(scope.scope_namespaces);
  return scope;
}

// No value means nothing is known about the state: there is no snapshot, or no row and no fresh
// canvas. A fresh canvas without a row for it gives a default status instead. If an id has several
// rows, the first counts.
std::optional<RuntimeStatus> build_runtime_status(std::string_view state_id,
                                                  const std::optional<RuntimeStatusSnapshot>& snapshot) {
  if (!snapshot)
    return std::nullopt;
  const auto row = std::find_if(snapshot->rows.begin(), snapshot->rows.end(),
                                [&](const convex_client::StateRenderStatusRow& r) { return r.state_id == state_id; });
  if (row == snapshot->rows.end()) {
    if (snapshot->has_fresh_presence)
      return RuntimeStatus{};
    return std::nullopt;
  }
  double age_ms = snapshot->fetched_at_ms - row->reported_at;
  // Written as a negation because every comparison with NaN is false; `age_ms <= 0` would let NaN
  // through to the cast below.
  if (!(age_ms > 0))
    age_ms = 0;  // a clock ahead of ours, or NaN
  RuntimeStatus status;
  const double secs = std::floor(age_ms / 1000);
  // The bound is 2^64 as a double; from there on the cast would be undefined, so the age is
  // capped.
  status.age_secs = secs >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(secs);
  // Staleness is judged on milliseconds, not whole seconds: 60,000 ms is still fresh, while 60,001
  // ms is stale though both show 60 seconds.
  status.stale = age_ms > kStaleAfterMs;
  // When a row carries both errors, the runtime error wins and the parse error is not shown.
  if (row->runtime_error) {
    status.error = runtime_error_of(*row->runtime_error);
  } else if (row->parse_error) {
    status.error = state_validator::StateError{.message = row->parse_error->message,
                                               .line = position(row->parse_error->line),
                                               .column = position(row->parse_error->column),
                                               .error_class = state_validator::ErrorClass::Parse};
  }
  return status;
}

asio::awaitable<std::vector<StateValidationResult>> validate_and_write_status_file(
    fs::path project_dir, std::optional<RuntimeStatusSnapshot> runtime, SyncHealth health, ValidationOptions options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  auto read_work = [&project_dir, &options] { return read_project(project_dir, options.limits); };
  StatesRead read = co_await runtime::run_blocking(std::move(read_work));
  // With no states the pass ends here and leaves an existing `_status.md` as it was.
  if (read.states.empty())
    co_return std::vector<StateValidationResult>{};

  const std::string ext = read.vue ? "vue" : "jsx";
  std::vector<StateValidationResult> results;
  std::vector<agent_docs::StateStatusItem> items;
  // States are checked one at a time, each adding one entry to `results` and one to `items`, so
  // the two lists stay in step.
  for (StateOnDisk& state : read.states) {
    agent_docs::StaticStatus static_status;
    std::optional<convex_client::StateRenderParseError> parse_error;
    try {
      std::vector<state_validator::StateError> errors =
          co_await state_validator::run_validator(std::move(state.code), read.scope, read.vue, options.run);
      // The result carries only the first finding, whatever its class; the document gets them all.
      // It is copied before the list is moved away below.
      if (!errors.empty()) {
        parse_error = convex_client::StateRenderParseError{.message = errors.front().message,
                                                           .line = errors.front().line,
                                                           .column = errors.front().column};
      }
      static_status = agent_docs::StaticChecked{std::move(errors), wall_ms(clock)};
    } catch (const std::exception& e) {
      // A cancellation must leave the loop, or it would be recorded as a failed check and the pass
      // would go on to the next state.
      if (runtime::chain_is_cancellation(e))
        throw;
      // The text goes only to the document; in the returned results this state has no parse error.
      static_status = agent_docs::StaticInfraError{format_chain(e)};
    }
    // Id and slug are copied here because the next statement moves the slug out and still needs
    // the id to find the canvas row.
    results.push_back({std::move(parse_error), state.id, state.slug});
    items.push_back({std::move(state.slug), std::move(state.name), build_runtime_status(state.id, runtime),
                     std::move(static_status), ext});
  }

  std::string document = agent_docs::state_status_md(items, health, ext);
  // The closure owns the path and the text it writes.
  auto write_work = [path = project_dir / "_status.md", document = std::move(document)] {
    agent_docs::write_if_changed(path, document);
  };
  // The results are returned only after the write, so if it throws the caller gets none.
  co_await runtime::run_blocking(std::move(write_work));
  co_return results;
}

// The options are kept for the writer's whole life and apply to each pass it runs.
std::shared_ptr<StatusFileWriter> make_status_file_writer(ValidationOptions options) {
  return std::make_shared<ValidatingStatusWriter>(std::move(options));
}

}  // namespace vellumtide::state_status
