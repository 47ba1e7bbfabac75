#pragma once
// One running app per user. The first launch becomes the primary: it holds
// a flock on `instance.lock` in a folder only its user may enter
// ($XDG_RUNTIME_DIR/vellumtide-tray, else ~/.vellumtide/run, both 0700) and
// serves `instance.sock` there. A later launch connects, hands over its
// links (none at all means "show yourself") and exits. A socket file left by
// a killed primary is replaced by whoever next takes the lock; the session
// bus is not used, because without one every launch would quietly be a
// primary and two apps would both sync.
//
// A message is a 4-byte big-endian length and a JSON list of URL strings,
// bounded in size, count, URL length and reading time; a peer of another
// uid, or one that sends anything else, is dropped without a word and the
// listener goes on. The primary answers a message it took with one byte.
//
// Threads: `claim` runs before the runtime exists and blocks for at most its
// patience. The primary's listener runs on a strand of the runtime; the
// links reach their listeners through `post_to_main`, in arrival order.
// Every public member may be called from any thread; the runtime given to
// `attach` outlives the object.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::single_instance {

struct Limits {
  std::size_t max_message_bytes = 64 * 1024;
  std::size_t max_urls = 16;
  std::size_t max_url_bytes = 8 * 1024;
  std::chrono::milliseconds read_timeout{2000};
  // Connections read at the same time; more are closed at once.
  std::size_t max_connections = 8;
};

struct Options {
  // Empty: `default_folder()`.
  std::filesystem::path folder;
  // The schemes whose URLs a launch carries as links.
  std::vector<std::string> schemes{"vellumtide"};
  Limits limits;
  // The only uid whose connections count; empty: this process's.
  std::optional<uid_t> peer_uid;
  // How long a second launch tries to reach a primary that holds the lock
  // but does not listen yet (it is starting, or just died).
  std::chrono::milliseconds patience{2000};
};

// $XDG_RUNTIME_DIR/vellumtide-tray when XDG_RUNTIME_DIR is set, else
// ~/.vellumtide/run. Throws Error without either.
std::filesystem::path default_folder();

// The arguments that are absolute URLs of one of `schemes` (compared
// lower-cased), in order.
std::vector<std::string> launch_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The wire form of a list of links, and its reading: Error on anything but a
// JSON array of at most `max_urls` strings of at most `max_url_bytes` each.
std::string encode_message(const std::vector<std::string>& urls);
std::vector<std::string> decode_message(std::string_view body, const Limits& limits);

// The primary's side: the app's deep-link facility.
class SingleInstance final : public shell::DeepLinks {
 public:
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts serving second launches (the shell calls it). Links that come
  // before a listener registers are held for it. `post_to_main` runs a call
  // on the shell's main thread; empty: on the listener's strand.
  void attach(boost::asio::any_io_executor executor,
              std::function<void(std::function<void()>)> post_to_main) override;

  // This launch's own links; none when it carried none.
  std::optional<std::vector<std::string>> current() override;
  void on_open_url(std::function<void(std::vector<std::string>)> listener) override;
  void on_reopen(std::function<void()> listener) override;
  // Removes the socket file and lets go of the lock, before the program
  // executes itself anew; the listener stops.
  void release() override;

  const std::filesystem::path& socket_path() const;

 private:
  struct Impl;
  friend struct Claimer;
  explicit SingleInstance(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The links went to the running primary; this launch is done.
struct HandedOver {};

// Becomes the primary, or hands `args`' links to the one running. Throws
// Error when neither works within the patience (the folder is not this
// user's, the primary does not answer, the links are too many).
std::variant<std::shared_ptr<SingleInstance>, HandedOver> claim(const std::vector<std::string>& args,
                                                                 const Options& options = {});

}  // namespace vellumtide::tray::single_instance
