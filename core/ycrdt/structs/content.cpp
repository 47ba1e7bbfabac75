/*
 * Decodes, measures, cuts, joins and encodes the payloads that document items carry. read_content
 * turns a reference number and bytes into one alternative of the Content variant, and
 * write_content puts the same fields back in the same order, so a change to one needs the matching
 * change to the other. In between, content_splice and content_merge change content in place for
 * item splitting and merging. JSON text and sub-document options are normalized while being read,
 * so the writer can emit the stored form as it is.
 */
#include "core/ycrdt/structs/content.hpp"

#include "core/ycrdt/any_json.hpp"

namespace vellumtide::ycrdt {

namespace {

// Inherits the call operator of every lambda given, so std::visit picks one by the alternative's
// type. A lambda naming the type wins over a generic auto& one, which content_splice uses as its
// fallback.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string read_string_raw(Decoder& d) { return d.read_var_string(); }

// yjs keeps JSON text as the value JSON.parse gives and writes it back with
// JSON.stringify: whitespace, number spellings, escapes and key order come
// out normalized, and re-encoding must give those bytes.
std::string read_json_text(Decoder& d) {
  return to_json(parse_json(d.read_var_string(), LoneSurrogates::Keep));
}

// Truth as JavaScript sees it: undefined, null, false, zero, NaN, a zero BigInt and the empty
// string are false. The x == x test is what rejects NaN. Arrays and maps count as true even when
// empty.
bool truthy(const Any& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, Null>)
          return false;
        else if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, double>)
          return x == x && x != 0;
        else if constexpr (std::is_same_v<T, BigInt>)
          return x.value != 0;
        else if constexpr (std::is_same_v<T, std::string>)
          return !x.empty();
        else
          return true;
      },
      v.value);
}

// A sub-document as yjs reads it, `new Doc({ guid, ...opts })`, and writes
// it back: only gc (when false), autoLoad (when true) and meta survive.
ContentDoc::Data read_subdoc(Decoder& d) {
  ContentDoc::Data data;
  data.guid = d.read_var_string();
  const Any opts = read_any(d);
  if (opts.is<Undefined>() || opts.is<Null>())
    throw DecodeError("sub-document without options");  // yjs cannot read it either
  // Options that are neither missing nor a map, such as a number, are accepted and act as a map
  // without keys: the guid already read stays and opts ends up empty.
  const AnyMap* given = opts.is<AnyMap>() ? &opts.as<AnyMap>() : nullptr;
  auto get = [&](std::string_view key) { return given != nullptr ? given->find(key) : nullptr; };
  // A string guid inside the options replaces the one read before them, as the later spread does
  // in the constructor call.
  if (const Any* guid = get("guid"); guid != nullptr && guid->is<std::string>())
    data.guid = guid->as<std::string>();
  AnyMap out;
  // An absent or undefined gc writes nothing, while null, 0 or an empty string is falsy and comes
  // out as false.
  if (const Any* gc = get("gc"); gc != nullptr && !gc->is<Undefined>() && !truthy(*gc))
    out.entries.emplace_back("gc", false);
  if (const Any* auto_load = get("autoLoad"); auto_load != nullptr && truthy(*auto_load))
    out.entries.emplace_back("autoLoad", true);
  if (const Any* meta = get("meta"); meta != nullptr && !meta->is<Undefined>() && !meta->is<Null>())
    out.entries.emplace_back("meta", *meta);
  data.opts = std::move(out);
  return data;
}

}  // namespace

// Length in clock units, which read_block takes as the struct's length. The cases are variant
// indexes, one below the reference numbers read_content switches on: string content is index 3
// here but reference 4 there.
std::uint64_t content_length(const Content& c) {
  switch (c.index()) {
    case 0: return std::get<ContentDeleted>(c).len;
    case 1: return std::get<ContentJson>(c).values->size();
    case 3: return std::get<ContentString>(c).text.size();
    case 7: return std::get<ContentAny>(c).values.size();
    default: return 1;
  }
}

// A format still has content_length 1, so it uses up a clock value although it takes no position.
bool content_countable(const Content& c) {
  return !std::holds_alternative<ContentDeleted>(c) && !std::holds_alternative<ContentFormat>(c);
}

