/*
 * Starts a Node script as a child process, feeds it one envelope and turns its end and its output
 * into a report or an error. At the core is run: for a sandboxed call it first learns Node's
 * version, makes a temporary folder and may copy a compile cache into it, then it builds the
 * command line, spawns the child and collects its streams. run_for_whole_report calls run and
 * judges the result itself, while last_report_line judges a result the caller already has. Both
 * test for exit code 2 before they look at the output.
 */
#include "core/checks/node_checker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/node/embedded_node.hpp"
#include "core/node/node_manager.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::node_checker {

namespace asio = boost::asio;

namespace {

// With SIGPIPE ignored, a write to a checker that has closed its input fails with EPIPE instead of
// ending this process. call_once means that later runs do not overwrite a handler installed since.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace fs = std::filesystem;
using fs_util::UniqueFd;

constexpr int kReportFd = 3;

// `node --version` of each program once per process: the permission flags
// depend on it, and a Node is not swapped under a running program.
asio::awaitable<std::string> node_version(const std::string& program, const std::optional<std::string>& path) {
  // The lock covers only the map and is released before the co_await: the probe may take up to 20
  // seconds, and a coroutine may resume on another thread than the one that locked. Two first
  // callers can therefore both probe; emplace keeps the answer stored first.
  static std::mutex mutex;
  static std::map<std::string, std::string> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(program); it != known.end())
      co_return it->second;
  }
  auto probe = [program, path]() -> std::string {
    platform::Command command(program);
    command.arg("--version");
    command.clear_env = true;
    if (path)
      command.set_env("PATH", *path);
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Null;
    try {
      const platform::Output out = platform::run_sync(command, {.timeout = std::chrono::seconds(20)});
      return out.status.success() ? std::string(text::trim(text::from_utf8_lossy(out.stdout_bytes))) : std::string();
    } catch (const std::exception&) {
      return {};  // the spawn of the checker itself says why
    }
  };
  std::string version = co_await runtime::run_blocking(std::move(probe));
  std::lock_guard lock(mutex);
  known.emplace(program, version);
  co_return version;
}

