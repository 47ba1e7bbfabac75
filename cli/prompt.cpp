#include "cli/prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/shown.hpp"

namespace vellumtide::cli {
namespace {

// The mode to put back when the process ends while a prompt has changed it:
// Ctrl-C at a password prompt must not leave the shell without echo.
// Written before the mode changes and read by the signal handler, so plain
// data published through `restore_pending`.
termios saved_mode{};
int saved_fd = -1;
std::atomic<bool> restore_pending{false};

void restore_saved_mode() {
  if (restore_pending.exchange(false))
    ::tcsetattr(saved_fd, TCSANOW, &saved_mode);
}

// Async-signal-safe: put the terminal back, end the line the prompt was on,
// and end as a shell expects of an interrupted command (128 + signal).
void end_at_signal(int signal_number) {
  restore_saved_mode();
  static constexpr char kNewline = '\n';
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, &kNewline, 1);
  ::_exit(128 + signal_number);
}

// SIGINT and SIGTERM end the process at once while a prompt waits, with the
// terminal restored; the previous handlers come back afterwards.
class EndAtSignal {
 public:
  EndAtSignal() {
    struct sigaction action {};
    action.sa_handler = end_at_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
  }
  ~EndAtSignal() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
  }
  EndAtSignal(const EndAtSignal&) = delete;
  EndAtSignal& operator=(const EndAtSignal&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// Puts the terminal of `fd` into a mode for the object's lifetime; the old
// mode also comes back on SIGINT, SIGTERM and exit() meanwhile.
class TerminalMode {
 public:
  TerminalMode(int fd, bool canonical, bool echo) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0)
      return;  // not a terminal: read as it comes
    termios mode = saved_;
    if (!canonical) {
      mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
    }
    if (!echo)
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    static const bool at_exit_registered = std::atexit(restore_saved_mode) == 0;
    (void)at_exit_registered;
    saved_mode = saved_;
    saved_fd = fd_;
    restore_pending.store(true);
    active_ = ::tcsetattr(fd_, TCSANOW, &mode) == 0;
    if (!active_)
      restore_pending.store(false);
  }
  ~TerminalMode() {
    if (active_)
      restore_saved_mode();
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  EndAtSignal end_at_signal_;
};

// One byte; none at the end of input.
std::optional<char> read_byte(int fd) {
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1)
      return c;
    if (n == 0)
      return std::nullopt;
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "reading the terminal");
  }
}

class ProcessTerminal final : public Terminal {
 public:
  void write(std::string_view shown_text) override {
    // Questions and choices quote names from outside.
    std::string safe = text::terminal_safe(shown_text);
    std::string_view text = safe;
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;  // nowhere to show it; the answer is still read
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::optional<Key> read_key() override {
    TerminalMode mode(STDIN_FILENO, false, false);
    auto c = read_byte(STDIN_FILENO);
    if (!c)
      return std::nullopt;
    if (*c == '\n' || *c == '\r')
      return Key{Key::Kind::Enter};
    if (*c == 0x7f || *c == 0x08)
      return Key{Key::Kind::Backspace};
    if (*c != 0x1b)
      return Key::character(*c);
    // Arrow keys arrive as ESC [ A / ESC [ B.
    auto bracket = read_byte(STDIN_FILENO);
    if (!bracket || *bracket != '[')
      return Key{Key::Kind::Other};
    auto code = read_byte(STDIN_FILENO);
    if (code == 'A')
      return Key{Key::Kind::Up};
    if (code == 'B')
      return Key{Key::Kind::Down};
    return Key{Key::Kind::Other};
  }

  std::optional<std::string> read_line(bool echo) override {
    TerminalMode mode(STDIN_FILENO, true, echo);
    std::string line;
    for (;;) {
      auto c = read_byte(STDIN_FILENO);
      if (!c) {
        if (line.empty())
          return std::nullopt;
        break;
      }
      if (*c == '\n')
        break;
      line += *c;
    }
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!echo)
      write("\n");  // the user's Enter was not echoed either
    return line;
  }
};

Terminal* replaced_terminal = nullptr;

[[noreturn]] void end_of_input() { throw Error("end of input"); }

}  // namespace

Terminal& process_terminal() {
  static ProcessTerminal terminal;
  return replaced_terminal != nullptr ? *replaced_terminal : terminal;
}

ScopedTerminal::ScopedTerminal(Terminal& terminal) : previous_(replaced_terminal) { replaced_terminal = &terminal; }
ScopedTerminal::~ScopedTerminal() { replaced_terminal = previous_; }

namespace prompt {

std::string text(Terminal& terminal, std::string_view question, const std::optional<std::string>& fallback) {
  terminal.write(fallback ? fmt::format("{} [{}]: ", question, *fallback) : fmt::format("{}: ", question));
  auto line = terminal.read_line(true);
  if (!line)
    end_of_input();
  if (line->empty() && fallback)
    return *fallback;
  return *line;
}

std::string password(Terminal& terminal, std::string_view question) {
  terminal.write(fmt::format("{}: ", question));
  auto line = terminal.read_line(false);
  if (!line)
    end_of_input();
  return *line;
}

bool confirm(Terminal& terminal, std::string_view question, bool default_yes) {
  terminal.write(fmt::format("{} {} ", question, default_yes ? "[Y/n]" : "[y/N]"));
  for (;;) {
    auto key = terminal.read_key();
    if (!key)
      end_of_input();
    std::optional<bool> answer;
    if (key->kind == Key::Kind::Enter)
      answer = default_yes;
    else if (key->kind == Key::Kind::Char && (key->ch == 'y' || key->ch == 'Y'))
      answer = true;
    else if (key->kind == Key::Kind::Char && (key->ch == 'n' || key->ch == 'N'))
      answer = false;
    if (answer) {
      terminal.write(*answer ? "yes\n" : "no\n");
      return *answer;
    }
  }
}

std::size_t select(Terminal& terminal, std::string_view question, const std::vector<std::string>& items) {
  if (items.empty())
    throw Error("nothing to choose from");
  std::size_t current = 0;
  auto show = [&] {
    std::string text = fmt::format("{}\n", question);
    for (std::size_t i = 0; i < items.size(); ++i)
      text += fmt::format("{} {}. {}\n", i == current ? ">" : " ", i + 1, items[i]);
    text += "Use the arrow keys or a number, then Enter: ";
    terminal.write(text);
  };
  show();
  for (;;) {
    auto key = terminal.read_key();
    if (!key)
      end_of_input();
    switch (key->kind) {
      case Key::Kind::Enter:
        terminal.write(fmt::format("{}\n", items[current]));
        return current;
      case Key::Kind::Up:
        current = current == 0 ? items.size() - 1 : current - 1;
        break;
      case Key::Kind::Down:
        current = (current + 1) % items.size();
        break;
      case Key::Kind::Char:
        if (key->ch >= '1' && key->ch <= '9' && static_cast<std::size_t>(key->ch - '1') < items.size()) {
          current = static_cast<std::size_t>(key->ch - '1');
          terminal.write(fmt::format("{}\n", items[current]));
          return current;
        }
        continue;
      default:
        continue;
    }
    terminal.write("\n");
    show();
  }
}

}  // namespace prompt
}  // namespace vellumtide::cli
