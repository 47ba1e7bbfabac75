// The subcommands of `design-system import`; the `import` command itself
// (its texts, and that a subcommand is required) is design-system's.
#include "cli/definitions.hpp"

namespace vellumtide::cli {

void define_ds_import(Command import) {
  for (const char* name : {"start", "status", "publish", "refine", "cancel"})
    import.subcommand(name, "");
}

DsImportCmd read_ds_import(const Matches& matches) {
  static constexpr SubcommandReader<DsImportCmd> kSubcommands[] = {
      {"start", [](const Matches&) -> DsImportCmd { return DsImportStart{}; }},
      {"status", [](const Matches&) -> DsImportCmd { return DsImportStatus{}; }},
      {"publish", [](const Matches&) -> DsImportCmd { return DsImportPublish{}; }},
      {"refine", [](const Matches&) -> DsImportCmd { return DsImportRefine{}; }},
      {"cancel", [](const Matches&) -> DsImportCmd { return DsImportCancel{}; }},
  };
  return read_subcommand(matches, kSubcommands);
}

}  // namespace vellumtide::cli
