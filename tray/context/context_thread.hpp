#pragma once
// The thread the start-up builds the application context on: 8 MiB of stack,
// its own name, joined before anything else starts. A builder that fails
// ends the process with exit code 101 before any window exists; a context
// half built is never handed on.

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vellumtide::tray::main {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextPanicExitCode = 101;

// Runs `work` on the context thread and waits for it. If the thread cannot be
// created, panics with "unable to create thread with 8MiB stack". If `work`
// throws, writes one line to standard error and exits the process with
// kContextPanicExitCode.
void run_on_context_thread(const std::function<void()>& work);

// The builder's result, built on the context thread.
template <class Builder>
std::invoke_result_t<Builder&> run_context_builder(Builder builder) {
  std::optional<std::invoke_result_t<Builder&>> result;
  run_on_context_thread([&] { result.emplace(builder()); });
  return std::move(*result);
}

}  // namespace vellumtide::tray::main
