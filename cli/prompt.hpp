#pragma once
// Terminal prompts: a line of text, a password without echo, a yes/no
// answered by one key press, a choice from a list. Prompts are written to
// standard error so that standard output stays the command's result. Each
// prompt works on a `Terminal`, so tests can type into it.
//
// A terminal is used by one task at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::cli {

struct Key {
  enum class Kind { Char, Enter, Up, Down, Backspace, Other };
  Kind kind = Kind::Other;
  char ch = 0;  // for Char: the byte typed

  static Key character(char c) { return {Kind::Char, c}; }
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Prompt text, shown as given (no line end added).
  virtual void write(std::string_view text) = 0;
  // One key press without waiting for Enter; none at the end of input.
  // Throws on a read error.
  virtual std::optional<Key> read_key() = 0;
  // One line without its line end, echoed or not; none at the end of input.
  virtual std::optional<std::string> read_line(bool echo) = 0;
};

// Standard input read in the terminal's raw mode while a key is awaited
// (restored afterwards, also on error), prompts on standard error.
Terminal& process_terminal();

// Replaces what process_terminal() returns for the object's lifetime (tests).
class ScopedTerminal {
 public:
  explicit ScopedTerminal(Terminal& terminal);
  ~ScopedTerminal();
  ScopedTerminal(const ScopedTerminal&) = delete;
  ScopedTerminal& operator=(const ScopedTerminal&) = delete;

 private:
  Terminal* previous_;
};

namespace prompt {

// "{question}: " and a line; `fallback` (shown in brackets) when the line is
// empty. Fails at the end of input.
std::string text(Terminal& terminal, std::string_view question, const std::optional<std::string>& fallback = {});
// "{question}: " and a line that is not echoed.
std::string password(Terminal& terminal, std::string_view question);
// "{question} [y/N] " (or [Y/n]): y or n answers at once, Enter takes the
// default, other keys are ignored. Fails at the end of input.
bool confirm(Terminal& terminal, std::string_view question, bool default_yes = false);
// The question and the items numbered from 1; arrows move, Enter picks, a
// digit picks that item. Returns the index.
std::size_t select(Terminal& terminal, std::string_view question, const std::vector<std::string>& items);

}  // namespace prompt
}  // namespace vellumtide::cli
