/*
 * Starts a local edit of one design system component: it finds the component's source file in a
 * checkout on this machine, has the backend create a project for it, and prepares that project's
 * folder on disk. The component is first checked against the names declared in the design system's
 * YAML, then the checkout root and the source path are worked out. All of this comes before the
 * backend call, so a wrong name or a missing file creates nothing. After that call, trouble with
 * the local folder is only logged, because the project already exists and the daemon can create
 * the folder later.
 */
#include "cli/component_edit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/live_source/registry.hpp"
#include "core/manifest/manifest_raw.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/serve/folder_apply.hpp"
#include "core/state/folder_claims.hpp"
#include "core/state/folder_sources.hpp"
#include "core/state/settings.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using live_source::manifest::YamlValue;
namespace {

// Peels off tags however deeply they are nested, so callers see the plain value underneath. Null
// goes in and comes out as null, which lets lookups be chained without a check at each step.
const YamlValue* untagged(const YamlValue* value) {
  while (value != nullptr) {
    const auto* tagged = value->get_if<live_source::manifest::YamlTagged>();
    if (tagged == nullptr)
      return value;
    value = tagged->value.get();
  }
  return nullptr;
}

// Gives null when the value is not a mapping or the key is absent; keys that are not strings are
// passed over. The first match wins. The pointer leads into the mapping's own tree and is valid
// only while that tree lives.
const YamlValue* mapping_value(const YamlValue& mapping, std::string_view key) {
  const auto* pairs = mapping.get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return nullptr;
  for (const auto& [k, v] : *pairs) {
    const YamlValue* name = untagged(k.get());
    if (const auto* text = name ? name->get_if<std::string>() : nullptr; text != nullptr && *text == key)
      return untagged(v.get());
  }
  return nullptr;
}

// Uses stat, which follows links, so a link to a directory counts as one. A missing path, a broken
// link or a failed call gives false.
bool follows_to_directory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool follows_to_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Applied to directories met during the walk, not to the starting one, so a source tree that
// itself sits in a folder called build is still searched.
bool skipped_directory(std::string_view name) {
  return name == "dist" || name == ".git" || name == "build" || name == "node_modules";
}

// The dot is part of the extension and case matters, so `.TSX` is not accepted.
bool source_extension(std::string_view extension) {
  return extension == ".ts" || extension == ".js" || extension == ".tsx" || extension == ".jsx" ||
         extension == ".vue";
}

// Depth first from `start`; a directory reached again through a link is not
// walked twice, so a link cycle ends the branch.
std::vector<std::string> find_candidates(const fs::path& root, const fs::path& start, const std::string& component) {
  std::vector<std::string> candidates;
  std::set<fs::path> walked;
  std::vector<fs::path> stack{start};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    // The canonical path serves only as the visited key. The walk goes on with the path as
    // reached, so the results stay relative to the root even below a link. A directory that cannot
    // be resolved is skipped.
    fs::path canonical = fs::canonical(dir, error);
    if (error || !walked.insert(canonical).second)
      continue;
    // The error-code forms keep an unreadable directory from throwing. It ends the listing of that
    // directory only, and what was found before is kept.
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::path& path = it->path();
      if (follows_to_directory(path)) {
        if (!skipped_directory(path.filename().string()))
          stack.push_back(path);
        continue;
      }
      // Only the last extension is removed to get the stem, so for `Button` the file `Button.tsx`
      // matches, while `Button.test.tsx` has the stem `Button.test` and does not.
      if (text::from_utf8_lossy(path.stem().string()) != component ||
          !source_extension(text::from_utf8_lossy(path.extension().string())))
        continue;
      std::string relative = path.lexically_relative(root).string();
      std::replace(relative.begin(), relative.end(), '\\', '/');
      candidates.push_back(std::move(relative));
    }
  }
  // Directory order differs between file systems; sorting keeps the list in the ambiguity error
  // stable.
  std::stable_sort(candidates.begin(), candidates.end());
  return candidates;
}

