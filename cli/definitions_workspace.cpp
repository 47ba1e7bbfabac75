/*
 * Defines the `workspace` command group and converts its matches into a Workspace record.
 * define_workspace runs before parsing and sets the names, ids and required arguments;
 * read_workspace runs after it and picks the reader for the subcommand that was chosen. Names and
 * ids are plain strings repeated in both functions, so they must stay identical.
 */
#include "cli/definitions.hpp"

namespace vellumtide::cli {

void define_workspace(Command root) {
  Command workspace = root.subcommand(
      "workspace",
      "Manage workspaces — create, list, rename, delete. Workspaces are the top-level container for projects, "
      "design systems, and members");
  workspace.subcommand("create", "Create a new workspace. The slug is derived from the name; the caller becomes its owner")
      .arg({.id = "name",
            .help = "Display name for the workspace. The slug is derived automatically (lower-case, hyphens). "
                    "Required",
            .required = true});
  workspace.subcommand("list", "List workspaces you belong to").hidden_alias("ls");
  // The workspace is positional while the new name is an option, so a call reads `workspace rename
  // acme --name "Acme Labs"`.
  workspace
      .subcommand("rename",
                  "Rename a workspace. Slug stays unless the new name is materially different from the existing "
                  "slug — matches the editor's behaviour. Owner-only")
      .arg({.id = "workspace", .help = std::string(kWorkspaceRefHelp), .positional = true, .required = true})
      .arg({.id = "name", .help = "New display name", .required = true});
  workspace
      .subcommand("rm",
                  "Delete a workspace and everything inside it (projects, design systems, snapshots, comments, "
                  "presence). Owner-only. Asks for confirmation unless `--yes` is given")
      .hidden_alias("delete")
      .arg({.id = "workspace", .help = std::string(kWorkspaceRefHelp), .positional = true, .required = true})
      .arg({.id = "yes", .kind = Arg::Kind::Flag, .help = std::string(kYesHelp)});
  workspace.require_subcommand();
}

Workspace read_workspace(const Matches& matches) {
  // `ls` and `delete` are aliases without entries here, so the matches must report them as `list`
  // and `rm`. A new subcommand needs an entry here as well as its definition.
  static constexpr SubcommandReader<WorkspaceCmd> kSubcommands[] = {
      {"create", [](const Matches& m) -> WorkspaceCmd { return WorkspaceCreate{.name = m.text("name")}; }},
      {"list", [](const Matches&) -> WorkspaceCmd { return WorkspaceList{}; }},
      {"rename",
       [](const Matches& m) -> WorkspaceCmd {
         return WorkspaceRename{.workspace = m.text("workspace"), .name = m.text("name")};
       }},
      {"rm",
       [](const Matches& m) -> WorkspaceCmd {
         // Carries the answer to the confirmation question along; asking it is left to the code
         // that runs the record.
         return WorkspaceRm{.workspace = m.text("workspace"), .yes = m.flag("yes")};
       }},
  };
  return Workspace{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
