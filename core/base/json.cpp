#include "core/base/json.hpp"
#include "core/base/json_repeated_keys.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace vellumtide::json {
namespace {

std::string strip_exception_id(const char* what) {
  // "[json.exception.parse_error.101] parse error at line 1..." -> "parse error at line 1..."
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// "line L, column C" of the byte before `consumed`, counted as nlohmann
// counts for its own errors (the column of the last character read).
std::string position_of(std::string_view text, std::size_t consumed) {
  std::string_view before = text.substr(0, consumed);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = before.rfind('\n');
  std::size_t column = line_start == std::string_view::npos ? consumed : consumed - line_start - 1;
  return fmt::format("line {}, column {}", line, column);
}

// nlohmann reads a NUL byte as the end of the input and skips a leading
// byte-order mark; both would let text the writer never meant slip through.
void refuse_stray_bytes(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    throw Error("parse error at line 1, column 1: a byte-order mark is not JSON");
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    throw Error(fmt::format("parse error at {}: a raw NUL byte is not JSON", position_of(text, nul + 1)));
}

// Where the parser is, shared by the parser's input and the reader, so the
// reader can tell where an event arrived. Every 64 KiB of text it looks at
// the stop token: a cancel ends a long parse, even inside one long string.
class Progress {
 public:
  Progress(const char* cursor, std::stop_token stop) : cursor_(cursor), stop_(std::move(stop)) {}

  const char* cursor() const { return cursor_; }
  void advance() {
    ++cursor_;
    if (--until_poll_ == 0)
      poll();
  }

 private:
  static constexpr std::size_t kPollBytes = std::size_t{1} << 16;

  void poll() {
    until_poll_ = kPollBytes;
    if (stop_.stop_requested())
      throw Error("parse cancelled");
  }

  const char* cursor_;
  std::stop_token stop_;
  std::size_t until_poll_ = kPollBytes;
};

// The parser's input: walks the text through one shared Progress.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit TrackedIterator(Progress* progress) : progress_(progress) {}
  reference operator*() const { return *progress_->cursor(); }
  TrackedIterator& operator++() {
    progress_->advance();
    return *this;
  }
  bool operator==(const TrackedIterator& other) const { return progress_->cursor() == other.progress_->cursor(); }

 private:
  Progress* progress_;
};

// Builds the value from nlohmann's SAX events. nlohmann's own DOM builder
// keeps the last of two equal keys and its callback parser rescans the
// parent container after every object (quadratic); here each key is checked
// once when it arrives and every event costs constant time.
//
// The budget counts what the heap holds, not what the value's size says:
// every block at the size malloc gives it, strings and vectors at their
// capacity. Vectors grow here, by doubling, so the reader knows each
// capacity before it is taken. The buffer a vector leaves stays counted:
// malloc keeps it in its heap, resident, and the next, larger buffer cannot
// reuse it, so a growing array holds every buffer it grew through.
template <class J>
class StrictReader {
 public:
  using string_t = typename J::string_t;
  using array_t = typename J::array_t;
  using object_t = typename J::object_t;
  static constexpr bool kOrdered = std::is_same_v<J, OrderedJson>;

  StrictReader(std::string_view text, const Progress& progress, const StrictOptions& options,
               std::string* repeated_key)
      : text_(text),
        progress_(progress),
        quote_input_(options.quote_input),
        repeated_key_(repeated_key),
        budget_(std::min(options.max_value_bytes, text.size() * kValueBytesPerTextByte + kValueBytesFloor)) {}

  J take() { return std::move(root_); }

