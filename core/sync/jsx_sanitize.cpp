#include "core/sync/jsx_sanitize.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/crypto.hpp"

namespace vellumtide::jsx_sanitize {
namespace {

enum class AttrKind { Pid, Transition };

struct AttrMatch {
  AttrKind kind;
  std::size_t value_start;
  std::size_t value_end;  // the closing quote
  std::size_t end;        // after the closing quote
};

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Whether an attribute may end at `p`: the end of the text, the end of the
// tag, or blanks before anything but a bare value. Broken attribute text
// (`data-transition="x"nsition="x"`, `data-pid="a" ="b"`) is no match:
// removing it would join its neighbours into an attribute the next pass
// would see, so one pass would not reach the fixed point.
bool ends_attribute(std::string_view s, std::size_t p) {
  if (p >= s.size() || s[p] == '>' || s[p] == '/')
    return true;
  if (!is_blank(s[p]))
    return false;
  while (p < s.size() && is_blank(s[p]))
    ++p;
  return p >= s.size() || (s[p] != '=' && s[p] != '"' && s[p] != '\'');
}

std::optional<AttrMatch> match_name(std::string_view s, std::size_t p, std::string_view name, AttrKind kind) {
  if (s.compare(p, name.size(), name) != 0 || p + name.size() + 2 > s.size())
    return std::nullopt;
  std::size_t i = p + name.size();
  if (is_name_char(s[i]))
    return std::nullopt;  // data-pids, data-pid-x
  while (i < s.size() && is_blank(s[i]))
    ++i;
  if (i >= s.size() || s[i] != '=' || i + 1 >= s.size())
    return std::nullopt;
  ++i;
  while (i < s.size() && is_blank(s[i]))
    ++i;
  if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
    return std::nullopt;
  const char quote = s[i];
  const std::size_t close = s.find(quote, i + 1);
  if (close == std::string_view::npos || !ends_attribute(s, close + 1))
    return std::nullopt;
  return AttrMatch{kind, i + 1, close, close + 1};
}

std::optional<AttrMatch> match_target_attr(std::string_view s, std::size_t p) {
  if (auto m = match_name(s, p, "data-pid", AttrKind::Pid))
    return m;
  return match_name(s, p, "data-transition", AttrKind::Transition);
}

// Past a quoted text starting at the quote at `p`; a backslash skips the
// byte after it. Returns s.size() when it is not closed.
std::size_t skip_quoted(std::string_view s, std::size_t p) {
  const char quote = s[p];
  for (std::size_t i = p + 1; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == quote)
      return i + 1;
  }
  return s.size();
}

std::size_t skip_braced(std::string_view s, std::size_t p) {
  int depth = 1;
  std::size_t i = p + 1;
  while (i < s.size() && depth > 0) {
    char c = s[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == '"' || c == '\'') {
      i = skip_quoted(s, i);
      continue;
    }
    ++i;
  }
  return i;
}

// Runs the tag scanner; `on_match(match, blanks_start)` sees every marker
// attribute, with where the run of blanks before it began.
template <class OnMatch>
void scan(std::string_view s, OnMatch&& on_match) {
  bool inside = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inside) {
      if (c == '<' && i + 1 < s.size()) {
        ++i;
        const char next = s[i];
        inside = is_ascii_letter(next) || next == '_' || next == '/';
      } else {
        ++i;
      }
      continue;
    }
    if (is_blank(c)) {
      const std::size_t blanks = i;
      while (i < s.size() && is_blank(s[i]))
        ++i;
      if (i < s.size()) {
        if (auto m = match_target_attr(s, i)) {
          on_match(*m, blanks);
          i = m->end;
        }
      }
    } else if (c == '"' || c == '\'') {
      i = skip_quoted(s, i);
    } else if (c == '/') {
      if (i + 1 < s.size() && s[i + 1] == '>') {
        i += 2;
        inside = false;
      } else {
        ++i;
      }
    } else if (c == '>') {
      ++i;
      inside = false;
    } else if (c == '{') {
      i = skip_braced(s, i);
    } else {
      ++i;
    }
  }
}

std::string fresh_pid() {
  std::string hex;
  for (char c : crypto::uuid_v4())
    if (c != '-')
      hex += c;
  return hex.substr(0, 12);
}

struct Edit {
  std::size_t start;
  std::size_t end;
  std::string text;  // empty for a removal
};

}  // namespace

void collect_pids(std::string_view source, PidSet& pids) {
  scan(source, [&](const AttrMatch& m, std::size_t) {
    if (m.kind == AttrKind::Pid)
      pids.emplace(source.substr(m.value_start, m.value_end - m.value_start));
  });
}

std::string sanitize_state_jsx(std::string_view source, const PidSet& other_pids) {
  return sanitize_state_jsx_against(source, [&](std::string_view pid) { return other_pids.contains(pid); });
}

std::string sanitize_state_jsx_against(std::string_view source,
                                       const std::function<bool(std::string_view)>& used_elsewhere) {
  PidSet seen_pids;  // this source's own, and the fresh ones given out
  PidSet seen_transitions;
  std::vector<Edit> edits;
  scan(source, [&](const AttrMatch& m, std::size_t blanks) {
    std::string_view value = source.substr(m.value_start, m.value_end - m.value_start);
    if (m.kind == AttrKind::Pid) {
      if (seen_pids.contains(value) || used_elsewhere(value)) {
        std::string pid = fresh_pid();
        seen_pids.insert(pid);
        edits.push_back({m.value_start, m.value_end, std::move(pid)});
      } else {
        seen_pids.emplace(value);
      }
    } else if (seen_transitions.contains(value)) {
      edits.push_back({blanks, m.end, {}});
    } else {
      seen_transitions.emplace(value);
    }
  });
  if (edits.empty())
    return std::string(source);
  // The scan yields edits in ascending order and they never overlap, so one
  // forward copy applies them all.
  std::string out;
  out.reserve(source.size());
  std::size_t pos = 0;
  for (const auto& edit : edits) {
    out.append(source.substr(pos, edit.start - pos));
    out += edit.text;
    pos = edit.end;
  }
  out.append(source.substr(pos));
  return out;
}

}  // namespace vellumtide::jsx_sanitize
