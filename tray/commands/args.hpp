#pragma once
// The page's command arguments and the records answered to it.
//
// A command's arguments are one JSON object whose keys the readers look up
// by name; arguments that are not an object count every key as absent. A
// reader that cannot read its key throws `ArgError`, which the dispatcher
// turns into "invalid args `{key}` for command `{command}`: {reason}". The
// dispatcher checks every argument of a command's row before the body runs,
// so a body reads them again with the same readers and they cannot fail.
//
// Answers keep their keys in the order the page expects, so every record
// writes an `OrderedJson`.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace vellumtide::tray::commands {

// Why one argument could not be read. `missing()` is a required key that is
// absent (its reason names the command, which only the dispatcher knows);
// every other reason is the message.
class ArgError : public Error {
 public:
  ArgError(std::string key, std::string reason, bool missing = false);
  const std::string& key() const { return key_; }
  bool missing() const { return missing_; }

 private:
  std::string key_;
  bool missing_;
};

enum class ArgKind {
  text,
  secret_text,  // a type error names the JSON type, never the value
  optional_text,
  optional_bool,
  optional_texts,
  optional_aliases,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// One element of `aliases`: an object {"name", "path"} or an array of two
// strings, the name first.
struct WireAliasEntry {
  std::string name;
  std::string path;
  bool operator==(const WireAliasEntry&) const = default;
};

// The first key repeated inside each element of the top-level "aliases"
// array of an argument text, by element index (none where no key repeats).
// The parsed value keeps one of two equal keys, so only the text can tell.
using AliasRepeats = std::vector<std::optional<std::string>>;
// Empty for an empty or unreadable text.
AliasRepeats alias_repeats(std::string_view args_text);

// ---- Readers: `args` is what the page sent (any JSON value) ----

std::string text(const json::Json& args, std::string_view key);
std::string secret_text(const json::Json& args, std::string_view key);
std::optional<std::string> optional_text(const json::Json& args, std::string_view key);
std::optional<bool> optional_bool(const json::Json& args, std::string_view key);
std::optional<std::vector<std::string>> optional_texts(const json::Json& args, std::string_view key);
// `repeats` (from `alias_repeats`) adds the repeated-field check.
std::optional<std::vector<WireAliasEntry>> optional_aliases(const json::Json& args, std::string_view key,
                                                            const AliasRepeats* repeats = nullptr);

// The optional text `runKind`, `fallback` when absent or null.
std::string run_kind(const json::Json& args, std::string_view fallback);

// Reads `spec`'s key as its kind and drops the value.
void check(const json::Json& args, const ArgSpec& spec, const AliasRepeats* repeats = nullptr);

// ---- Bridge records ----

// The answer of `login` and `verify_email_code`: {"kind":"signedIn",
// "status":{…}} or {"kind":"verificationRequired","email":…}.
json::OrderedJson signed_in_outcome(json::OrderedJson status);
json::OrderedJson verification_required_outcome(std::string_view email);

struct CliInstallStatus {
  std::string target_path;
  std::optional<std::string> source_path;
  bool installed = false;
  std::optional<std::string> other_target;
};
json::OrderedJson to_json(const CliInstallStatus& status);

// {"challenge": …}
json::OrderedJson daemon_provision_challenge(std::string_view challenge);

// {"found": […], "conventions": […]}
json::OrderedJson panda_suggestions(std::span<const std::string> found, std::span<const std::string_view> conventions);

// A path as the page is given it: its text, bytes that are not UTF-8
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace vellumtide::tray::commands
