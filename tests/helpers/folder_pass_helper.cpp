// Started by the folder writer's kill test: writes one project folder over
// and over, each pass with every state's code changed, so every pass
// replaces every state file (keeping the old one in _trash first), until it
// is killed. Writes FOLDER/.started after its first pass.
//
//   folder_pass_helper FOLDER

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "core/base/error.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/yjs_schema.hpp"

int main(int argc, char** argv) {
  using namespace vellumtide;
  if (argc != 2) {
    std::fprintf(stderr, "usage: folder_pass_helper FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    ycrdt::Doc doc;
    auto states = yjs_schema::states_array(doc);
    {
      auto txn = doc.write();
      for (int i = 0; i < 5; ++i)
        states.push_back(txn, ycrdt::PrelimMap{{{"id", "s" + std::to_string(i)},
                                                {"name", "State " + std::to_string(i)},
                                                {"code", ycrdt::PrelimText{"<main/>\n"}}}});
    }
    for (std::uint64_t pass = 0;; ++pass) {
      {
        auto txn = doc.write();
        for (std::uint64_t i = 0; i < 5; ++i) {
          auto code = yjs_schema::state_code_text(*yjs_schema::map_at(states, txn, i), txn);
          code->insert(txn, 0, "<p>" + std::to_string(pass) + "</p>");
        }
      }
      serializer::write_ydoc_to_folder(doc, folder);
      if (pass == 0)
        std::fclose(std::fopen((folder / ".started").c_str(), "w"));
      // A few passes per run are enough; the trash copies stay few.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", format_chain(e).c_str());
    return 1;
  }
}