  bool null() { return place(J(nullptr)); }
  bool boolean(bool value) { return place(J(value)); }
  bool number_integer(typename J::number_integer_t value) { return place(J(value)); }
  bool number_unsigned(typename J::number_unsigned_t value) { return place(J(value)); }
  bool number_float(typename J::number_float_t value, const string_t&) { return place(J(value)); }
  bool string(string_t& value) {
    charge(heap_block(sizeof(string_t)) + string_heap(value));
    return place(J(std::move(value)));
  }
  bool binary(typename J::binary_t&) { return place(J(nullptr)); }  // not produced by JSON text

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Frame& frame = open_.back();
    auto& object = frame.value->template get_ref<object_t&>();
    if constexpr (kOrdered) {
      // A member's key is const, so moving the members to a larger buffer
      // copies every key held outside the string itself.
      make_room(object, frame.key_heap);
      const std::size_t key_heap = string_heap(key);
      charge(key_heap);
      frame.key_heap += key_heap;
      object.Container::emplace_back(std::move(key), nullptr);
      if (frame.seen_key(object)) {
        const std::string repeat = object.back().first;
        object.Container::pop_back();
        frame.slot = repeated(repeat);
        return true;
      }
      charge_key_index(frame);
      frame.slot = &object.back().second;
    } else {
      charge(heap_block(kMapNodeBytes) + string_heap(key));
      auto [it, inserted] = object.emplace(std::move(key), nullptr);
      if (!inserted) {
        frame.slot = repeated(it->first);
        return true;
      }
      frame.slot = &it->second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& e) {
    std::string message = strip_exception_id(e.what());
    // nlohmann quotes the token it stopped in whole: a string of any length,
    // or the credential the text was carrying.
    const std::string quoted = "; last read: '" + last_token + "'";
    if (auto at = message.find(quoted); at != std::string::npos) {
      std::string shown = quote_input_ ? fmt::format("; last read: '{}'", text::error_excerpt(last_token, kTokenExcerpt))
                                       : std::string();
      message.replace(at, quoted.size(), shown);
    } else if (!quote_input_) {
      message = message.substr(0, message.find("; last read:"));
    }
    throw Error(std::move(message));
  }

 private:
  // Ordered objects keep their members in a vector: past a few keys, a set
  // of member indices keeps the duplicate check constant time without a
  // second copy of each key.
  struct KeyHash {
    const object_t* object;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string>()(object->data()[i].first); }
  };
  struct KeyEqual {
    const object_t* object;
    bool operator()(std::size_t a, std::size_t b) const { return object->data()[a].first == object->data()[b].first; }
  };
  using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  // One open container. An open container is the last value of its parent,
  // so nothing is added to the parent while a pointer into it is held.
  struct Frame {
    explicit Frame(J* container) : value(container) {}

    J* value;
    J* slot = nullptr;  // objects: the value of the key just read
    std::unique_ptr<KeyIndex> keys;
    std::size_t key_heap = 0;     // ordered objects: the heap held by keys
    std::size_t index_bytes = 0;  // charged for `keys`, given back at the close

    // Whether the member just appended repeats an earlier key.
    bool seen_key(const object_t& object) {
      constexpr std::size_t kLinearScan = 16;
      const std::size_t last = object.size() - 1;
      if (!keys && object.size() <= kLinearScan) {
        for (std::size_t i = 0; i < last; ++i)
          if (object.data()[i].first == object.data()[last].first)
            return true;
        return false;
      }
      if (!keys) {
        keys = std::make_unique<KeyIndex>(0, KeyHash{&object}, KeyEqual{&object});
        for (std::size_t i = 0; i < last; ++i)
          keys->insert(i);
      }
      return !keys->insert(last).second;
    }
  };

  // glibc's malloc adds 8 bytes of header to a block, rounds it to 16 and
  // hands out no less than 32.
  static constexpr std::size_t heap_block(std::size_t bytes) {
    return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
  }
  // The buffer a string holds beyond its own object (none while it is short).
  static std::size_t string_heap(const string_t& value) {
    static const std::size_t short_capacity = string_t().capacity();
    return value.capacity() > short_capacity ? heap_block(value.capacity() + 1) : 0;
  }
  // A tree node: colour, three links and the member.
  static constexpr std::size_t kMapNodeBytes = 4 * sizeof(void*) + sizeof(typename object_t::value_type);
  // A hash node: its link, the index and the cached hash.
  static constexpr std::size_t kIndexNodeBytes = 3 * sizeof(void*);
  static constexpr std::size_t kTokenExcerpt = 256;

  void charge(std::size_t bytes) {
    used_ += bytes;
    check(used_);
  }

  void check(std::size_t bytes) const {
    if (bytes > budget_)
      throw Error(fmt::format("value budget of {} bytes exceeded at {}", budget_, position()));
  }

