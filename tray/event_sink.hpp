#pragma once
// Where the app's window events go: the shell's application handle, or a
// recording sink in tests. Implementations are safe from any thread.

#include <string_view>

#include "core/base/json.hpp"

namespace vellumtide::tray {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Emits `event` with `payload` to the app's windows. Failing to deliver it
  // is the sink's to log; the caller goes on.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
};

}  // namespace vellumtide::tray