// An explicit --repo decides alone: if it is not a directory the command fails rather than trying
// the other sources. Without it the registry is asked first, by workspace and slug, then the
// folder sources, by design system id.
fs::path checkout_root(const ComponentEdit& args, const DesignSystemRow& row, const CheckoutLookup& lookup) {
  if (args.repo) {
    if (!follows_to_directory(*args.repo))
      throw Error(fmt::format("--repo {} is not a directory.", args.repo->string()));
    return *args.repo;
  }
  // Either lookup may be left empty and is then skipped; calling an empty std::function would
  // throw.
  if (lookup.registry) {
    if (auto root = lookup.registry(row.workspace_id, row.slug))
      return *root;
  }
  if (lookup.folder_source) {
    if (auto root = lookup.folder_source(row.id))
      return *root;
  }
  throw Error(fmt::format(
      "This machine has no checkout registered for '{}'. Pass --repo <path> to the repository that holds the design "
      "system's source.",
      row.slug));
}

// The project folder under the sync folder, when both names from the
// backend are single safe folder names.
std::optional<fs::path> project_folder(const fs::path& sync_folder, const std::string& workspace_slug,
                                       const std::string& project_slug, std::string& refused) {
  // The first unsafe name is handed back through `refused` so the caller can log it. On success
  // `refused` is left untouched.
  for (const std::string& name : {workspace_slug, project_slug}) {
    if (!folder_claims::is_safe_folder_name(name)) {
      refused = name;
      return std::nullopt;
    }
  }
  return sync_folder / workspace_slug / project_slug;
}

std::string next_step(const std::optional<std::string>& framework) {
  // An absent framework compares unequal to "vue" and so gets the JSX advice.
  if (framework == "vue")
    return "Next: have your coding agent read that file and write `states/*.vue` — one frame per meaningful variant, "
           "each a `<template>` block. Inline per-variant rather than declaring helpers.";
  return "Next: have your coding agent read that file and write `states/*.jsx` — one frame per meaningful variant. "
         "Each frame is a single expression, so inline per-variant rather than declaring helpers.";
}

}  // namespace

