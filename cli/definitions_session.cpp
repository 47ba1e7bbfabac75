// login, logout, auth, sync.
#include "cli/definitions.hpp"

namespace vellumtide::cli {
namespace {

// These four texts each serve twice, as the short description in a command list and as the first
// argument of long_text for the long one.
constexpr std::string_view kLoginAbout = "Sign in through your browser and store a session locally";
constexpr std::string_view kAuthStatusAbout = "Show which credentials this machine holds and when they expire";
constexpr std::string_view kSyncAbout = "Materialize all accessible projects into <folder> and sync live";
constexpr std::string_view kSyncStatusAbout = "Report whether the desktop app is actually syncing";

}  // namespace

// No argument is required and no conflicts are declared, so the parser accepts any mix. Choosing
// between browser and password is left to the code that receives Login, since it also depends on
// whether there is a terminal.
void define_login(Command root) {
  root.subcommand("login", std::string(kLoginAbout))
      .long_about(long_text(kLoginAbout, {
          "Opens the Vellumtide sign-in page, which covers Google and GitHub as well as email and password. Pass "
          "`--email` to sign in with a password in the terminal instead, with the password in "
          "`VELLUMTIDE_PASSWORD`. That is also the automatic path when there is no TTY."}))
      .arg({.id = "url"})
      .arg({.id = "email", .help = "Sign in with this email + password instead of opening a browser"})
      .arg({.id = "signup",
            .kind = Arg::Kind::Flag,
            .help = "Create a new account instead of signing in. Password flow only; the browser page has its own "
                    "sign-up"})
      .arg({.id = "site_url",
            .help = "Host serving the sign-in page (or `VELLUMTIDE_SITE_URL`). Only needed alongside a `--url` "
                    "pointing at a non-default deployment; the page must live on the host that owns that "
                    "deployment"})
      .arg({.id = "no_browser",
            .kind = Arg::Kind::Flag,
            .help = "Print the sign-in URL instead of opening a browser. Use this when the default browser is not "
                    "the one you are signed in to, or when you are on a remote host with the callback port "
                    "forwarded"})
      .arg({.id = "port",
            .kind = Arg::Kind::U16,
            .help = "Fix the local port the browser hands the ticket back on, instead of letting the OS pick. Pair "
                    "with `--no-browser` to sign in over SSH: `ssh -L 8976:127.0.0.1:8976 host`, then open the "
                    "printed URL in your own browser"});
}

// Takes no arguments, which is why read_logout ignores its matches and returns an empty value.
void define_logout(Command root) { root.subcommand("logout", "Sign this machine out, including the desktop app"); }

void define_auth(Command root) {
  Command auth = root.subcommand("auth",
                                 "Inspect stored credentials: which deployment, which state directory, and when "
                                 "each session expires. Reads only local files");
  auth.subcommand("status", std::string(kAuthStatusAbout))
      .long_about(long_text(kAuthStatusAbout, {
          "Answers, without touching the network, the questions that turn a five-minute auth problem into an "
          "afternoon: *which* deployment am I pointed at, *which* state directory am I reading, and is the session "
          "actually stale or is something else wrong."}))
      .arg({.id = "json", .kind = Arg::Kind::Flag, .help = std::string(kJsonHelp)});
  // A bare `auth` is rejected while parsing, because read_auth expects a chosen subcommand.
  auth.require_subcommand();
}

// Both the folder and the subcommand are optional to the parser. Requiring the folder would make
// `sync status` impossible, and requiring a subcommand would rule out plain `sync <folder>`.
void define_sync(Command root) {
  Command sync = root.subcommand("sync", std::string(kSyncAbout));
  sync.long_about(long_text(kSyncAbout, {"`vellumtide sync status` instead reports on the running desktop app's "
                                         "sync health. A folder literally named `status` needs `sync ./status`."}))
      .arg({.id = "folder", .kind = Arg::Kind::Path, .positional = true});
  // The word `status` is ambiguous in the folder's position and is taken as the subcommand;
  // `./status` reaches the folder instead. Excluding the parent's argument keeps the two forms
  // separate.
  sync.subcommand("status", std::string(kSyncStatusAbout))
      .long_about(long_text(kSyncStatusAbout, {
          "Answers, without touching the network, the question that used to need a log dive: is the daemon "
          "running, is it watching the folder you're editing, and has file watching stopped? A dead watcher is "
          "invisible otherwise — the menu bar reads \"Synced\" either way."}))
      .arg({.id = "json", .kind = Arg::Kind::Flag, .help = std::string(kJsonHelp)})
      .excludes_parent_arg("folder");
}

Login read_login(const Matches& m) {
  // An absent port means that the system picks one, so it stays optional instead of becoming a
  // number. When given, it is limited to 16 bits.
  return Login{
      .url = m.optional_text("url"),
      .email = m.optional_text("email"),
      .signup = m.flag("signup"),
      .site_url = m.optional_text("site_url"),
      .no_browser = m.flag("no_browser"),
      .port = m.optional_u16("port"),
  };
}

Logout read_logout(const Matches&) { return Logout{}; }

Auth read_auth(const Matches& matches) {
  // A further `auth` subcommand needs a row here as well as its definition in define_auth, under
  // the same name.
  static constexpr SubcommandReader<AuthCmd> kSubcommands[] = {
      {"status", [](const Matches& m) -> AuthCmd { return AuthStatus{.json = m.flag("json")}; }},
  };
  return Auth{read_subcommand(matches, kSubcommands)};
}

// Can't use read_subcommand as the other groups do, because having no subcommand is valid here.
// `sync work` gives a folder and no command; `sync status --json` gives SyncStatus with json true.
// The flag is read from the subcommand's own matches, where it was defined. A bare `sync` leaves
// both empty, which the caller must handle.
Sync read_sync(const Matches& matches) {
  Sync sync{.folder = matches.optional_path("folder"), .command = std::nullopt};
  // The one group whose subcommand is optional.
  if (auto chosen = matches.subcommand(); chosen && chosen->first == "status")
    sync.command = SyncStatus{.json = chosen->second.flag("json")};
  return sync;
}

}  // namespace vellumtide::cli
