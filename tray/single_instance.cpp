/*
 * Lets one process per folder hold a file lock and serve a Unix socket, while a later launch sends
 * its URLs there and waits for one byte of answer. `claim` decides which side a launch is on. On
 * the holding side, `attach` starts an accept loop on a strand; a connection's message is read,
 * decoded and given to `deliver`, which calls the listeners through the main-thread poster or
 * holds the URLs until one registers. The mutex guards what callers and the strand share. Launches
 * that connect before `attach` wait in the listen backlog.
 */
#include "tray/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/platform/dirs.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::tray::single_instance {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Stream = asio::local::stream_protocol;
using fs_util::UniqueFd;

// `release` unlinks the socket but leaves this file. If it were removed, two launches could lock
// different files of the same name and both become primary.
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr unsigned char kTaken = 1;
// Batches that came before any listener registered; more are dropped.
constexpr std::size_t kMaxHeldBatches = 16;

auto instance_log() { return logging::get("vellumtide_tray::single_instance"); }

// The folder opened without following a link, made if missing, and checked
// to be a directory of this user that no one else may enter.
UniqueFd private_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);  // a failure shows at the mkdir
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs_util::os_error(fmt::format("creating {}", folder.string()));
  // The checks below and the lock file's `openat` use this descriptor, so replacing the path in
  // between does not change which folder was checked.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    throw fs_util::os_error(fmt::format("opening {}", folder.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw fs_util::os_error(fmt::format("reading {}", folder.string()));
  if (st.st_uid != ::geteuid())
    throw Error(fmt::format("{} belongs to another user", folder.string()));
  // 0750 & 077 is 050, so such a folder is narrowed to 0700; one already at 0700 gives 0 and is
  // left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    throw fs_util::os_error(fmt::format("making {} private", folder.string()));
  return fd;
}