  // Doubles a full vector's capacity before an element is added. Copies of
  // `moving_heap` bytes are made while the elements move; the old buffer
  // stays charged.
  template <class Vector>
  void make_room(Vector& vector, std::size_t moving_heap = 0) {
    if (vector.size() < vector.capacity())
      return;
    using Element = typename Vector::value_type;
    const std::size_t capacity = std::max<std::size_t>(1, 2 * vector.capacity());
    const std::size_t new_bytes = heap_block(capacity * sizeof(Element));
    check(used_ + new_bytes + moving_heap);
    vector.reserve(capacity);
    used_ += new_bytes;
  }

  void charge_key_index(Frame& frame) {
    if (!frame.keys)
      return;
    const std::size_t bytes = frame.keys->size() * heap_block(kIndexNodeBytes) +
                              heap_block(frame.keys->bucket_count() * sizeof(void*));
    if (bytes > frame.index_bytes)
      charge(bytes - frame.index_bytes);
    else
      used_ -= frame.index_bytes - bytes;
    frame.index_bytes = bytes;
  }

  bool place(J&& value) { return put(std::move(value)) != nullptr; }

  J* put(J&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = open_.back();
    if (parent.value->is_array()) {
      auto& array = parent.value->template get_ref<array_t&>();
      make_room(array);
      array.push_back(std::move(value));
      return &array.back();
    }
    *parent.slot = std::move(value);
    return parent.slot;
  }

  bool open(typename J::value_t type) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth))
      throw Error(fmt::format("nesting deeper than {} at {}", kMaxDepth, position()));
    charge(heap_block(type == J::value_t::object ? sizeof(object_t) : sizeof(array_t)));
    J* value = put(J(type));
    open_.emplace_back(value);
    return true;
  }

  bool close() {
    used_ -= open_.back().index_bytes;
    open_.pop_back();
    return true;
  }

  std::string duplicate_message(const std::string& key) const {
    if (!quote_input_)
      return fmt::format("duplicate key at {}", position());
    return fmt::format("duplicate key \"{}\" at {}", text::error_excerpt(key, kTokenExcerpt), position());
  }

  // Refuses the text, or notes the first repeat and hands out a slot that
  // is dropped with the reader.
  J* repeated(const std::string& key) {
    if (repeated_key_ == nullptr)
      throw Error(duplicate_message(key));
    if (!repeat_seen_) {
      *repeated_key_ = duplicate_message(key);
      repeat_seen_ = true;
    }
    return &dropped_.emplace_back();
  }

  std::string position() const {
    return position_of(text_, static_cast<std::size_t>(progress_.cursor() - text_.data()));
  }

  std::string_view text_;
  const Progress& progress_;
  bool quote_input_;
  std::string* repeated_key_;
  bool repeat_seen_ = false;
  std::size_t budget_;
  std::size_t used_ = 0;
  J root_;
  std::vector<Frame> open_;
  std::deque<J> dropped_;  // values of repeated keys; a deque never moves them
};

