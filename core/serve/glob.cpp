#include "core/serve/glob.hpp"

#include <algorithm>
#include <optional>

#include <re2/re2.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::glob {

namespace {

// One character of the pattern as RE2 literal syntax. Bytes from 0x80 up
// pass through so a UTF-8 sequence stays whole.
void append_literal(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte == 0) {
    out += "\\x00";
    return;
  }
  if (byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
    out += c;
    return;
  }
  out += '\\';
  out += c;
}

// Length of the UTF-8 unit starting at `i` (1 for a stray byte), so a class
// range can use a multi-byte character as an end.
std::size_t unit_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

std::uint32_t code_point(std::string_view unit) {
  const auto c = static_cast<unsigned char>(unit[0]);
  if (unit.size() == 1)
    return c;
  std::uint32_t cp = c & (unit.size() == 2 ? 0x1F : unit.size() == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < unit.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(unit[k]) & 0x3F);
  return cp;
}

class Translator {
 public:
  Translator(std::string_view pattern, Dialect dialect) : p_(pattern), dialect_(dialect) {}

  std::string run() {
    out_ = "(?s)";
    while (i_ < p_.size()) {
      if (p_.substr(i_, 2) == "**" && try_recursive())
        continue;
      char c = p_[i_];
      switch (c) {
        case '*':
          out_ += any_run();
          ++i_;
          break;
        case '?':
          out_ += dialect_ == Dialect::Search ? "." : "[^/]";
          ++i_;
          break;
        case '[':
          char_class();
          break;
        case '\\':
          if (i_ + 1 >= p_.size())
            throw Error("dangling '\\'");
          append_unit(i_ + 1);
          break;
        case '{':
        case '}':
        case ',':
          if (dialect_ == Dialect::Search) {
            alternation(c);
            ++i_;
            break;
          }
          [[fallthrough]];
        default:
          append_unit(i_);
      }
    }
    if (in_group_)
      throw Error("unclosed alternate group; missing '}'");
    return out_;
  }

 private:
  std::string_view any_run() const { return dialect_ == Dialect::Search ? ".*" : "[^/]*"; }

  bool at_boundary_before() const { return i_ == 0 || p_[i_ - 1] == '/'; }

  // "**" at a component boundary spans directories; elsewhere it is "*".
  bool try_recursive() {
    const bool starts = at_boundary_before();
    const std::size_t after = i_ + 2;
    const bool ends_pattern = after == p_.size();
    const bool slash_follows = after < p_.size() && p_[after] == '/';
    if (!starts || !(ends_pattern || slash_follows)) {
      out_ += any_run();
      i_ += 2;
      return true;
    }
    if (i_ == 0 && ends_pattern) {
      out_ += ".*";  // "**": everything
    } else if (i_ == 0) {
      out_ += "(?:.*/)?";  // "**/x": x at any depth, the top included
      ++i_;            // the slash
    } else if (ends_pattern) {
      out_ += ".*";  // "x/**": everything below x (the "/" is already out)
    } else {
      // "a/**/b": the "/" before is out, so zero or more directories follow.
      out_ += "(?:.*/)?";
      ++i_;
    }
    i_ += 2;
    return true;
  }

  void append_unit(std::size_t at) {
    std::size_t n = unit_length(p_, at);
    for (std::size_t k = 0; k < n; ++k)
      append_literal(out_, p_[at + k]);
    i_ = at + n;
  }

  void alternation(char c) {
    if (c == '{') {
      if (in_group_)
        throw Error("nested alternate groups are not allowed");
      in_group_ = true;
      out_ += "(?:";
    } else if (c == '}') {
      if (!in_group_)
        throw Error("unopened alternate group; missing '{'");
      in_group_ = false;
      out_ += ")";
    } else {
      out_ += in_group_ ? "|" : ",";
    }
  }

