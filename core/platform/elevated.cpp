/*
 * Runs a command through pkexec as a child process and turns its end into one of four outcomes.
 * Failures to spawn or wait become ElevatedCouldntRun; after that the exit status decides.
 * Standard error is turned into text only for a failure other than a dismissed prompt.
 */
#include "core/platform/elevated.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::platform {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxMessageBytes = 4 * 1024;
// pkexec's answer when the user dismissed its prompt.
constexpr int kDismissed = 126;

}  // namespace

std::string_view elevated_program() { return "pkexec"; }

asio::awaitable<ElevatedOutcome> run_elevated(std::vector<std::string> argv) {
  Command command{std::string(elevated_program())};
  command.append_args(argv);
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Pipe;
  CaptureOptions capture;
  capture.max_bytes_per_stream = kMaxMessageBytes;
  auto executor = co_await asio::this_coro::executor;
  // Optional so that the child can be built inside the try block and still be alive for the wait
  // below.
  std::optional<AsyncChild> child;
  try {
    child.emplace(AsyncChild::spawn(executor, command, SpawnOptions{.new_process_group = true}, capture));
  } catch (const std::exception& e) {
    co_return ElevatedCouldntRun{format_chain(e)};
  }
  std::optional<Output> output;
  try {
    output = co_await child->wait_with_output();
  } catch (const ProcessError& e) {
    co_return ElevatedCouldntRun{format_chain(e)};
  }
  const ExitStatus& status = output->status;
  if (status.success())
    co_return ElevatedOk{};
  if (status.code == kDismissed)
    co_return ElevatedCancelled{};
  const std::string error_text = text::from_utf8_lossy(output->stderr_bytes);
  std::string message(text::trim(error_text));
  // A failure that printed nothing but whitespace would otherwise carry an empty message.
  if (message.empty())
    message = fmt::format("{} exited with {}", elevated_program(), format_exit_status(status));
  co_return ElevatedFailed{std::move(message)};
}

}  // namespace vellumtide::platform