// An empty result covers both unreadable YAML and a document with no component labels. The edit
// command takes it as nothing to check against and lets the name through.
std::vector<std::string> declared_component_names(std::string_view yaml) {
  std::optional<YamlValue> document = live_source::manifest::read_plain_value(yaml);
  if (!document)
    return {};
  // These pointers lead into `document`, so it must stay in scope until the labels have been
  // copied out.
  const YamlValue* root = untagged(&*document);
  const YamlValue* components = root ? mapping_value(*root, "components") : nullptr;
  const auto* items = components ? components->get_if<YamlValue::Sequence>() : nullptr;
  if (items == nullptr)
    return {};
  std::vector<std::string> names;
  // Items that are not mappings, or whose label is missing or not a string, are skipped without
  // failing the whole list.
  for (const auto& item : *items) {
    const YamlValue* entry = untagged(item.get());
    const YamlValue* label = entry ? mapping_value(*entry, "label") : nullptr;
    if (const auto* text = label ? label->get_if<std::string>() : nullptr)
      names.push_back(*text);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::string locate_component_source(const fs::path& root, const std::string& component,
                                    const std::optional<std::string>& source) {
  if (source) {
    // Leading slashes are removed because joining an absolute path would discard the root:
    // `/src/Button.tsx` becomes `src/Button.tsx`. For an empty or all-slash value the search finds
    // nothing, and the min keeps substr in range; the result is empty and fails the file test
    // below.
    std::string relative = source->substr(std::min(source->find_first_not_of('/'), source->size()));
    if (!follows_to_regular_file(root / relative))
      throw Error(fmt::format("--source {} does not exist under {}.", relative, root.string()));
    return relative;
  }
  folder_apply::WriteScope tree = folder_apply::derive_ds_source_tree(root);
  if (!tree || tree->empty())
    throw Error(fmt::format(
        "Couldn't work out which directory holds this design system's components: no readable vellumtide.yaml at "
        "{}. Pass --source <repo-relative-path>.",
        root.string()));
  // Only the first entry of the scope is searched. This is a reference into `tree`, which must
  // outlive its use.
  const std::string& prefix = tree->front();
  std::vector<std::string> candidates = find_candidates(root, root / prefix, component);
  // A single match is the only one accepted. None or several both end in an error that asks for
  // --source, so the command does not guess.
  if (candidates.size() == 1)
    return candidates.front();
  if (candidates.empty())
    throw Error(fmt::format("Couldn't find a source file named '{}' under {}/{}. Pass --source <repo-relative-path>.",
                            component, root.string(), prefix));
  std::string message = fmt::format("Several files could be '{}':", component);
  for (const std::string& candidate : candidates)
    message += "\n  " + candidate;
  throw Error(message + "\nPass --source to say which.");
}

// Builds the lookups that read this machine's own records. Both turn exceptions into an absent
// result, so a damaged file in one of them does not keep the other from being tried.
CheckoutLookup CheckoutLookup::standard() {
  CheckoutLookup lookup;
  lookup.registry = [](const std::string& workspace_id, const std::string& slug) -> std::optional<fs::path> {
    try {
      for (const auto& entry : live_source::registry::for_workspace(workspace_id))
        if (entry.slug == slug)
          return entry.repo_root;
    } catch (const std::exception&) {
      // An unreadable registry is one without the entry.
    }
    return std::nullopt;
  };
  lookup.folder_source = [](const std::string& design_system_id) -> std::optional<fs::path> {
    try {
      if (auto entry = folder_sources::resolve(design_system_id))
        return entry->root;
    } catch (const std::exception&) {
      // An unreadable file is a file without the entry.
    }
    return std::nullopt;
  };
  return lookup;
}

// The arguments are taken by value because this is a coroutine: the copies live in its frame and
// stay valid across each co_await, where references to a caller's temporaries might not.
asio::awaitable<void> cmd_component_edit(ComponentEdit args, CheckoutLookup lookup) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  const DesignSystemRow& row = resolved.row;
  std::vector<std::string> declared = declared_component_names(row.yaml);
  // The check applies only when names were found. The error lists them, already sorted, so the
  // user can correct a typo.
  if (!declared.empty() && std::find(declared.begin(), declared.end(), args.component) == declared.end())
    throw Error(fmt::format("'{}' is not a component of {}/{}. Declared: {}.", args.component,
                            resolved.workspace_label, row.slug, text::join(declared, ", ")));
  fs::path root = checkout_root(args, row, lookup);
  std::string source_path = locate_component_source(root, args.component, args.source);

  json::Json edit_args = {{"componentName", args.component},
                          {"componentSourcePath", source_path},
                          {"designSystemId", row.id},
                          {"workspaceId", row.workspace_id}};
  json::Json reply = co_await client.mutation("componentImports:createLocalEdit", std::move(edit_args));
  convex_client::LocalComponentEdit edit = context("parsing componentImports:createLocalEdit",
                                                   [&] { return convex_client::read_local_component_edit(reply); });

  // The settings are read after the backend call, so a machine without a sync folder still gets
  // the project created. The message says so and the command ends normally.
  std::optional<fs::path> sync_folder = settings::load_sync_folder();
  if (!sync_folder) {
    print_out(fmt::format("Created the component project ({}), but no sync folder is configured on this machine, so "
                          "there's nothing on disk to edit. Run `vellumtide sync <folder>` first.\n",
                          edit.slug));
    co_return;
  }
  auto log = logging::get("vellumtide::component");
  std::string refused;
  std::optional<fs::path> folder = project_folder(*sync_folder, resolved.workspace_label, edit.slug, refused);
  // The fallback is built for messages only. When a name was refused, this path is shown to the
  // user but not created here.
  fs::path shown_folder = folder.value_or(*sync_folder / resolved.workspace_label / edit.slug);
  if (!folder) {
    // Names from the backend become folders only when each is one plain name.
    log->warn("Couldn't create {}: '{}' cannot be a folder name. The daemon will materialize it on the next pass.",
              shown_folder.string(), refused);
  } else {
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error)
      log->warn("Couldn't create {}: {}. The daemon will materialize it on the next pass.", folder->string(),
                error.message());
    // Seeding is tried even if creating the folder failed, and has its own handler, so either step
    // can fail with a warning while the report is still printed.
    try {
      serializer::seed_component_json(*folder, row.id, row.slug, args.component, source_path);
    } catch (const std::exception& e) {
      log->warn("Couldn't seed _component.json: {}", format_chain(e));
    }
  }
  std::string report;
  // The backend may answer with a project that was already open. The extra line explains why no
  // new one appears, and the rest of the report is the same in both cases.
  if (edit.already_editing)
    report += fmt::format("'{}' is already being edited — opening that project rather than starting a second one.\n",
                          args.component);
  report += fmt::format("Component project: {}\n  source of truth: {}/{}\n\n{}\n", shown_folder.string(),
                        root.string(), source_path, next_step(row.framework));
  print_out(report);
}

}  // namespace vellumtide::cli