  void char_class() {
    std::size_t j = i_ + 1;
    bool negated = false;
    if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
      negated = true;
      ++j;
    }
    std::string body;
    bool first = true;
    while (true) {
      if (j >= p_.size())
        throw Error("unclosed character class; missing ']'");
      if (p_[j] == ']' && !first)
        break;
      first = false;
      std::size_t n = unit_length(p_, j);
      std::string_view low = p_.substr(j, n);
      j += n;
      if (j + 1 < p_.size() && p_[j] == '-' && p_[j + 1] != ']') {
        std::size_t m = unit_length(p_, j + 1);
        std::string_view high = p_.substr(j + 1, m);
        if (code_point(high) < code_point(low))
          throw Error(fmt::format("invalid range; '{}' > '{}'", low, high));
        append_class_unit(body, low);
        body += '-';
        append_class_unit(body, high);
        j += 1 + m;
      } else {
        append_class_unit(body, low);
      }
    }
    out_ += negated ? "[^" : "[";
    // Ignore-file classes never match the separator, negated ones included.
    if (negated && dialect_ == Dialect::IgnoreFile)
      out_ += "/";
    out_ += body;
    out_ += "]";
    i_ = j + 1;
  }

  static void append_class_unit(std::string& body, std::string_view unit) {
    if (unit.size() == 1)
      append_literal(body, unit[0]);
    else
      body += unit;
  }

  std::string_view p_;
  Dialect dialect_;
  std::size_t i_ = 0;
  bool in_group_ = false;
  std::string out_;
};

// Most ignore lines are a name ("node_modules") or "*" and a suffix
// ("*.log"): answered by comparing bytes, without running RE2 for every
// path of a walk. Any other pattern, and one that is not UTF-8, goes through
// the regex.
struct Simple {
  enum class Kind { Exact, Suffix };
  Kind kind;
  std::string literal;
};

std::optional<Simple> simple_form(std::string_view pattern, Dialect dialect) {
  Simple simple{Simple::Kind::Exact, std::string(pattern)};
  if (pattern.starts_with('*')) {
    simple.kind = Simple::Kind::Suffix;
    simple.literal.erase(0, 1);
  }
  const std::string_view specials = dialect == Dialect::Search ? "*?[\\{}," : "*?[\\";
  if (simple.literal.find_first_of(specials) != std::string::npos || !text::is_valid_utf8(simple.literal))
    return std::nullopt;
  return simple;
}

}  // namespace

std::string to_regex(std::string_view pattern, Dialect dialect) {
  return Translator(pattern, dialect).run();
}

struct Matcher::Impl {
  explicit Impl(const std::string& regex) : re(regex, options()) {}
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
  std::optional<Simple> simple;
  Dialect dialect = Dialect::Search;
};

Matcher::Matcher(std::string_view pattern, Dialect dialect) : Matcher(from_regex(to_regex(pattern, dialect))) {
  impl_->simple = simple_form(pattern, dialect);
  impl_->dialect = dialect;
}

Matcher Matcher::from_regex(const std::string& regex) {
  Matcher matcher;
  matcher.impl_ = std::make_unique<Impl>(regex);
  if (!matcher.impl_->re.ok())
    throw Error(matcher.impl_->re.error());
  return matcher;
}

Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

bool Matcher::matches(std::string_view path) const {
  const auto regex = [&] { return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), impl_->re); };
  if (!impl_->simple)
    return regex();
  const Simple& simple = *impl_->simple;
  if (simple.kind == Simple::Kind::Exact)
    return path == simple.literal;
  if (!path.ends_with(simple.literal))
    return false;
  // What "*" stands for: any text in a search, one name in an ignore file.
  // Text outside ASCII is left to the regex, which decides what counts as a
  // character there.
  const std::string_view star = path.substr(0, path.size() - simple.literal.size());
  if (!std::all_of(star.begin(), star.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return regex();
  return impl_->dialect == Dialect::Search || star.find('/') == std::string_view::npos;
}

}  // namespace vellumtide::glob