// The caller keeps offset within the content's length, since the subtraction is unsigned. Deleted
// content of length 10 cut at 4 leaves 4 in left and returns 6.
Content content_splice(Content& left, std::uint64_t offset) {
  return std::visit(
      Overloaded{
          [&](ContentDeleted& v) -> Content {
            ContentDeleted right{v.len - offset};
            v.len = offset;
            return right;
          },
          [&](ContentJson& v) -> Content {
            ContentJson right;
            // The tail has to be copied out before the resize below drops it.
            right.values->assign(v.values->begin() + static_cast<std::ptrdiff_t>(offset), v.values->end());
            v.values->resize(offset);
            return right;
          },
          [&](ContentAny& v) -> Content {
            return ContentAny{v.values.split_off(offset)};
          },
          [&](ContentString& v) -> Content {
            ContentString right{TextRun(v.text.view().substr(offset))};
            v.text.truncate(offset);
            // A cut at 0 has no unit before it, and offset - 1 would wrap around.
            if (offset > 0) {
              const char16_t last = v.text[offset - 1];
              // A high surrogate just before the cut means the pair is divided. For the units a,
              // D83D, DE00, b cut at 2, the left becomes a, FFFD and the right FFFD, b. Units are
              // replaced, not removed, so both lengths still match the clock ranges of their
              // items.
              if (last >= 0xd800 && last <= 0xdbff) {
                // Never leave half a surrogate pair on either side.
                v.text[offset - 1] = u'\ufffd';
                if (!right.text.empty())
                  right.text[0] = u'\ufffd';
              }
            }
            return right;
          },
          [&](auto&) -> Content { throw UpdateError("content of length 1 cannot be split"); },
      },
      left);
}

// merge_items unlinks the right item only after true comes back, so false has to mean that the two
// stay separate. Kinds of length 1 end up in the default case.
bool content_merge(Content& left, Content& right) {
  if (left.index() != right.index())
    return false;
  switch (left.index()) {
    case 0:
      std::get<ContentDeleted>(left).len += std::get<ContentDeleted>(right).len;
      return true;
    case 1: {
      auto& l = *std::get<ContentJson>(left).values;
      auto& r = *std::get<ContentJson>(right).values;
      l.insert(l.end(), r.begin(), r.end());
      return true;
    }
    case 3:
      return std::get<ContentString>(left).text.append(std::get<ContentString>(right).text);
    case 7: {
      std::get<ContentAny>(left).values.append(std::get<ContentAny>(right).values);
      return true;
    }
    default:
      return false;
  }
}

// Skips the first offset units, to match write_struct, which names the unit before the cut as
// origin. Deleted content of length 10 with offset 4 is written as 6. Kinds of length 1 ignore
// offset.
void write_content(Encoder& e, const Content& c, std::uint64_t offset) {
  std::visit(Overloaded{
                 [&](const ContentDeleted& v) { e.write_var_uint(v.len - offset); },
                 [&](const ContentJson& v) {
                   e.write_var_uint(v.values->size() - offset);
                   for (std::size_t i = offset; i < v.values->size(); ++i)
                     e.write_var_string(std::string_view((*v.values)[i]));
                 },
                 [&](const ContentBinary& v) { e.write_var_bytes(*v.bytes); },
                 [&](const ContentString& v) {
                   e.write_var_string(v.text.view().substr(offset));
                 },
                 [&](const ContentEmbed& v) { e.write_var_string(std::string_view(*v.json)); },
                 [&](const ContentFormat& v) {
                   e.write_var_string(std::string_view(v.data->key));
                   e.write_var_string(std::string_view(v.data->json));
                 },
                 [&](const ContentType& v) {
                   // The name follows only for the two kinds for which read_content expects one,
                   // and it must be set for them, as it is dereferenced unchecked.
                   e.write_var_uint(static_cast<std::uint64_t>(v.ref()));
                   if (v.ref() == TypeRef::XmlElement || v.ref() == TypeRef::XmlHook)
                     e.write_var_string(std::string_view(*v.name));
                 },
                 [&](const ContentAny& v) { v.values.write(e, offset); },
                 [&](const ContentDoc& v) {
                   e.write_var_string(std::string_view(v.data->guid));
                   write_any(e, v.data->opts);
                 },
             },
             c);
}