UniqueFd open_lock_file(int folder_fd, const fs::path& folder) {
  // O_CLOEXEC matters: a program executed from here would otherwise inherit the descriptor and
  // keep the flock after this process ends.
  UniqueFd fd(::openat(folder_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    throw fs_util::os_error(fmt::format("opening {}", (folder / kLockName).string()));
  return fd;
}

// Does not wait: false sends `claim` on to the socket. The kernel drops a flock when its holder
// dies, so a leftover lock file blocks nobody.
bool try_lock(int fd, const fs::path& folder) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    return true;
  if (errno == EWOULDBLOCK || errno == EINTR)
    return false;
  throw fs_util::os_error(fmt::format("locking {}", (folder / kLockName).string()));
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // `>=` keeps room for the closing zero: with Linux's 108-byte `sun_path`, a path of 107 bytes
  // fits and one of 108 throws.
  if (text.size() >= sizeof(address.sun_path))
    throw Error(fmt::format("{}: the path is too long for a socket", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Called with the lock held: no other primary can be serving the path, so
// a socket file there was left by one that died.
UniqueFd listening_socket(const fs::path& path) {
  const sockaddr_un address = socket_address(path);
  // `bind` fails on an existing file, even a dead socket, so the old one has to go first. ENOENT
  // is the normal case after a clean exit.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw fs_util::os_error(fmt::format("removing the old {}", path.string()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    throw fs_util::os_error("creating the instance socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    throw fs_util::os_error(fmt::format("binding {}", path.string()));
  // The mode is narrowed before `listen`: until then a connect is refused, so nobody gets in under
  // the mode the umask gave.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0)
    throw fs_util::os_error(fmt::format("listening on {}", path.string()));
  return fd;
}

// None when nobody listens there (yet, or any more).
std::optional<UniqueFd> connect_to(const fs::path& path) {
  const sockaddr_un address = socket_address(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    throw fs_util::os_error("creating a socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    return fd;
  // ENOENT is the gap before the primary binds or after it unlinks; ECONNREFUSED is a socket file
  // without a listener. Both can pass, so `claim` tries again.
  if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN)
    return std::nullopt;
  throw fs_util::os_error(fmt::format("connecting to {}", path.string()));
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1,500,000 µs, split into 1 s and 500,000 µs, since `tv_usec` must stay below a
  // million. The limit applies to each send or receive, not to the whole exchange, and 0 means no
  // limit.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The second launch's side: the message out, the primary's byte back.
void hand_over(const UniqueFd& fd, std::string_view message, std::chrono::milliseconds timeout) {
  set_timeouts(fd.get(), timeout);
  while (!message.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would by default end
    // the process. A send may take only part of the message; the loop goes on with the rest.
    const ssize_t sent = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
      throw Error("the running app did not take the links");
    if (sent < 0)
      throw fs_util::os_error("sending the links");
    message.remove_prefix(static_cast<std::size_t>(sent));
  }
  unsigned char answer = 0;
  ssize_t got = 0;
  do
    got = ::recv(fd.get(), &answer, 1, 0);
  while (got < 0 && errno == EINTR);
  // A timeout ends here too, as EAGAIN, and is reported as a system error, not as a refusal.
  if (got < 0 && errno != ECONNRESET)
    throw fs_util::os_error("waiting for the running app");
  // Closed, or reset for the bytes it left unread: refused.
  if (got <= 0 || answer != kTaken)
    throw Error("the running app did not take the links");
}

// The kernel records this uid when the peer connects, so it does not depend on what the peer
// sends. None compares unequal to a uid, so `accept_loop` refuses that peer too.
std::optional<uid_t> peer_uid_of(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
    return std::nullopt;
  return cred.uid;
}

asio::awaitable<std::string> read_message(Stream::socket& socket, std::size_t max_bytes) {
  std::array<unsigned char, 4> header{};
  co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
  // High byte first, as `encode_message` writes it: the bytes 0, 0, 1, 2 give 258.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the body is allocated, since the four bytes could ask for nearly 4 GiB.
  if (length > max_bytes)
    throw Error(fmt::format("a message of {} bytes (at most {})", length, max_bytes));
  std::string body(length, '\0');
  co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

}  // namespace

// ---- The primary ----

struct SingleInstance::Impl : std::enable_shared_from_this<Impl> {
  // This and the next three members are set by `Claimer::primary` before the object is shared and
  // stay unchanged, so the strand reads them without the mutex.
  fs::path socket_path;
  Limits limits;
  uid_t peer_uid = 0;
  std::optional<std::vector<std::string>> launch;

  std::mutex mutex;  // guards the members from here to the strand, that included
  // Open for as long as this process is the primary; closing it lets another launch take over.
  UniqueFd lock_fd;
  UniqueFd listen_fd;  // until `attach` gives it to the acceptor
  bool released = false;
  std::vector<std::function<void(std::vector<std::string>)>> url_listeners;
  std::vector<std::function<void()>> reopen_listeners;
  std::vector<std::vector<std::string>> held;
  std::function<void(std::function<void()>)> post_to_main;
  // Empty until `attach`, so it also tells whether `attach` has run.
  std::optional<asio::strand<asio::any_io_executor>> strand;

  // Confined to the strand.
  std::unique_ptr<Stream::acceptor> acceptor;
  std::size_t connections = 0;

  // Without a poster the call runs at once on the current thread. Call this without the mutex, as
  // a listener may call back into this object.
  void run_on_main(std::function<void()> call, const std::function<void(std::function<void()>)>& post) {
    if (post)
      post(std::move(call));
    else
      call();
  }

  // Picks the listeners under the mutex and calls them after letting it go. An empty list means a
  // launch without links and goes to the reopen listeners; with none registered it is dropped, not
  // held as links are.
  void deliver(std::vector<std::string> urls) {
    std::function<void()> call;
    std::function<void(std::function<void()>)> post;
    {
      std::lock_guard lock(mutex);
      if (released)
        return;
      post = post_to_main;
      if (urls.empty()) {
        if (reopen_listeners.empty())
          return;
        call = [listeners = reopen_listeners] {
          for (const auto& listener : listeners)
            listener();
        };
      } else if (url_listeners.empty()) {
        if (held.size() < kMaxHeldBatches)
          held.push_back(std::move(urls));
        return;
      } else {
        // The call owns copies, because it may run later on the main thread while another listener
        // is being added.
        call = [listeners = url_listeners, urls = std::move(urls)] {
          for (const auto& listener : listeners)
            listener(urls);
        };
      }
    }
    run_on_main(std::move(call), post);
  }

  // Handles one connection. If the message does not arrive whole or does not decode, the socket
  // closes with no byte sent, which `hand_over` reports as a refusal.
  asio::awaitable<void> serve(UniqueFd fd) {
    auto self = shared_from_this();
    // Gives the count back on every way out, exceptions included. Being declared after `self`, it
    // is destroyed first, while Impl still exists.
    struct Slot {
      Impl& impl;
      ~Slot() { --impl.connections; }
    } slot{*this};
    Stream::socket socket(*strand);
    socket.assign(Stream(), fd.release());
    try {
      // One timer covers header and body together, so a slow sender cannot extend its stay byte by
      // byte. Index 1 means the timer won.
      auto outcome = co_await runtime::race(read_message(socket, limits.max_message_bytes),
                                            runtime::sleep_for(limits.read_timeout));
      if (outcome.index() == 1) {
        instance_log()->warn("single-instance: dropping a launch that sent no whole message within {} ms",
                             limits.read_timeout.count());
        co_return;
      }
      // Delivered (or held) before the answer, so the launch that gets it
      // knows its links are in.
      deliver(decode_message(std::get<0>(outcome), limits));
      co_await asio::async_write(socket, asio::buffer(&kTaken, 1), asio::use_awaitable);
    } catch (const std::exception& e) {
      if (!runtime::is_cancellation(std::current_exception()))
        instance_log()->warn("single-instance: dropping a launch's message: {}", format_chain(e));
    }
  }

  asio::awaitable<void> accept_loop() {
    // Keeps Impl alive while the loop is suspended, even once SingleInstance is gone. Closing the
    // acceptor ends the wait and so frees it.
    auto self = shared_from_this();
    for (;;) {
      co_await acceptor->async_wait(Stream::acceptor::wait_read, asio::use_awaitable);
      // A plain descriptor lets the checks below refuse a peer with `continue`, which closes it.
      // The listening socket is non-blocking, so a peer that left after the wait cannot block the
      // strand here.
      UniqueFd fd(::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          instance_log()->warn("single-instance: accepting a launch failed: {}", std::strerror(errno));
          co_await runtime::sleep_for(std::chrono::milliseconds(100));  // out of descriptors: no spin
        }
        continue;
      }
      const auto uid = peer_uid_of(fd.get());
      if (uid != peer_uid) {
        instance_log()->warn("single-instance: refusing a connection from uid {}",
                             uid ? std::to_string(*uid) : std::string("unknown"));
        continue;
      }
      // With a limit of 8, eight connections are read side by side and a ninth is closed unread.
      if (connections >= limits.max_connections) {
        instance_log()->warn("single-instance: refusing a launch: {} others are being read", connections);
        continue;
      }
      // Counted here and not in `serve`, so the limit already includes a connection whose
      // coroutine has not started.
      ++connections;
      asio::co_spawn(*strand, serve(std::move(fd)), [](const std::exception_ptr&) {});
    }
  }

  // The acceptor belongs to the strand, so its close is posted there, and the captured pointer
  // keeps Impl alive until then. Without a strand there is no acceptor to close.
  void stop_listening(const std::optional<asio::strand<asio::any_io_executor>>& on) {
    if (on)
      asio::post(*on, [self = shared_from_this()] {
        if (self->acceptor)
          self->acceptor->close();
      });
  }
};

SingleInstance::SingleInstance(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::attach(asio::any_io_executor executor, std::function<void(std::function<void()>)> post_to_main) {
  std::lock_guard lock(impl_->mutex);
  // A second call, or one after `release`, does nothing: the listening descriptor has already been
  // given away or closed.
  if (impl_->released || impl_->strand)
    return;
  impl_->post_to_main = std::move(post_to_main);
  impl_->strand.emplace(asio::make_strand(executor));
  // The acceptor takes over the descriptor, so `release` will not close it a second time. It must
  // exist before the loop is spawned, which uses it at once.
  impl_->acceptor = std::make_unique<Stream::acceptor>(*impl_->strand, Stream(), impl_->listen_fd.release());
  asio::co_spawn(*impl_->strand, impl_->accept_loop(), [](const std::exception_ptr& error) {
    if (error && !runtime::is_cancellation(error))
      instance_log()->warn("single-instance: the listener stopped: {}", format_chain(error));
  });
}

// The primary's own launch URLs are found only here; they do not pass through `deliver`. Each call
// returns a copy and uses nothing up.
std::optional<std::vector<std::string>> SingleInstance::current() {
  std::lock_guard lock(impl_->mutex);
  return impl_->launch;
}

void SingleInstance::on_open_url(std::function<void(std::vector<std::string>)> listener) {
  std::vector<std::vector<std::string>> held;
  {
    std::lock_guard lock(impl_->mutex);
    // Adding the listener and taking the held batches is one locked step, so a batch arriving
    // meanwhile is either among those taken or finds the listener.
    impl_->url_listeners.push_back(std::move(listener));
    held = std::exchange(impl_->held, {});
  }
  // Done outside the lock, because `deliver` takes the same mutex and would deadlock.
  for (auto& batch : held)
    impl_->deliver(std::move(batch));
}

// Nothing is replayed: a launch without links that came before the first listener is not reported
// later.
void SingleInstance::on_reopen(std::function<void()> listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->reopen_listeners.push_back(std::move(listener));
}

void SingleInstance::release() {
  std::optional<asio::strand<asio::any_io_executor>> listening_on;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->released)
      return;
    // The socket file is removed while the lock is still held. With the lock closed first, a new
    // primary could bind at this path and lose its socket to our unlink.
    impl_->released = true;
    ::unlink(impl_->socket_path.c_str());
    impl_->listen_fd = UniqueFd();
    impl_->lock_fd = UniqueFd();  // closing it lets go of the flock
    listening_on = impl_->strand;
  }
  impl_->stop_listening(listening_on);
}

const fs::path& SingleInstance::socket_path() const { return impl_->socket_path; }

// ---- Claiming ----

fs::path default_folder() {
  // A variable set to nothing counts as unset; it would otherwise give a path relative to the
  // working directory.
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir != nullptr && *runtime_dir != '\0')
    return fs::path(runtime_dir) / "vellumtide-tray";
  if (auto home = platform::home_dir())
    return *home / ".vellumtide" / "run";
  throw Error("no folder for the instance socket: neither XDG_RUNTIME_DIR nor HOME is set");
}

// An argument without a scheme, such as `--hidden`, does not parse and is passed over. Schemes
// match without regard to case, but the link is kept as typed, with order and repeats.
std::vector<std::string> launch_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    auto parsed = boost::urls::parse_uri(arg);
    if (!parsed)
      continue;
    const std::string scheme = text::ascii_lower(parsed->scheme());
    for (const auto& wanted : schemes)
      if (scheme == text::ascii_lower(wanted)) {
        urls.push_back(arg);
        // Without this, a scheme listed twice, say as `demo` and `DEMO`, would add the same link
        // twice.
        break;
      }
  }
  return urls;
}

// A four-byte length, then compact JSON. No links gives the bytes 0, 0, 0, 2 and `[]`, which the
// primary's `deliver` treats as a reopen.
std::string encode_message(const std::vector<std::string>& urls) {
  const std::string body = json::Json(urls).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string message;
  message.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    message.push_back(static_cast<char>((length >> shift) & 0xFF));
  return message + body;
}

// Takes a batch whole or not at all: one bad entry throws and the good ones are lost with it. A
// size equal to its limit passes.
std::vector<std::string> decode_message(std::string_view body, const Limits& limits) {
  // Links may carry sign-in tickets: a parse error quotes none of the text.
  const json::Json value = json::parse_strict(body, {.quote_input = false});
  if (!value.is_array())
    throw Error("the message is not a list of links");
  if (value.size() > limits.max_urls)
    throw Error(fmt::format("{} links (at most {})", value.size(), limits.max_urls));
  std::vector<std::string> urls;
  for (const auto& entry : value) {
    if (!entry.is_string())
      throw Error("the message is not a list of links");
    const auto& url = entry.get_ref<const std::string&>();
    if (url.size() > limits.max_url_bytes)
      throw Error(fmt::format("a link of {} bytes (at most {})", url.size(), limits.max_url_bytes));
    urls.push_back(url);
  }
  return urls;
}

struct Claimer {
  // `lock_fd` must already hold the lock. If the socket cannot be set up, the exception closes it
  // and another launch may try.
  static std::shared_ptr<SingleInstance> primary(fs::path socket_path, const Options& options,
                                                 std::vector<std::string> urls, UniqueFd lock_fd) {
    auto impl = std::make_shared<SingleInstance::Impl>();
    impl->socket_path = std::move(socket_path);
    impl->limits = options.limits;
    impl->peer_uid = options.peer_uid.value_or(::geteuid());
    if (!urls.empty())
      impl->launch = std::move(urls);
    impl->listen_fd = listening_socket(impl->socket_path);
    impl->lock_fd = std::move(lock_fd);
    return std::shared_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
  }
};

// The lock is tried first in each round, so a launch that is waiting takes over if the primary
// dies.
std::variant<std::shared_ptr<SingleInstance>, HandedOver> claim(const std::vector<std::string>& args,
                                                                 const Options& options) {
  const fs::path folder = options.folder.empty() ? default_folder() : options.folder;
  const fs::path socket_path = folder / kSocketName;
  std::vector<std::string> urls = launch_urls(args, options.schemes);
  const std::string message = encode_message(urls);
  // What the primary would drop, refused here with a clear reason.
  decode_message(std::string_view(message).substr(4), options.limits);
  // The four length bytes are left out, as `read_message` compares the body alone with this limit.
  if (message.size() - 4 > options.limits.max_message_bytes)
    throw Error(fmt::format("the links take {} bytes (at most {})", message.size() - 4,
                            options.limits.max_message_bytes));

  UniqueFd folder_fd = private_folder(folder);
  UniqueFd lock_fd = open_lock_file(folder_fd.get(), folder);
  const auto deadline = std::chrono::steady_clock::now() + options.patience;
  for (;;) {
    if (try_lock(lock_fd.get(), folder))
      return Claimer::primary(socket_path, options, std::move(urls), std::move(lock_fd));
    if (auto connection = connect_to(socket_path)) {
      try {
        hand_over(*connection, message, options.limits.read_timeout);
      } catch (...) {
        with_context("handing the links to the running app");
      }
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error(fmt::format("another launch holds {} but does not answer on {}", (folder / kLockName).string(),
                              socket_path.string()));
    // Reached while the lock's holder has not bound its socket yet or is shutting down. A patience
    // of 100 ms gives about five rounds; zero still gives one try at lock and socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vellumtide::tray::single_instance
