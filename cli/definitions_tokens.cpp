/*
 * Defines the `tokens` command group for the parser and turns a parsed call into a typed record.
 * define_tokens hangs create, list and revoke under the root, and read_tokens later maps the
 * chosen one to an alternative of TokensCmd. The two functions meet only through strings: each
 * subcommand name and argument id given to the parser is looked up again when reading, so a rename
 * has to be made in both. No token is made or revoked here.
 */
#include "cli/definitions.hpp"

namespace vellumtide::cli {

void define_tokens(Command root) {
  Command tokens = root.subcommand(
      "tokens", "Create, list, and revoke workspace-scoped API tokens used by CI runners for headless publishing");
  tokens
      .subcommand("create",
                  "Create a new workspace-scoped API token. The plaintext value is printed exactly once — copy it "
                  "into your CI's secret store now, it can't be retrieved later. Server stores only `sha256(token)`")
      .arg({.id = "workspace",
            .help = "Target workspace — slug or id. The token is scoped to this workspace only",
            .required = true})
      .arg({.id = "name",
            .help = "Human-readable label for the token. Shown in `tokens list`. Examples: \"ci-production\", "
                    "\"release-pipeline\", \"design-system-rebuild\"",
            .required = true})
      // The help names a default the program does not apply: no --scope
      // sends no scopes and the backend decides.
      .arg({.id = "scope",
            .kind = Arg::Kind::List,
            .help = "What this token is allowed to do. Repeat to grant multiple scopes (e.g. `--scope "
                    "bundle:publish --scope pr-review:run`). Defaults to `bundle:publish` for back-compat with "
                    "pre-PR-review CI scripts. Allowed values: - `bundle:publish` — publish kind:live design-system "
                    "bundles from CI (`vellumtide publish`). - `pr-review:run`  — let the PR-review GitHub Action "
                    "queue visual-preview runs for pull requests",
            .possible_values = {"bundle:publish", "pr-review:run"}});
  tokens
      .subcommand("list",
                  "List active and revoked tokens for a workspace. Token plaintext is never displayed — only metadata")
      .hidden_alias("ls")
      .arg({.id = "workspace", .help = std::string(kWorkspaceRefHelp), .required = true});
  tokens
      .subcommand("revoke",
                  "Revoke a token. Subsequent `publish` calls with that token fail with \"Token not recognized or "
                  "revoked\"")
      .arg({.id = "workspace", .help = std::string(kWorkspaceRefHelp), .required = true})
      .arg({.id = "token",
            .help = "Token to revoke — name (from `tokens list`) or Convex id",
            .positional = true,
            .required = true})
      .arg({.id = "yes", .kind = Arg::Kind::Flag, .help = std::string(kYesHelp)});
  // read_tokens has no entry for a bare `tokens`, so the group has to insist on a subcommand.
  tokens.require_subcommand();
}

Tokens read_tokens(const Matches& matches) {
  // Keyed by the full subcommand names. The hidden alias `ls` has no entry, so the matches must
  // report it as `list`.
  static constexpr SubcommandReader<TokensCmd> kSubcommands[] = {
      {"create",
       [](const Matches& m) -> TokensCmd {
         // No default scope is filled in at this point. `--scope bundle:publish --scope
         // pr-review:run` gives a list of two entries.
         return TokensCreate{.workspace = m.text("workspace"), .name = m.text("name"), .scope = m.list("scope")};
       }},
      {"list", [](const Matches& m) -> TokensCmd { return TokensList{.workspace = m.text("workspace")}; }},
      {"revoke",
       [](const Matches& m) -> TokensCmd {
         // The token text goes on as typed, whether name or id, and `yes` is only recorded:
         // neither a lookup nor a confirmation happens here.
         return TokensRevoke{.workspace = m.text("workspace"), .token = m.text("token"), .yes = m.flag("yes")};
       }},
  };
  return Tokens{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
