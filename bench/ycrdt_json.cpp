// Applies the version-1 update files named on the command line, in order, to
// one fresh document and prints every root as JSON in yjs's toJSON form,
// roots sorted by name. Used by the interop tests (Node -> C++).
//
//   ycrdt_json UPDATE...

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "core/ycrdt/doc.hpp"

int main(int argc, char** argv) {
  using namespace vellumtide::ycrdt;
  Doc doc;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ycrdt_json: cannot open %s\n", argv[i]);
      return 2;
    }
    const Bytes update((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      auto txn = doc.write();
      txn.apply_update(update);
    } catch (const Error& e) {
      std::fprintf(stderr, "ycrdt_json: %s: %s\n", argv[i], e.what());
      return 1;
    }
  }
  auto txn = doc.read();
  std::cout << roots_to_json(txn) << "\n";
  return 0;
}