// The run's own folder: HOME, TMPDIR and working folder of a sandboxed
// checker, removed with whatever is in it once the run is over.
struct RunFolder {
  fs::path path;
  std::optional<fs::path> compile_cache;  // the run's copy of the script's cache
  // mkdtemp fills in the X's of the pattern in place and creates the folder, so concurrent runs
  // get different ones. If it fails there is nothing to remove, and the destructor does not run
  // for an object whose constructor threw.
  RunFolder() {
    const fs::path parent = embedded_node::private_script_dir(embedded_node::script_temp_dir());
    std::string pattern = (parent / "vellumtide-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "creating the checker's folder");
    path = pattern;
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool has_compile_cache(std::string_view node_version) {
  const auto version = node_manager::parse_loose_version(node_version);
  return version && (version->major > 22 || (version->major == 22 && version->minor >= 1));
}

// Node keys its cache by the V8 flags, the heap limit among them: one
// cache per script and heap.
fs::path compile_cache_for(const Invocation& invocation) {
  // Both optionals must be set, which run checks before it gets here. A heap of 1024 MB gives the
  // subfolder heap-1024.
  return *invocation.compile_cache / fmt::format("heap-{}", invocation.sandbox->heap_mb);
}

// The script's own cache, written once by the script alone: a partial
// folder renamed into place, so racing programs never share a half-written
// one; older versions of the script's cache go.
void warm_compile_cache(const Invocation& invocation, const std::string& version) {
  const fs::path cache = compile_cache_for(invocation);
  std::error_code ec;
  if (fs::is_directory(cache, ec))
    return;
  const fs::path root = cache.parent_path();
  fs::create_directories(root, ec);
  // The partial folder sits beside its target, so the rename stays within one directory and the
  // final name appears only once the cache is complete.
  std::string pattern = (root / (cache.filename().string() + ".partial-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return;  // no cache: the run goes on without one
  const fs::path partial = pattern;
  platform::Command command(invocation.program);
  // These flags are not empty here: run asks for a cache only from Node 22.1 on, so the --allow
  // options below are understood.
  command.append_args(permission_flags(version));
  command.arg("--allow-fs-read=" + invocation.script.string());
  command.arg("--allow-fs-read=" + partial.string());
  command.arg("--allow-fs-write=" + partial.string());
  command.arg(fmt::format("--max-old-space-size={}", invocation.sandbox->heap_mb));
  command.arg(invocation.script.string());
  command.arg("--warm-compile-cache");
  command.clear_env = true;
  for (const auto& [name, value] : invocation.environment.value_or(minimal_environment()))
    command.set_env(name, value);
  command.set_env("NODE_COMPILE_CACHE", partial.string());
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  bool warmed = false;
  try {
    warmed = platform::run_sync(command, {.timeout = std::chrono::seconds(60)}).status.success();
  } catch (const std::exception&) {
  }
  // When two programs race, the second rename meets a folder that already holds files and fails;
  // the loser deletes its partial copy and the winner's cache serves both. A warm-up that failed
  // or timed out is dropped the same way, so a later run tries again.
  if (!warmed || ::rename(partial.c_str(), cache.c_str()) != 0) {
    fs::remove_all(partial, ec);
    return;
  }
  // The script's name carries its version: caches of other versions are stale.
  const std::string stem = invocation.compile_cache->filename().string();
  // The family is everything up to the last dash: state-validator-1a2b gives state-validator-.
  // Without a dash, rfind returns npos, npos + 1 wraps to 0, and the empty family removes nothing.
  const std::string family = stem.substr(0, stem.rfind('-') + 1);
  for (fs::directory_iterator it(invocation.compile_cache->parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != stem && !family.empty() && name.starts_with(family) && name.find(".partial-") == std::string::npos)
      fs::remove_all(it->path(), ec);
  }
}

// The order of the arguments matters: Node reads its own options only before the script's path and
// hands what follows to the script. run passes a folder for sandboxed runs only.
platform::Command command_for(const Invocation& invocation, std::string envelope, const std::string& version,
                              const RunFolder* folder) {
  platform::Command command(invocation.program);
  if (invocation.sandbox) {
    const std::vector<std::string> permission = permission_flags(version);
    command.append_args(permission);
    // A Node without the permission model would refuse the --allow options as unknown and not
    // start, so they are added only together with the flag that turns it on.
    if (!permission.empty()) {
      command.arg("--allow-fs-read=" + invocation.script.string());
      for (const auto& path : invocation.sandbox->readable)
        command.arg("--allow-fs-read=" + path.string());
      // Node uses its cache only where it may write it: the run's own copy.
      if (folder != nullptr && folder->compile_cache) {
        command.arg("--allow-fs-read=" + folder->compile_cache->string());
        command.arg("--allow-fs-write=" + folder->compile_cache->string());
      }
    }
    command.arg(fmt::format("--max-old-space-size={}", invocation.sandbox->heap_mb));
  }
  command.append_args(invocation.node_options);
  command.arg(invocation.script.string());
  command.append_args(invocation.script_args);
  if (invocation.environment) {
    command.clear_env = true;
    for (const auto& [name, value] : *invocation.environment)
      command.set_env(name, value);
  }
  // Set after the given environment, so the run's folder wins over a HOME or TMPDIR taken from
  // minimal_environment.
  if (folder != nullptr) {
    command.set_env("HOME", folder->path.string());
    command.set_env("TMPDIR", folder->path.string());
    command.current_dir(folder->path);
    if (folder->compile_cache)
      command.set_env("NODE_COMPILE_CACHE", folder->compile_cache->string());
  }
  command.stdin_mode = platform::Stdio::Pipe;
  command.stdin_bytes = std::move(envelope);
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  return command;
}

// Reads descriptor 3 to its end, keeping the head up to `limit`.
asio::awaitable<void> drain_report(asio::posix::stream_descriptor& pipe, std::string& out, std::size_t limit,
                                   bool& truncated) {
  std::array<char, 65536> chunk;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Reading goes on past the limit, so that the child does not block on a full pipe; the surplus
    // is dropped. With a limit of 10 and 8 bytes held, a read of 5 has room for 2, keeps those and
    // sets truncated. An exact fit does not set it.
    const std::size_t room = out.size() < limit ? limit - out.size() : 0;
    out.append(chunk.data(), std::min(room, n));
    truncated = truncated || n > room;
    if (ec)
      co_return;  // its end, or the reader gave up: what was read stands
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGINT: return "SIGINT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGXCPU: return "SIGXCPU";
    default: return nullptr;
  }
}

}  // namespace

std::vector<std::string> permission_flags(std::string_view node_version) {
  const auto version = node_manager::parse_loose_version(node_version);
  if (!version || version->major < 20)
    return {};
  // The newer name is tested per release line, not by one threshold: 22.13 and 23.5 give
  // --permission, while 22.12 and 23.4 fall through to the experimental flag.
  if (version->major > 23 || (version->major == 23 && version->minor >= 5) ||
      (version->major == 22 && version->minor >= 13))
    return {"--permission"};
  std::vector<std::string> flags = {"--experimental-permission"};
  if (version->major > 20 || version->minor >= 11)
    flags.emplace_back("--disable-warning=ExperimentalWarning");
  return flags;
}

std::uint64_t heap_for_input(std::size_t input_bytes, std::uint64_t base_mb, std::uint64_t mb_per_mb,
                             std::uint64_t cap_mb) {
  // Adding one byte less than a MiB before the shift rounds up: 0 bytes count as 0, 1 byte as 1,
  // and exactly 1 MiB stays 1. An input of 2.5 MiB counts as 3, so a base of 512 with 64 per MiB
  // gives 704, unless the cap is lower.
  const std::uint64_t input_mb = (static_cast<std::uint64_t>(input_bytes) + (1u << 20) - 1) >> 20;
  return std::min(cap_mb, base_mb + mb_per_mb * input_mb);
}

namespace {
bool out_of_memory(const RunResult& run) {
  const std::string_view err = run.stderr_bytes;
  return text::contains(err, "heap out of memory") || text::contains(err, "Allocation failed");
}
}  // namespace

bool ended_abnormally(const RunResult& run) {
  // The code is an optional: without one, both comparisons hold and the run counts as abnormal.
  return run.status.signal || out_of_memory(run) || (run.status.code != 0 && run.status.code != 1);
}

std::string ending(const RunResult& run) {
  // Memory comes first because V8 aborts when its heap is full: tested later, such a run would
  // read as killed by signal 6 (SIGABRT) and the cause would be lost.
  if (out_of_memory(run))
    return run.heap_mb ? fmt::format("ran out of memory (heap limit {} MB)", *run.heap_mb)
                       : std::string("ran out of memory");
  if (run.status.signal) {
    const char* name = signal_name(*run.status.signal);
    return name != nullptr ? fmt::format("was killed by signal {} ({})", *run.status.signal, name)
                           : fmt::format("was killed by signal {}", *run.status.signal);
  }
  return fmt::format("exited with code {}", run.status.code.value_or(-1));
}

asio::awaitable<std::optional<RunResult>> run(Invocation invocation, std::string envelope, Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  ignore_sigpipe_once();
  std::string version;
  if (invocation.sandbox) {
    std::optional<std::string> path;
    if (invocation.environment)
      for (const auto& [name, value] : *invocation.environment)
        if (name == "PATH")
          path = value;
    version = co_await node_version(invocation.program, path);
  }
  // Declared before the child, so it is destroyed after it, also when an exception unwinds: the
  // folder outlives the object that manages the process working in it.
  std::optional<RunFolder> folder;
  if (invocation.sandbox) {
    folder.emplace();
    if (invocation.compile_cache && has_compile_cache(version)) {
      // If the warm-up left no cache, the copy fails, ec is set and the run goes on without one.
      auto copy = [&invocation, &version, &folder] {
        warm_compile_cache(invocation, version);
        std::error_code ec;
        const fs::path mine = folder->path / "compile-cache";
        fs::copy(compile_cache_for(invocation), mine, fs::copy_options::recursive, ec);
        return ec ? std::optional<fs::path>() : std::optional(mine);
      };
      folder->compile_cache = co_await runtime::run_blocking(std::move(copy));
    }
  }
  const platform::Command command = command_for(invocation, std::move(envelope), version, folder ? &*folder : nullptr);
  platform::CaptureOptions capture;
  capture.max_bytes_per_stream = limits.max_output_bytes;
  capture.kill_at_once = true;
  capture.timeout_after_input = true;
  capture.end_group_at_exit = true;

  // For the default heap of 1024 MB the limit below is 1024 * 2 + 4096 = 6144 MiB, which the shift
  // turns into bytes.
  platform::SpawnOptions spawn{.new_process_group = true, .die_with_parent = true};
  if (invocation.sandbox)  // the heap, twice over, and room for Node's own reservations
    spawn.address_space_limit = (invocation.sandbox->heap_mb * 2 + 4096) << 20;
  UniqueFd report_read;
  UniqueFd report_write;
  if (invocation.report_on_fd3) {
    int fds[2];
    // O_CLOEXEC keeps the pipe from leaking into other programs this process starts meanwhile: a
    // stray copy of the write end would hold off the end of file that drain_report waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "creating the report pipe");
    report_read = UniqueFd(fds[0]);
    report_write = UniqueFd(fds[1]);
    spawn.extra_fds.emplace_back(kReportFd, report_write.get());
  }

  const auto executor = co_await asio::this_coro::executor;
  std::optional<platform::AsyncChild> child;
  try {
    child.emplace(platform::AsyncChild::spawn(executor, command, spawn, capture));
  } catch (...) {
    with_context("spawning `{} {}`", invocation.program, invocation.script.string());
  }
  // Must come before the wait: while this process held a write end, drain_report would not see the
  // end of the pipe and run would not return.
  report_write = UniqueFd();  // the child's copy is the only writer now

  std::optional<platform::Output> output;
  std::string report;
  bool report_truncated = false;
  std::exception_ptr failure;
  try {
    if (report_read) {
      asio::posix::stream_descriptor pipe(executor, report_read.release());
      // Both waits run at once, because reading only after the exit would block a child whose
      // report fills the pipe. If one side throws, the other is cancelled.
      output = co_await (child->wait_with_output(limits.deadline) &&
                         drain_report(pipe, report, limits.max_output_bytes, report_truncated));
    } else {
      output = co_await child->wait_with_output(limits.deadline);
    }
  } catch (...) {
    // A handler may not contain co_await, so the exception is kept and the cancellation state is
    // asked after the catch block.
    failure = std::current_exception();
  }
  if (failure) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      with_context("awaiting {} output", invocation.name);
    }
  }
  if (!output)
    co_return std::nullopt;
  co_return RunResult{
      .status = output->status,
      .stdout_bytes = std::move(output->stdout_bytes),
      .stderr_bytes = std::move(output->stderr_bytes),
      .report_bytes = std::move(report),
      .output_truncated = output->stdout_dropped > 0 || output->stderr_dropped > 0 || report_truncated,
      .heap_mb = invocation.sandbox ? std::optional(invocation.sandbox->heap_mb) : std::nullopt,
  };
}

void throw_if_checker_failed(const RunResult& run, std::string_view name) {
  // A checker's own text can be long or hold control characters: quoted as
  // an excerpt, so an error line stays bounded and safe to print.
  if (run.status.code == 2)
    throw Error(fmt::format("{} reported infra failure (exit 2): {}", name,
                            text::error_excerpt(text::trim(text::from_utf8_lossy(run.stderr_bytes)))));
}

std::string last_report_line(const RunResult& run, std::string_view name) {
  throw_if_checker_failed(run, name);
  if (!text::is_valid_utf8(run.stdout_bytes))
    throw Error(fmt::format("{} stdout was not utf-8", name));
  const std::vector<std::string_view> lines = text::lines(run.stdout_bytes);
  // Searched from the end, so trailing blank lines and earlier chatter are skipped: the lines
  // "loading", "{}" and "" give "{}". How the run ended is asked only if no such line exists.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::trim(*it).empty())
      return std::string(*it);
  if (ended_abnormally(run))
    throw Error(fmt::format("{} {} before it reported", name, ending(run)));
  throw Error(fmt::format("{} produced no stdout (exit {}, stderr={})", name, platform::format_exit_code(run.status.code),
                          text::error_excerpt(text::from_utf8_lossy(run.stderr_bytes))));
}

asio::awaitable<std::string> run_for_whole_report(Invocation invocation, std::string envelope, Limits limits) {
  // Copied first, because the invocation is moved into run and both values are needed afterwards.
  const std::string name = invocation.name;
  const bool on_fd3 = invocation.report_on_fd3;
  const auto result = co_await run(std::move(invocation), std::move(envelope), limits);
  if (!result)
    throw Error(deadline_message(name, limits.deadline));
  throw_if_checker_failed(*result, name);
  // A cut report is no report; quoting it would only carry the flood on.
  if (result->output_truncated)
    throw Error(fmt::format("{} printed more than its output limit", name));
  // An empty standard output after a normal end is returned as an empty string; with descriptor 3
  // an empty report is an error even after exit 0.
  const std::string_view report = on_fd3 ? result->report_bytes : result->stdout_bytes;
  // On its own descriptor, no report at all is never a report.
  if (text::trim(report).empty() && (on_fd3 || ended_abnormally(*result)))
    throw Error(fmt::format("{} {} before it reported", name, ending(*result)));
  if (!text::is_valid_utf8(report))
    throw Error(fmt::format("{} {} was not valid UTF-8", name, on_fd3 ? "report" : "stdout"));
  co_return std::string(text::trim(report));
}

std::vector<std::pair<std::string, std::string>> minimal_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  // An unset variable is left out rather than passed as empty.
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"})
    if (const char* value = std::getenv(name); value != nullptr)
      env.emplace_back(name, value);
  return env;
}

std::string deadline_message(std::string_view name, std::chrono::steady_clock::duration deadline) {
  return fmt::format("{} exceeded {} deadline", name, platform::format_seconds(deadline));
}

}  // namespace vellumtide::node_checker
