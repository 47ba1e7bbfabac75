// The live-source registry and a repository's record of its registrations
// are rewritten by both programs, by older and newer versions of them, and
// edited by hand; the bundle scanners read whatever a build emitted. Whatever
// the bytes: each record reader returns a record or throws Error, and what
// it returns is written back to text that reads as the same record; the
// scanners never fail and never point past the text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/error.hpp"
#include "core/live_source/live_source.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/scope_detect.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/js_lex.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::live_source;

void check(bool ok) {
  if (!ok)
    std::abort();
}

// A JSON number too large for a double reads as infinity and cannot be
// written back, so such records are exempt from the round trip.
bool finite(const sidecar::Sidecar& record) {
  for (const auto& entry : record.design_systems) {
    if (!std::isfinite(entry.created_at))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto entries = registry::parse(text);
    check(registry::parse(registry::serialize(entries)) == entries);
  } catch (const Error&) {
  }
  try {
    auto record = sidecar::parse(text);
    if (finite(record)) {
      auto again = sidecar::parse(sidecar::serialize(record));
      check(again.version == 2 && again.design_systems == record.design_systems);
    }
  } catch (const Error&) {
  }
  for (const js_lex::Span& span : js_lex::scan(text))
    check(span.start <= span.inner_start && span.inner_start <= span.inner_end && span.inner_end <= span.end &&
          span.end <= text.size());
  check(js_lex::strip_comments_and_literals(text).size() == text.size());
  (void)scope_detect::extract_named_exports(text);
  (void)yaml_is_live_source(text);
  return 0;
}