// Expects the reference from the info byte; read_block handles 0 and 10 itself. Bad input throws
// DecodeError, and out may by then already hold a new alternative, so its value is not to be used
// after a throw.
void read_content(Decoder& d, std::uint8_t ref, Content& out) {
  switch (ref) {
    case 1: {
      const std::uint64_t len = d.read_var_uint();
      if (len == 0)
        throw DecodeError("deleted content of length 0");
      out.emplace<ContentDeleted>(ContentDeleted{len});
      return;
    }
    case 2: {
      const std::size_t n = d.read_count();
      ContentJson c;
      c.values->reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::string text = read_string_raw(d);
        // The bare word undefined is not JSON and would not parse, so it is kept as it stands.
        if (text != "undefined")
          text = to_json(parse_json(text, LoneSurrogates::Keep));  // as read_json_text
        c.values->push_back(std::move(text));
      }
      if (c.values->empty())
        throw DecodeError("JSON content without values");
      out.emplace<ContentJson>(std::move(c));
      return;
    }
    case 3: {
      auto raw = d.read_var_bytes();
      out.emplace<ContentBinary>(ContentBinary{std::make_shared<const Bytes>(raw.begin(), raw.end())});
      return;
    }
    case 4: {
      const auto utf8 = d.read_var_bytes();
      if (utf8.empty())
        throw DecodeError("empty string content");
      // Checked before allocating, since the byte count is the capacity asked for below.
      if (utf8.size() > TextRun::kMaxSize)
        throw DecodeError("string content too long");
      auto& content = out.emplace<ContentString>();
      // Each UTF-8 byte left is at most a unit: a bound for the slab.
      TextSlab* slab = d.text_slab();
      char16_t* room = slab != nullptr ? content.text.allocate(utf8.size(), *slab, utf8.size() + d.remaining())
                                       : content.text.allocate(utf8.size());
      const std::size_t units = strict_utf8_to_utf16(utf8, room);
      // kInvalidUtf8 is a marker, not a count, so it must not reach truncate. For valid text the
      // unused room is cut off: a euro sign takes 3 bytes, reserves 3 units and keeps 1.
      const std::size_t kept = units == kInvalidUtf8 ? 0 : units;
      if (slab != nullptr)
        content.text.truncate(kept, *slab);
      else
        content.text.truncate(kept);
      // Thrown only after the truncation, so the run left in out does not cover units that were
      // never decoded.
      if (units == kInvalidUtf8)
        throw DecodeError("string is not valid UTF-8");
      return;
    }
    case 5:
      out.emplace<ContentEmbed>(ContentEmbed{std::make_shared<const std::string>(read_json_text(d))});
      return;
    case 6: {
      ContentFormat::Data data;
      data.key = read_string_raw(d);
      data.json = read_json_text(d);
      out.emplace<ContentFormat>(ContentFormat{std::make_shared<const ContentFormat::Data>(std::move(data))});
      return;
    }
    case 7: {
      const std::uint64_t ref_num = d.read_var_uint();
      // Must come before the cast: ContentType keeps the reference in three low bits beside the
      // branch pointer, so 8 would read back as Array with a non-null branch.
      if (ref_num > 6)
        throw DecodeError("unknown type reference " + std::to_string(ref_num));
      ContentType c(static_cast<TypeRef>(ref_num));
      if (c.ref() == TypeRef::XmlElement || c.ref() == TypeRef::XmlHook)
        c.name = std::make_unique<const std::string>(d.read_var_string());
      out.emplace<ContentType>(std::move(c));
      return;
    }
    case 8: {
      const std::size_t n = d.read_count();
      if (n == 0)
        throw DecodeError("value content without values");
      // A single value goes straight through read_one, without building a vector first.
      if (n == 1) {
        out.emplace<ContentAny>(ContentAny{AnyList::read_one(d)});
        return;
      }
      std::vector<Any> values;
      values.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        values.push_back(read_any(d));
      out.emplace<ContentAny>(ContentAny{AnyList(std::move(values))});
      return;
    }
    case 9:
      out.emplace<ContentDoc>(ContentDoc{std::make_shared<const ContentDoc::Data>(read_subdoc(d))});
      return;
    default:
      throw DecodeError("unknown content reference " + std::to_string(ref));
  }
}

// Starts from the variant's first alternative, a ContentDeleted of length 0, which the call
// replaces before returning.
Content read_content(Decoder& d, std::uint8_t ref) {
  Content c;
  read_content(d, ref, c);
  return c;
}

}  // namespace vellumtide::ycrdt
