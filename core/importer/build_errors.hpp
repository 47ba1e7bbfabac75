#pragma once
// Turning a failed bundler run into one titled error: known failure
// patterns of Vite, Rollup, esbuild, Node, Sass, PostCSS and the CSS-in-JS
// plugins, and the tailored diagnosis of an unresolved import. Pure text
// work; any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/backend/build_records.hpp"
#include "core/importer/workspace.hpp"

namespace vellumtide::importer::build_errors {

// The text strictly between the first `start` and the next `end` after it
// (possibly empty); none when either is missing.
std::optional<std::string_view> extract_between(std::string_view haystack, std::string_view start, std::string_view end);

// "lodash/fp" -> "lodash", "@scope/pkg/sub" -> "@scope/pkg", "/abs" -> "".
std::string_view package_name_of(std::string_view specifier);

struct UnresolvedImport {
  std::string specifier;
  std::optional<std::string> importer;

  bool operator==(const UnresolvedImport&) const = default;
};

// The first line naming an unresolved specifier (Rollup's "failed to
// resolve import" or esbuild's "Could not resolve"), with its importer when
// the line names one.
std::optional<UnresolvedImport> extract_unresolved_import(std::string_view log);

// The error for an unresolved specifier: a declared extra package, a package
// the canvas used to supply, a Vite alias, a workspace sibling, a path, or a
// missing npm package with the install command for the repository.
ImportError unresolved_import_error(std::string_view specifier, const std::optional<std::string>& importer,
                                    const std::optional<workspace::WorkspaceRoot>& root,
                                    const std::set<std::string>& extra_packages);

// The error for a known failure pattern of the log, none when no rule
// matches. The log is read as the bundler wrote it, escape sequences included.
std::optional<ImportError> classify(std::string_view log, const std::optional<workspace::WorkspaceRoot>& root,
                                    const std::set<std::string>& extra_packages);

}  // namespace vellumtide::importer::build_errors

namespace vellumtide::importer::bundler {

// Without CSI sequences (ESC "[" up to a final byte 0x40..0x7E; an
// unterminated one drops the rest). Another ESC is kept.
std::string strip_ansi(std::string_view text);

// The error section of a build log: from the first error-looking line, Node
// internals' stack frames skipped, at most `max_lines` lines and `max_bytes`
// bytes, with a note when cut. Empty when no line looks like an error.
std::string extract_error_excerpt_capped(std::string_view log, std::size_t max_lines, std::size_t max_bytes);

// The last `count` lines, trimmed.
std::string tail_lines(std::string_view text, std::size_t count);

}  // namespace vellumtide::importer::bundler