template <class J>
J parse_with_reader(std::string_view text, const StrictOptions& options, std::string* repeated_key = nullptr) {
  refuse_stray_bytes(text);
  Progress cursor(text.data(), options.stop);
  Progress end(text.data() + text.size(), {});
  StrictReader<J> reader(text, cursor, options, repeated_key);
  try {
    J::sax_parse(TrackedIterator(&cursor), TrackedIterator(&end), &reader, nlohmann::detail::input_format_t::json,
                 /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw Error(strip_exception_id(e.what()));
  }
  return reader.take();
}

template <class J>
std::string describe_impl(const J& value) {
  switch (value.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", value.template get<bool>());
    case J::value_t::string:
      return fmt::format("string \"{}\"", text::error_excerpt(value.template get_ref<const std::string&>()));
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return fmt::format("number {}", value.dump());
    case J::value_t::array: return "an array";
    case J::value_t::object: return "an object";
    case J::value_t::binary: return "binary data";
    case J::value_t::discarded: return "nothing";
  }
  return "a value";
}

using Describe = std::string (*)(const Json&);

[[noreturn]] void type_error(const Json& value, std::string_view expected, Describe describe_value = describe) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

std::string read_string(const Json& value, Describe describe_value) {
  if (!value.is_string())
    type_error(value, "a string", describe_value);
  return value.get<std::string>();
}

bool read_bool(const Json& value, Describe describe_value) {
  if (!value.is_boolean())
    type_error(value, "a boolean", describe_value);
  return value.get<bool>();
}

double read_double(const Json& value, Describe describe_value) {
  if (!value.is_number())
    type_error(value, "a number", describe_value);
  return value.get<double>();
}

template <class Int>
Int as_integer(const Json& value, std::string_view name) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        type_error(value, name);
      return static_cast<Int>(v);
    }
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0)
        type_error(value, name);
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 and 2^64 are exact doubles; anything at or past them overflows.
    constexpr double limit = std::is_signed_v<Int> ? 9223372036854775808.0 : 18446744073709551616.0;
    constexpr double floor = std::is_signed_v<Int> ? -9223372036854775808.0 : 0.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= floor && d < limit)
      return static_cast<Int>(d);
  }
  type_error(value, name);
}

}  // namespace

Json parse_strict(std::string_view text, const StrictOptions& options) { return parse_with_reader<Json>(text, options); }

Json parse_strict_keeping_first(std::string_view text, std::string& repeated_key, const StrictOptions& options) {
  return parse_with_reader<Json>(text, options, &repeated_key);
}
OrderedJson parse_strict_ordered(std::string_view text, const StrictOptions& options) {
  return parse_with_reader<OrderedJson>(text, options);
}

std::string to_pretty(const Json& value) { return value.dump(2); }
std::string to_pretty(const OrderedJson& value) { return value.dump(2); }

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (static_cast<unsigned char>(c) < 0x20)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      else
        out += c;
  }
}

std::string describe(const Json& value) { return describe_impl(value); }
std::string describe(const OrderedJson& value) { return describe_impl(value); }

std::string describe_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
  }
  return "a value";
}

template <>
std::string as<std::string>(const Json& value) { return read_string(value, describe); }
template <>
bool as<bool>(const Json& value) { return read_bool(value, describe); }
template <>
double as<double>(const Json& value) { return read_double(value, describe); }

template <>
std::string as_secret<std::string>(const Json& value) { return read_string(value, describe_type); }
template <>
bool as_secret<bool>(const Json& value) { return read_bool(value, describe_type); }
template <>
double as_secret<double>(const Json& value) { return read_double(value, describe_type); }

template <>
std::int64_t as<std::int64_t>(const Json& value) { return as_integer<std::int64_t>(value, "an integer"); }

template <>
std::uint64_t as<std::uint64_t>(const Json& value) {
  return as_integer<std::uint64_t>(value, "a non-negative integer");
}

template <>
Json as<Json>(const Json& value) { return value; }

namespace {

template <class Int>
Int strict_integer_impl(const Json& value) {
  constexpr std::string_view kind = std::is_signed_v<Int> ? "an integer" : "a non-negative integer";
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max)
      throw Error(fmt::format("invalid value: {}, expected {} up to {}", describe(value), kind, max));
    return static_cast<Int>(v);
  }
  if (value.is_number_integer() && std::is_signed_v<Int>)
    return static_cast<Int>(value.get<std::int64_t>());  // Int is std::int64_t
  type_error(value, kind);
}

}  // namespace

template <>
std::int64_t strict_integer<std::int64_t>(const Json& value) { return strict_integer_impl<std::int64_t>(value); }
template <>
std::uint64_t strict_integer<std::uint64_t>(const Json& value) { return strict_integer_impl<std::uint64_t>(value); }
template <>
std::uint32_t strict_integer<std::uint32_t>(const Json& value) { return strict_integer_impl<std::uint32_t>(value); }

const Json& expect_object(const Json& value, std::string_view what) {
  if (!value.is_object())
    type_error(value, what);
  return value;
}

const Json& expect_object_secret(const Json& value, std::string_view what) {
  if (!value.is_object())
    type_error(value, what, describe_type);
  return value;
}

}  // namespace vellumtide::json
