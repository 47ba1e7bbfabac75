// Backend replies through the record readers: any input either reads or
// fails with an Error, never crashes or hangs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/backend/convex_records.hpp"

namespace {

using namespace vellumtide;
using namespace vellumtide::convex_client;

// Gives each reader its own try block, so one that refuses the value does not keep the next from
// seeing it. Only Error is swallowed: any other exception leaves the fuzz entry point and ends the
// run.
template <class Read>
void attempt(Read read, const json::Json& value) {
  try {
    read(value);
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Json value;
  try {
    // Input that is not strict JSON stops here, so the readers below only meet parsed values.
    value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {
    return 0;
  }
  attempt([](const json::Json& v) { return json::read_array(v, read_project_summary); }, value);
  attempt([](const json::Json& v) { return json::read_array(v, read_design_system_row); }, value);
  attempt([](const json::Json& v) { return json::read_array(v, read_api_token_summary); }, value);
  attempt(read_design_system_meta_slim, value);
  attempt(read_state_render_status_list, value);
  attempt(read_journey_import_run, value);
  attempt(read_design_system_import_run, value);
  attempt(read_preview_status, value);
  attempt(read_update_bytes_rows, value);
  // Here the results are kept and written back to JSON, so whatever a reader accepts must also get
  // through serialisation.
  try {
    auto list = read_state_render_status_list(value);
    render_status_rows_json(list.rows, std::nullopt).dump();
    auto status = read_design_system_status(value);
    to_json(status).dump();
  } catch (const Error&) {
  }
  return 0;
}
