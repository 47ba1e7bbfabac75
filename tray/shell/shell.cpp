// The platform-neutral part of the shell interface: no GTK here.
#include "tray/shell/shell.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::tray::shell {

// Held by shared pointer, so copies of a Responder in different threads or tasks see one
// `answered` flag.
struct Responder::Shared {
  std::shared_ptr<Channel> channel;
  std::atomic<bool> answered{false};

  void send(bool ok, std::string body) {
    // `exchange` sets the flag and returns its old value in one step, so just one caller sees
    // false. A separate load and store would let two threads both send.
    if (answered.exchange(true))
      return;
    channel->send(ok, std::move(body));
  }
};

Responder::Responder(std::shared_ptr<Channel> channel) : shared_(std::make_shared<Shared>()) {
  shared_->channel = std::move(channel);
}

// Invalid UTF-8 is replaced; the default handler would throw here and leave the call unanswered.
void Responder::resolve(const json::Json& value) const {
  shared_->send(true, value.dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

void Responder::resolve_ordered(const json::OrderedJson& value) const {
  shared_->send(true, value.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace));
}

// The text goes through Json to become a quoted string: `no "x"` is sent as `"no \"x\""`.
void Responder::reject(std::string message) const {
  shared_->send(false, json::Json(std::move(message)).dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

bool Responder::answered() const { return shared_->answered.load(); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

AppHandle::AppHandle(std::shared_ptr<Platform> platform, std::shared_ptr<AppState> state)
    : platform_(std::move(platform)), state_(std::move(state)) {}

void AppHandle::spawn(boost::asio::awaitable<void> task, std::string_view what) const {
  // `what` is copied because the caller's view may be gone when the task ends.
  boost::asio::co_spawn(platform_->executor(), std::move(task),
                        [what = std::string(what)](const std::exception_ptr& error) {
                          // The pointer is null when the task succeeded.
                          if (error && !runtime::is_cancellation(error))
                            spdlog::error("{} failed: {}", what, format_chain(error));
                        });
}

// Both owners are taken before the check, so neither can vanish between it and the return.
std::optional<AppHandle> WeakAppHandle::lock() const {
  std::shared_ptr<Platform> platform = platform_.lock();
  std::shared_ptr<AppState> state = state_.lock();
  if (!platform || !state)
    return std::nullopt;
  return AppHandle(std::move(platform), std::move(state));
}

void WeakAppHandle::emit(std::string_view name, const json::Json& payload) {
  if (std::shared_ptr<Platform> platform = platform_.lock())
    platform->emit(name, payload);
}

}  // namespace vellumtide::tray::shell
