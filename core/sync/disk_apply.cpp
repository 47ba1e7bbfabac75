#include "core/sync/disk_apply.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/myers_diff.hpp"
#include "core/base/text.hpp"
#include "core/sync/folder_detail.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/jsx_sanitize.hpp"
#include "core/sync/written_files.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/encoding.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

namespace {

using detail::log;

ycrdt::Origin local_origin() { return std::string(yjs_schema::kOriginLocal); }

}  // namespace

namespace detail {

bool has_metadata(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  try {
    std::string text = fs_util::read_file_capped(path, kMaxStateSourceBytes);
    if (!text::is_valid_utf8(text))
      return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Extensions extensions_of(ycrdt::Doc& doc) {
  std::string ext = state_file_ext_from_doc(doc);
  std::string other = ext == "jsx" ? "vue" : "jsx";
  return {std::move(ext), std::move(other)};
}

std::optional<fs::path> state_source_path(const fs::path& folder, std::string_view slug, const Extensions& exts) {
  const fs::path states_dir = folder / "states";
  for (const std::string* ext : {&exts.ext, &exts.other}) {
    const std::string name = fmt::format("{}.{}", slug, *ext);
    if (!fs_util::is_single_component(name))
      return std::nullopt;
    fs::path path;
    try {
      path = fs_util::join_inside(states_dir, name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (ext == &exts.other || has_metadata(path))
      return path;
  }
  return std::nullopt;
}

std::optional<std::string> read_state_source(const fs::path& folder, std::string_view slug, const Extensions& exts) {
  auto path = state_source_path(folder, slug, exts);
  return path ? read_utf8_file(*path) : std::nullopt;
}

}  // namespace detail

namespace {

using detail::Extensions;
using detail::extensions_of;
using detail::read_state_source;

// The plain entries a rebuilt array element holds, in insertion order.
using Fields = std::vector<std::pair<std::string, ycrdt::Any>>;

std::vector<ycrdt::Prelim> prelim_maps(const std::vector<Fields>& items) {
  std::vector<ycrdt::Prelim> maps;
  maps.reserve(items.size());
  for (const auto& fields : items) {
    ycrdt::PrelimMap map;
    for (const auto& [key, value] : fields)
      map.entries.emplace_back(key, value);
    maps.emplace_back(std::move(map));
  }
  return maps;
}

// How the writer prints a root array (transitions.json, stickyNotes.json).
using ArrayPrinter = OrderedJson (*)(const ycrdt::ArrayRef&, const ycrdt::Txn&);

// The file the writer would print once the array holds `items`: built in a
// scratch document, so the comparison follows the writer's rules exactly
// (defaults for missing fields, numbers as doubles, other keys left out).
OrderedJson printed_after_rebuild(const std::vector<Fields>& items, ArrayPrinter print) {
  ycrdt::Doc scratch(ycrdt::DocOptions{.client_id = 1, .gc = true});
  ycrdt::ArrayRef array = scratch.get_or_create_array("items");
  if (!items.empty()) {
    auto txn = scratch.write();
    array.push_back(txn, prelim_maps(items));
  }
  auto txn = scratch.read();
  return print(array, txn);
}

// Rebuilds the array, unless the writer already prints it as it would print
// `items`: an untouched file never recreates elements (new identities would
// drop a collaborator's concurrent edit of them).
void rebuild_array(ycrdt::Doc& doc, const ycrdt::ArrayRef& array, const std::vector<Fields>& items, ArrayPrinter print) {
  const OrderedJson wanted = printed_after_rebuild(items, print);
  {
    auto txn = doc.read();
    if (print(array, txn) == wanted)
      return;
  }
  auto txn = doc.write(local_origin());
  array.remove_range(txn, 0, array.len(txn));
  if (!items.empty())
    array.push_back(txn, prelim_maps(items));
}

void set_plain(ycrdt::WriteTxn& txn, const ycrdt::MapRef& map, std::string_view key, const std::optional<ycrdt::Any>& want) {
  auto value = map.get(txn, key);
  const bool same = want ? value && value->is<ycrdt::Any>() && value->as<ycrdt::Any>() == *want : !value.has_value();
  if (same)
    return;
  if (want)
    map.insert(txn, key, *want);
  else
    map.remove(txn, key);
}

enum class FieldKind { String, Number };

// The objects of a JSON array file, each cut down to `keys` of their kind.
std::optional<std::vector<Fields>> read_array_items(std::string_view text,
                                                     std::initializer_list<std::pair<const char*, FieldKind>> keys) {
  auto value = parse_json_value(text);
  if (!value || !value->is_array())
    return std::nullopt;  // never empty the shared array for a broken file
  if (value->size() > kMaxApplyElements) {
    log()->warn("[serializer] a file of {} entries (more than {}) not applied", value->size(), kMaxApplyElements);
    return std::nullopt;
  }
  std::vector<Fields> items;
  for (const auto& item : *value) {
    if (!item.is_object())
      continue;
    Fields fields;
    for (const auto& [key, kind] : keys) {
      auto it = item.find(key);
      if (it == item.end())
        continue;
      if (kind == FieldKind::String && it->is_string())
        fields.emplace_back(key, ycrdt::Any(it->get<std::string>()));
      else if (kind == FieldKind::Number && it->is_number())
        fields.emplace_back(key, ycrdt::Any(it->get<double>()));
    }
    items.push_back(std::move(fields));
  }
  return items;
}

// What one state's code apply will do, worked out under any transaction.
struct CodePlan {
  std::optional<ycrdt::MapRef> target;
  std::string target_id;
  std::string new_code;
};

CodePlan plan_code(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn, std::string_view slug,
                   const StateOrderEntry* entry, std::string_view source, StatePids& pids) {
  const auto values = states.values(txn);
  std::optional<std::size_t> target;
  if (entry != nullptr) {
    for (std::size_t i = 0; i < values.size() && !target; ++i)
      if (values[i].is<ycrdt::MapRef>() && yjs_schema::map_string(values[i].as<ycrdt::MapRef>(), txn, "id") == entry->id)
        target = i;
  } else {
    // No order entry (_order.json lags the file, or was never written): the
    // state whose file this is by the writer's slug rule, so a save does not
    // spawn a duplicate state. A file name out of slug form ("HomePage")
    // matches the state a first apply of it made ("homepage").
    const std::string normal = slug.empty() ? std::string() : slugify(slug);
    SlugSet used;
    for (std::size_t i = 0; i < values.size() && !target; ++i) {
      if (!values[i].is<ycrdt::MapRef>())
        continue;
      const auto& state = values[i].as<ycrdt::MapRef>();
      const std::string computed =
          state_slug_dedup(yjs_schema::map_string(state, txn, "id"), yjs_schema::map_string(state, txn, "name"), used);
      if (computed == slug || computed == normal)
        target = i;
    }
  }
  CodePlan plan;
  if (target) {
    plan.target = values[*target].as<ycrdt::MapRef>();
    plan.target_id = yjs_schema::map_string(*plan.target, txn, "id");
  }
  pids.refresh(states, txn);
  plan.new_code = jsx_sanitize::sanitize_state_jsx_against(
      source, [&](std::string_view pid) { return pids.used_elsewhere(pid, plan.target_id); });
  return plan;
}

// Whether the states array already is what _order.json rebuilds: the same
// ids in the same order, the same names, widths and heights, code texts,
// nothing else.
bool states_follow_order(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn,
                         const std::vector<StateOrderEntry>& entries) {
  const auto values = states.values(txn);
  if (values.size() != entries.size())
    return false;
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StateOrderEntry& entry = entries[i];
    if (!values[i].is<ycrdt::MapRef>() || !ids.insert(entry.id).second)
      return false;
    const auto& state = values[i].as<ycrdt::MapRef>();
    auto plain_is = [&](std::string_view key, const std::optional<ycrdt::Any>& want) {
      auto value = state.get(txn, key);
      if (!want)
        return !value.has_value();
      return value && value->is<ycrdt::Any>() && value->as<ycrdt::Any>() == *want;
    };
    std::optional<ycrdt::Any> width;
    if (entry.width && entry.width->is_number())
      width = ycrdt::Any(entry.width->get<double>());
    else if (entry.width && entry.width->is_string())
      width = ycrdt::Any(entry.width->get<std::string>());
    std::optional<ycrdt::Any> height;
    if (entry.height)
      height = ycrdt::Any(*entry.height);
    const std::uint64_t keys = 3 + (width ? 1 : 0) + (height ? 1 : 0);
    if (state.len(txn) != keys || !plain_is("id", ycrdt::Any(entry.id)) || !plain_is("name", ycrdt::Any(entry.name)) ||
        !plain_is("width", width) || !plain_is("height", height) || !yjs_schema::state_code_text(state, txn))
      return false;
  }
  return true;
}

}  // namespace

namespace {

// Slides each pure insert or delete run (equal text on both sides) to start
// after a newline where the texts allow it: "b\nc\n" cut from
// "a\nb\nc\nd\n" rather than "\nb\nc", so an edit made at a line start
// elsewhere never falls inside the cut.
void align_runs_on_lines(std::vector<myers_diff::DiffOp>& ops, std::u16string_view from, std::u16string_view to) {
  using Kind = myers_diff::DiffOp::Kind;
  std::size_t at_from = 0;
  std::size_t at_to = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto& op = ops[i];
    if (op.kind == Kind::Equal) {
      at_from += op.length;
      at_to += op.length;
      continue;
    }
    const bool deletes = op.kind == Kind::Delete;
    std::size_t& start = deletes ? at_from : at_to;
    const std::u16string_view seq = deletes ? from : to;
    const bool equal_before = i > 0 && ops[i - 1].kind == Kind::Equal;
    const bool equal_after = i + 1 < ops.size() && ops[i + 1].kind == Kind::Equal;
    if (equal_before && equal_after && !(start > 0 && seq[start - 1] == u'\n')) {
      const std::size_t len = op.length;
      std::size_t left = 0;
      while (left < ops[i - 1].length && seq[start - left - 1] == seq[start + len - left - 1])
        ++left;
      std::size_t right = 0;
      while (right < ops[i + 1].length && start + len + right < seq.size() && seq[start + right] == seq[start + len + right])
        ++right;
      // The nearest start after a newline within reach, left first.
      std::optional<std::ptrdiff_t> shift;
      for (std::size_t k = 1; k <= left && !shift; ++k)
        if (start - k == 0 || seq[start - k - 1] == u'\n')
          shift = -static_cast<std::ptrdiff_t>(k);
      for (std::size_t k = 1; k <= right && !shift; ++k)
        if (seq[start + k - 1] == u'\n')
          shift = static_cast<std::ptrdiff_t>(k);
      if (shift) {
        ops[i - 1].length = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(ops[i - 1].length) + *shift);
        ops[i + 1].length = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(ops[i + 1].length) - *shift);
        at_from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at_from) + *shift);
        at_to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at_to) + *shift);
        if (!deletes)
          op.new_start = static_cast<std::uint32_t>(at_to);
      }
    }
    (deletes ? at_from : at_to) += op.length;
  }
}

std::vector<myers_diff::DiffOp> diff_units(std::u16string_view from, std::u16string_view to) {
  myers_diff::DiffSink sink;
  myers_diff::diff(from, to, sink, myers_diff::Options{.max_steps = kMaxDiffSteps});
  align_runs_on_lines(sink.ops, from, to);
  return std::move(sink.ops);
}

bool has_lone_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff)
      ++i;
    else if (u >= 0xd800 && u <= 0xdfff)
      return true;
  }
  return false;
}

}  // namespace

namespace {

// The character merge of one line both sides changed: absent when their
// changes touch, where a merge of characters would splice two edits.
std::optional<std::string> merge_within_line(std::string_view base, std::string_view current,
                                             std::string_view edited) {
  const std::u16string b = ycrdt::utf8_to_utf16(base);
  const std::u16string d = ycrdt::utf8_to_utf16(current);
  const std::u16string e = ycrdt::utf8_to_utf16(edited);
  const std::vector<myers_diff::DiffOp> theirs = diff_units(b, d);
  const std::vector<myers_diff::DiffOp> ours = diff_units(b, e);
  // Each side's changes as spans of base positions, an insert an empty one.
  auto spans = [](const std::vector<myers_diff::DiffOp>& ops) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::uint32_t at = 0;
    for (const auto& op : ops) {
      if (op.kind == myers_diff::DiffOp::Kind::Insert) {
        out.emplace_back(at, at);
        continue;
      }
      if (op.kind == myers_diff::DiffOp::Kind::Delete)
        out.emplace_back(at, at + op.length);
      at += op.length;
    }
    return out;
  };
  for (const auto& [lo, hi] : spans(theirs))
    for (const auto& [olo, ohi] : spans(ours))
      if (lo <= ohi && olo <= hi)
        return std::nullopt;

  // Where each base unit stands in `current` (or kGone: deleted there), and
  // for each base position, the position in `current` an insert goes to.
  constexpr std::uint32_t kGone = UINT32_MAX;
  std::vector<std::uint32_t> alive(b.size(), kGone);
  std::vector<std::uint32_t> position(b.size() + 1, 0);
  {
    std::uint32_t bi = 0;
    std::uint32_t di = 0;
    for (const auto& op : theirs) {
      switch (op.kind) {
        case myers_diff::DiffOp::Kind::Equal:
          for (std::uint32_t k = 0; k < op.length; ++k, ++bi, ++di) {
            alive[bi] = di;
            position[bi] = di;
          }
          break;
        case myers_diff::DiffOp::Kind::Delete:
          for (std::uint32_t k = 0; k < op.length; ++k, ++bi)
            position[bi] = di;
          break;
        case myers_diff::DiffOp::Kind::Insert:
          di += op.length;
          break;
      }
    }
    position[bi] = di;
  }
  std::vector<bool> dropped(d.size(), false);
  std::vector<std::pair<std::uint32_t, std::u16string_view>> inserts;
  {
    std::uint32_t bi = 0;
    for (const auto& op : ours) {
      switch (op.kind) {
        case myers_diff::DiffOp::Kind::Equal:
          bi += op.length;
          break;
        case myers_diff::DiffOp::Kind::Delete:
          for (std::uint32_t k = 0; k < op.length; ++k, ++bi)
            if (alive[bi] != kGone)
              dropped[alive[bi]] = true;
          break;
        case myers_diff::DiffOp::Kind::Insert:
          inserts.emplace_back(position[bi], std::u16string_view(e).substr(op.new_start, op.length));
          break;
      }
    }
  }
  std::u16string out;
  out.reserve(d.size() + e.size());
  std::size_t next = 0;
  for (std::uint32_t di = 0; di <= d.size(); ++di) {
    for (; next < inserts.size() && inserts[next].first == di; ++next)
      out += inserts[next].second;
    if (di < d.size() && !dropped[di])
      out += d[di];
  }
  if (has_lone_surrogate(out))
    return std::nullopt;
  return ycrdt::utf16_to_utf8(out);
}

// The lines of the three texts, equal lines numbered alike; a last line
// without its "\n" is the line with it.
class LineSymbols {
 public:
  std::vector<std::uint32_t> number(const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (auto line : lines) {
      if (line.ends_with('\n'))
        line.remove_suffix(1);
      out.push_back(ids_.try_emplace(line, static_cast<std::uint32_t>(ids_.size())).first->second);
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

constexpr std::uint32_t kNoLine = UINT32_MAX;

// For each line of `from`, the line of `to` it stays as (kNoLine: removed).
std::vector<std::uint32_t> kept_lines(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to) {
  myers_diff::DiffSink sink;
  myers_diff::diff(from, to, sink, myers_diff::Options{.max_steps = kMaxDiffSteps});
  std::vector<std::uint32_t> out(from.size(), kNoLine);
  std::uint32_t fi = 0;
  std::uint32_t ti = 0;
  for (const auto& op : sink.ops) {
    switch (op.kind) {
      case myers_diff::DiffOp::Kind::Equal:
        for (std::uint32_t k = 0; k < op.length; ++k)
          out[fi++] = ti++;
        break;
      case myers_diff::DiffOp::Kind::Delete:
        fi += op.length;
        break;
      case myers_diff::DiffOp::Kind::Insert:
        ti += op.length;
        break;
    }
  }
  return out;
}

// Appends a line; one that follows a last line without its end gets one
// (as the lines before it end), so two lines never run into one.
void put_line(std::string& out, std::string_view line) {
  if (!out.empty() && out.back() != '\n') {
    const std::size_t end = out.rfind('\n');
    out += end != std::string::npos && end > 0 && out[end - 1] == '\r' ? "\r\n" : "\n";
  }
  out += line;
}

}  // namespace

std::string merge_three_way(std::string_view base, std::string_view current, std::string_view edited) {
  if (edited == base || current == base || edited == current)
    return std::string(current == base ? edited : current);
  const std::vector<std::string_view> o = text::lines_with_ends(base);
  const std::vector<std::string_view> a = text::lines_with_ends(current);
  const std::vector<std::string_view> e = text::lines_with_ends(edited);
  LineSymbols symbols;
  const std::vector<std::uint32_t> os = symbols.number(o);
  const std::vector<std::uint32_t> as = symbols.number(a);
  const std::vector<std::uint32_t> es = symbols.number(e);
  const std::vector<std::uint32_t> in_a = kept_lines(os, as);
  const std::vector<std::uint32_t> in_e = kept_lines(os, es);

  std::string out;
  out.reserve(std::max(current.size(), edited.size()));
  auto put_range = [&](const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k)
      put_line(out, lines[k]);
  };
  auto same = [](std::span<const std::uint32_t> x, std::span<const std::uint32_t> y) {
    return std::ranges::equal(x, y);
  };
  // One stretch between lines both sides kept: base lines [oi, oj), the
  // collaborator's [ai, aj), the user's [ei, ej).
  auto merge_chunk = [&](std::size_t oi, std::size_t oj, std::size_t ai, std::size_t aj, std::size_t ei,
                         std::size_t ej) {
    const std::span<const std::uint32_t> oc(os.data() + oi, oj - oi);
    const std::span<const std::uint32_t> ac(as.data() + ai, aj - ai);
    const std::span<const std::uint32_t> ec(es.data() + ei, ej - ei);
    if (same(ac, oc) || same(ac, ec)) {
      put_range(e, ei, ej);  // only the user changed it, or both alike
      return;
    }
    if (same(ec, oc)) {
      put_range(a, ai, aj);
      return;
    }
    if (oc.size() == 1 && ac.size() == 1 && ec.size() == 1) {
      if (auto line = merge_within_line(o[oi], a[ai], e[ei])) {
        put_line(out, *line);
        return;
      }
    }
    // Both changed it: every base line here is gone on one side at least,
    // and goes; each side's new lines stay, the collaborator's first, and
    // a line both added is written once.
    std::vector<std::uint32_t> ours_new;
    std::vector<std::size_t> ours_at;
    std::vector<bool> from_base(aj - ai, false);
    for (std::size_t k = oi; k < oj; ++k)
      if (in_a[k] != kNoLine)
        from_base[in_a[k] - ai] = true;
    std::vector<std::uint32_t> theirs_new;
    std::vector<std::size_t> theirs_at;
    for (std::size_t k = ai; k < aj; ++k)
      if (!from_base[k - ai]) {
        theirs_new.push_back(as[k]);
        theirs_at.push_back(k);
      }
    std::vector<bool> from_base_e(ej - ei, false);
    for (std::size_t k = oi; k < oj; ++k)
      if (in_e[k] != kNoLine)
        from_base_e[in_e[k] - ei] = true;
    for (std::size_t k = ei; k < ej; ++k)
      if (!from_base_e[k - ei]) {
        ours_new.push_back(es[k]);
        ours_at.push_back(k);
      }
    myers_diff::DiffSink sink;
    myers_diff::diff(std::span<const std::uint32_t>(theirs_new), std::span<const std::uint32_t>(ours_new), sink,
                     myers_diff::Options{.max_steps = kMaxDiffSteps});
    std::size_t ti = 0;
    for (const auto& op : sink.ops) {
      switch (op.kind) {
        case myers_diff::DiffOp::Kind::Equal:
        case myers_diff::DiffOp::Kind::Delete:
          for (std::uint32_t k = 0; k < op.length; ++k)
            put_line(out, a[theirs_at[ti++]]);
          break;
        case myers_diff::DiffOp::Kind::Insert:
          for (std::uint32_t k = 0; k < op.length; ++k)
            put_line(out, e[ours_at[op.new_start + k]]);
          break;
      }
    }
  };

  std::size_t oi = 0;
  std::size_t ai = 0;
  std::size_t ei = 0;
  while (oi < o.size() || ai < a.size() || ei < e.size()) {
    if (oi < o.size() && in_a[oi] == ai && in_e[oi] == ei) {
      put_line(out, e[ei]);
      ++oi;
      ++ai;
      ++ei;
      continue;
    }
    // The next base line both sides kept ends the stretch.
    std::size_t oj = oi;
    while (oj < o.size() && (in_a[oj] == kNoLine || in_e[oj] == kNoLine))
      ++oj;
    const std::size_t aj = oj < o.size() ? in_a[oj] : a.size();
    const std::size_t ej = oj < o.size() ? in_e[oj] : e.size();
    merge_chunk(oi, oj, ai, aj, ei, ej);
    oi = oj;
    ai = aj;
    ei = ej;
  }
  return out;
}

void apply_text_diff(ycrdt::WriteTxn& txn, const ycrdt::TextRef& text, std::string_view old_content,
                     std::string_view new_content) {
  const std::u16string old_units = ycrdt::utf8_to_utf16(old_content);
  const std::u16string new_units = ycrdt::utf8_to_utf16(new_content);
  myers_diff::DiffSink sink;
  sink.ops = diff_units(old_units, new_units);
  // Each operation's place in the old text; applied from the end, no
  // operation moves the text before the next one, and each split of an
  // item copies only what lies between two edits, not the rest of the text
  // (edits times text size for many small edits).
  std::vector<std::uint32_t> old_start(sink.ops.size());
  {
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < sink.ops.size(); ++i) {
      old_start[i] = at;
      if (sink.ops[i].kind != myers_diff::DiffOp::Kind::Insert)
        at += sink.ops[i].length;
    }
  }
  for (std::size_t i = sink.ops.size(); i-- > 0;) {
    const auto& op = sink.ops[i];
    switch (op.kind) {
      case myers_diff::DiffOp::Kind::Equal:
        break;
      case myers_diff::DiffOp::Kind::Delete:
        text.remove_range(txn, old_start[i], op.length);
        break;
      case myers_diff::DiffOp::Kind::Insert:
        text.insert(txn, old_start[i],
                    ycrdt::utf16_to_utf8(std::u16string_view(new_units).substr(op.new_start, op.length)));
        break;
    }
  }
  if (text.get_string(txn) == new_content)
    return;
  log()->warn("apply_text_diff: post-diff Y.Text mismatch (expected {} u16, got {} u16, ops={}); falling back to "
              "full-replace",
              new_units.size(), text.len(txn), sink.ops.size());
  text.remove_range(txn, 0, text.len(txn));
  if (!new_content.empty())
    text.insert(txn, 0, new_content);
}

void StatePids::reset() {
  clear_pids();
  order_read_ = false;
  order_text_.reset();
  order_.clear();
}

void StatePids::clear_pids() {
  valid_ = false;
  taken_at_.clear();
  by_state_.clear();
  holders_.clear();
}

const std::vector<StateOrderEntry>& StatePids::state_order(const fs::path& path) {
  OnDisk disk = read_back(path);
  std::optional<std::string> text;
  if (disk.readable)
    text = std::move(disk.bytes);
  if (!order_read_ || text != order_text_) {
    order_ = text ? parse_state_order(*text).value_or(std::vector<StateOrderEntry>{}) : std::vector<StateOrderEntry>{};
    order_text_ = std::move(text);
    order_read_ = true;
  }
  return order_;
}

void StatePids::add(const std::string& state_id, std::string_view code) {
  jsx_sanitize::PidSet& own = by_state_[state_id];
  jsx_sanitize::PidSet found;
  jsx_sanitize::collect_pids(code, found);
  for (const auto& pid : found)
    if (own.insert(pid).second)
      ++holders_[pid];
}

void StatePids::refresh(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn) {
  ycrdt::StateVector now = ycrdt::state_vector(txn);
  if (valid_ && now == taken_at_)
    return;
  clear_pids();
  for (const auto& value : states.values(txn)) {
    if (!value.is<ycrdt::MapRef>())
      continue;
    const auto& state = value.as<ycrdt::MapRef>();
    add(yjs_schema::map_string(state, txn, "id"), yjs_schema::state_code_string(state, txn));
  }
  taken_at_ = std::move(now);
  valid_ = true;
}

bool StatePids::used_elsewhere(std::string_view pid, const std::string& state_id) const {
  auto held = holders_.find(pid);
  if (held == holders_.end() || held->second == 0)
    return false;
  auto own = by_state_.find(state_id);
  const bool mine = own != by_state_.end() && own->second.contains(pid);
  return held->second > (mine ? 1u : 0u);
}

void StatePids::update(const std::string& state_id, std::string_view code, const ycrdt::Txn& txn) {
  if (!valid_)
    return;
  if (auto own = by_state_.find(state_id); own != by_state_.end()) {
    for (const auto& pid : own->second)
      if (auto held = holders_.find(pid); held != holders_.end() && --held->second == 0)
        holders_.erase(held);
    by_state_.erase(own);
  }
  add(state_id, code);
  taken_at_ = ycrdt::state_vector(txn);
}

bool apply_meta(ycrdt::Doc& doc, std::string_view text, std::optional<std::string_view> base_text) {
  auto file = parse_json_value(text);
  if (!file || !file->is_object())
    return false;
  std::optional<nlohmann::json> base;
  if (base_text)
    base = parse_json_value(*base_text);
  // A field the user left as the editor loaded it is not theirs to set: a
  // collaborator may have changed it since.
  auto untouched = [&](const char* key) {
    if (!base || !base->is_object())
      return false;
    auto in_file = file->find(key);
    auto in_base = base->find(key);
    return in_file != file->end() && in_base != base->end() && *in_file == *in_base;
  };
  ycrdt::MapRef meta = yjs_schema::get_meta(doc);
  auto changes = [&](const ycrdt::Txn& txn) {
    std::vector<std::pair<std::string, ycrdt::Prelim>> out;
    for (const char* key : {"name", "goal", "description", "designSystemId"}) {
      auto it = file->find(key);
      if (untouched(key))
        continue;
      if (it != file->end() && it->is_string() && it->get_ref<const std::string&>() != yjs_schema::map_string(meta, txn, key))
        out.emplace_back(key, it->get<std::string>());
    }
    if (auto it = file->find("version"); it != file->end() && it->is_number() && !untouched("version")) {
      const double version = it->get<double>();
      if (std::fabs(version - yjs_schema::meta_version(meta, txn)) > std::numeric_limits<double>::epsilon())
        out.emplace_back("version", version);
    }
    return out;
  };
  {
    auto txn = doc.read();
    if (changes(txn).empty())
      return true;
  }
  auto txn = doc.write(local_origin());
  for (auto& [key, value] : changes(txn))
    meta.insert(txn, key, std::move(value));
  return true;
}

bool apply_state_code(ycrdt::Doc& doc, const fs::path& folder, std::string_view slug, std::string_view source,
                      std::optional<std::string_view> base, StatePids* pids) {
  if (source.size() > kMaxStateSourceBytes || !text::is_valid_utf8(source))
    return false;
  StatePids own_pids;
  StatePids& index = pids != nullptr ? *pids : own_pids;
  const std::vector<StateOrderEntry>& order = index.state_order(folder / "states" / "_order.json");
  const StateOrderEntry* entry = nullptr;
  for (const auto& e : order) {
    if (e.slug == slug) {
      entry = &e;
      break;
    }
  }
  // The edit the user made to what the engine wrote there, applied to the
  // document's text as it is now; a plain replace when no base is known.
  auto merged = [&](const std::string& current, const std::string& edited) {
    return base ? merge_three_way(*base, current, edited) : edited;
  };
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  {
    auto txn = doc.read();
    CodePlan plan = plan_code(states, txn, slug, entry, source, index);
    if (plan.target) {
      auto text = yjs_schema::state_code_text(*plan.target, txn);
      if (!text)
        return true;
      const std::string current = text->get_string(txn);
      if (merged(current, plan.new_code) == current)
        return true;
    }
  }
  auto txn = doc.write(local_origin());
  CodePlan plan = plan_code(states, txn, slug, entry, source, index);
  if (plan.target) {
    if (auto text = yjs_schema::state_code_text(*plan.target, txn)) {
      const std::string current = text->get_string(txn);
      if (std::string next = merged(current, plan.new_code); next != current) {
        apply_text_diff(txn, *text, current, next);
        index.update(plan.target_id, next, txn);
      }
    }
    return true;
  }
  std::string id = entry != nullptr ? entry->id : crypto::uuid_v4();
  if (entry != nullptr)
    states.push_back(txn, state_prelim(id, entry->name, entry->width, entry->height, plan.new_code));
  else
    states.push_back(txn, state_prelim(id, title_case_from_slug(slug), std::nullopt, std::nullopt, plan.new_code));
  index.update(id, plan.new_code, txn);
  return true;
}

namespace {

using ItemKeys = std::initializer_list<std::pair<const char*, FieldKind>>;

const ycrdt::Any* field(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key)
      return &v;
  return nullptr;
}

// The elements by their string "id"; absent when one has none or two share
// one (such a file is taken whole).
std::optional<std::unordered_map<std::string, const Fields*>> by_id(const std::vector<Fields>& items) {
  std::unordered_map<std::string, const Fields*> out;
  for (const auto& fields : items) {
    const ycrdt::Any* id = field(fields, "id");
    if (id == nullptr || !id->is<std::string>() || !out.emplace(id->as<std::string>(), &fields).second)
      return std::nullopt;
  }
  return out;
}

// One change of the user's to a root array, by element id.
struct ArrayEdit {
  enum class Kind { Remove, Set, Add } kind;
  std::string id;
  // Set: the keys to change (absent value: remove the key); Add: the element.
  std::vector<std::pair<std::string, std::optional<ycrdt::Any>>> fields;
};

// What the user changed from `base` to `items`, as edits of the array as it
// is now: elements the base had and the file lacks go, fields the user
// changed are set, elements the user added come at the end. An element the
// user left alone is not touched, whatever a collaborator did to it.
std::vector<ArrayEdit> user_edits(const ycrdt::ArrayRef& array, const ycrdt::Txn& txn, const std::vector<Fields>& items,
                                  const std::unordered_map<std::string, const Fields*>& file,
                                  const std::unordered_map<std::string, const Fields*>& base, const ItemKeys& keys) {
  std::unordered_map<std::string, ycrdt::MapRef> current;
  for (const auto& value : array.values(txn))
    if (value.is<ycrdt::MapRef>())
      current.emplace(yjs_schema::map_string(value.as<ycrdt::MapRef>(), txn, "id"), value.as<ycrdt::MapRef>());
  std::vector<ArrayEdit> edits;
  for (const auto& [id, fields] : base)
    if (!file.contains(id) && current.contains(id))
      edits.push_back({ArrayEdit::Kind::Remove, id, {}});
  for (const auto& fields : items) {
    const std::string& id = field(fields, "id")->as<std::string>();
    auto was = base.find(id);
    auto now = current.find(id);
    if (was != base.end() && *was->second == fields)
      continue;  // unchanged by the user
    if (now == current.end()) {
      ArrayEdit add{ArrayEdit::Kind::Add, id, {}};
      for (const auto& [k, v] : fields)
        add.fields.emplace_back(k, v);
      edits.push_back(std::move(add));
      continue;
    }
    ArrayEdit set{ArrayEdit::Kind::Set, id, {}};
    for (const auto& [key, kind] : keys) {
      const ycrdt::Any* mine = field(fields, key);
      const ycrdt::Any* before = was != base.end() ? field(*was->second, key) : nullptr;
      if (was != base.end() && (mine == nullptr ? before == nullptr : before != nullptr && *mine == *before))
        continue;  // this field the user left alone
      auto held = now->second.get(txn, key);
      const bool same = mine == nullptr ? !held.has_value()
                                        : held && held->is<ycrdt::Any>() && held->as<ycrdt::Any>() == *mine;
      if (!same)
        set.fields.emplace_back(key, mine == nullptr ? std::nullopt : std::optional<ycrdt::Any>(*mine));
    }
    if (!set.fields.empty())
      edits.push_back(std::move(set));
  }
  return edits;
}

// Applies a JSON array file: against its base when there is a usable one,
// else rebuilt whole.
bool apply_array(ycrdt::Doc& doc, const ycrdt::ArrayRef& array, std::string_view text,
                 std::optional<std::string_view> base_text, const ItemKeys& keys, ArrayPrinter print) {
  auto items = read_array_items(text, keys);
  if (!items)
    return false;
  std::optional<std::vector<Fields>> base_items;
  if (base_text)
    base_items = read_array_items(*base_text, keys);
  auto file = by_id(*items);
  auto base = base_items ? by_id(*base_items) : std::nullopt;
  if (!file || !base) {
    rebuild_array(doc, array, *items, print);
    return true;
  }
  {
    auto txn = doc.read();
    if (user_edits(array, txn, *items, *file, *base, keys).empty())
      return true;
  }
  auto txn = doc.write(local_origin());
  for (const auto& edit : user_edits(array, txn, *items, *file, *base, keys)) {
    const auto values = array.values(txn);
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < values.size() && !at; ++i)
      if (values[i].is<ycrdt::MapRef>() && yjs_schema::map_string(values[i].as<ycrdt::MapRef>(), txn, "id") == edit.id)
        at = i;
    switch (edit.kind) {
      case ArrayEdit::Kind::Remove:
        if (at)
          array.remove_range(txn, *at, 1);
        break;
      case ArrayEdit::Kind::Set:
        if (at)
          for (const auto& [key, value] : edit.fields)
            set_plain(txn, values[*at].as<ycrdt::MapRef>(), key, value);
        break;
      case ArrayEdit::Kind::Add: {
        ycrdt::PrelimMap map;
        for (const auto& [key, value] : edit.fields)
          map.entries.emplace_back(key, *value);
        array.push_back(txn, ycrdt::Prelim(std::move(map)));
        break;
      }
    }
  }
  return true;
}

}  // namespace

bool apply_transitions(ycrdt::Doc& doc, std::string_view text, std::optional<std::string_view> base) {
  using enum FieldKind;
  return apply_array(doc, yjs_schema::transitions_array(doc), text, base,
                     {{"id", String}, {"fromStateId", String}, {"toStateId", String}, {"label", String},
                      {"fromElementPid", String}},
                     transitions_json);
}

bool apply_sticky_notes(ycrdt::Doc& doc, std::string_view text, std::optional<std::string_view> base) {
  using enum FieldKind;
  return apply_array(doc, yjs_schema::sticky_notes_array(doc), text, base,
                     {{"id", String}, {"x", Number}, {"y", Number}, {"width", Number}, {"height", Number},
                      {"text", String}, {"color", String}},
                     sticky_notes_json);
}

namespace {

std::optional<ycrdt::Any> entry_width(const StateOrderEntry& entry) {
  if (entry.width && entry.width->is_number())
    return ycrdt::Any(entry.width->get<double>());
  if (entry.width && entry.width->is_string())
    return ycrdt::Any(entry.width->get<std::string>());
  return std::nullopt;
}


// Indices (into `seq`) of one longest strictly increasing subsequence.
std::vector<std::size_t> longest_increasing(const std::vector<std::size_t>& seq) {
  std::vector<std::size_t> tails;  // tails[k]: index of the smallest tail of a run of length k + 1
  std::vector<std::size_t> before(seq.size(), SIZE_MAX);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    auto at = std::lower_bound(tails.begin(), tails.end(), seq[i],
                               [&](std::size_t t, std::size_t value) { return seq[t] < value; });
    if (at != tails.begin())
      before[i] = *(at - 1);
    if (at == tails.end())
      tails.push_back(i);
    else
      *at = i;
  }
  std::vector<std::size_t> out;
  for (std::size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = before[i])
    out.push_back(i);
  std::reverse(out.begin(), out.end());
  return out;
}

// Brings the states array into the order of `entries` changing as little as
// an array allows: the states on a longest run already in order stay (their
// identity, and a collaborator's concurrent edit in them, survive), the
// others are removed and made again at their place, carrying their code;
// states the entries do not list go. Names, widths and heights follow the
// entries.
void reorder_in_place(ycrdt::WriteTxn& txn, const ycrdt::ArrayRef& states, const std::vector<StateOrderEntry>& entries,
                      const std::function<std::string(const StateOrderEntry&)>& code_of) {
  std::unordered_map<std::string, std::size_t> target;
  for (std::size_t i = 0; i < entries.size(); ++i)
    target.emplace(entries[i].id, i);
  const auto values = states.values(txn);
  // The document's states the entries list (first of an id), in array order.
  std::vector<std::size_t> listed;       // their array indices
  std::vector<std::size_t> target_of;    // and their places in `entries`
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::string> code_by_id;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is<ycrdt::MapRef>())
      continue;
    const auto& state = values[i].as<ycrdt::MapRef>();
    std::string id = yjs_schema::map_string(state, txn, "id");
    auto it = target.find(id);
    if (it == target.end() || !seen.insert(id).second)
      continue;
    listed.push_back(i);
    target_of.push_back(it->second);
    code_by_id.emplace(std::move(id), yjs_schema::state_code_string(state, txn));
  }
  std::vector<bool> stays(values.size(), false);
  std::vector<bool> placed(entries.size(), false);
  for (const std::size_t k : longest_increasing(target_of)) {
    stays[listed[k]] = true;
    placed[target_of[k]] = true;
  }
  for (std::size_t i = values.size(); i-- > 0;)
    if (!stays[i])
      states.remove_range(txn, i, 1);

  std::vector<ycrdt::MapRef> kept;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (stays[i])
      kept.push_back(values[i].as<ycrdt::MapRef>());
  std::size_t at = 0;
  std::size_t next_kept = 0;
  std::vector<ycrdt::Prelim> run;
  auto flush_run = [&] {
    if (run.empty())
      return;
    const std::size_t n = run.size();
    states.insert(txn, at, std::move(run));
    run.clear();
    at += n;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StateOrderEntry& entry = entries[i];
    if (placed[i]) {
      flush_run();
      const ycrdt::MapRef& state = kept[next_kept++];
      set_plain(txn, state, "name", ycrdt::Any(entry.name));
      set_plain(txn, state, "width", entry_width(entry));
      set_plain(txn, state, "height", entry.height ? std::optional<ycrdt::Any>(ycrdt::Any(*entry.height)) : std::nullopt);
      ++at;
      continue;
    }
    auto code = code_by_id.find(entry.id);
    run.emplace_back(state_prelim(entry.id, entry.name, entry.width, entry.height,
                                  code != code_by_id.end() ? code->second : code_of(entry)));
  }
  flush_run();
}

}  // namespace

namespace {

bool same_fields(const StateOrderEntry& a, const StateOrderEntry& b) {
  return a.name == b.name && a.width == b.width && a.height == b.height;
}

// The order the user's file asks for, applied to the document's states as
// they are now: a state leaves only when the base listed it and the file
// does not; a state a collaborator added (in neither) stays, after the state
// it follows in the document; a field changes only where the user changed
// it; a state a collaborator removed comes back only when the user changed
// its entry.
std::vector<StateOrderEntry> order_against_base(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn,
                                                const std::vector<StateOrderEntry>& file,
                                                const std::vector<StateOrderEntry>& base) {
  std::unordered_map<std::string, const StateOrderEntry*> in_base;
  for (const auto& entry : base)
    in_base.emplace(entry.id, &entry);
  std::unordered_set<std::string> in_file;
  for (const auto& entry : file)
    in_file.insert(entry.id);
  std::vector<StateOrderEntry> current;
  std::unordered_map<std::string, std::size_t> current_at;
  for (const auto& value : states.values(txn)) {
    if (!value.is<ycrdt::MapRef>())
      continue;
    const auto& state = value.as<ycrdt::MapRef>();
    StateOrderEntry entry{.id = yjs_schema::map_string(state, txn, "id"),
                          .name = yjs_schema::map_string(state, txn, "name"),
                          .slug = {},
                          .width = yjs_schema::map_width(state, txn),
                          .height = map_opt_number(state, txn, "height")};
    if (current_at.emplace(entry.id, current.size()).second)
      current.push_back(std::move(entry));
  }

  std::vector<StateOrderEntry> out;
  for (const auto& entry : file) {
    auto was = in_base.find(entry.id);
    auto now = current_at.find(entry.id);
    if (now == current_at.end()) {
      if (was == in_base.end() || !same_fields(entry, *was->second))
        out.push_back(entry);  // added by the user, or changed after a collaborator removed it
      continue;
    }
    if (was == in_base.end()) {
      out.push_back(entry);
      continue;
    }
    StateOrderEntry merged = current[now->second];
    merged.slug = entry.slug;
    const StateOrderEntry& before = *was->second;
    if (entry.name != before.name)
      merged.name = entry.name;
    if (entry.width != before.width)
      merged.width = entry.width;
    if (entry.height != before.height)
      merged.height = entry.height;
    out.push_back(std::move(merged));
  }
  // States the file does not list and the base did not either: each after
  // the nearest state before it in the document that is placed.
  std::unordered_map<std::string, std::size_t> placed;
  for (std::size_t i = 0; i < out.size(); ++i)
    placed.emplace(out[i].id, i);
  std::vector<std::pair<std::size_t, StateOrderEntry>> kept;  // (insert before index, entry)
  std::size_t after = 0;
  for (const auto& entry : current) {
    if (auto it = placed.find(entry.id); it != placed.end()) {
      after = it->second + 1;
      continue;
    }
    if (!in_file.contains(entry.id) && !in_base.contains(entry.id))
      kept.emplace_back(after, entry);
  }
  for (std::size_t k = kept.size(); k-- > 0;)
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(kept[k].first), std::move(kept[k].second));
  return out;
}

}  // namespace

bool apply_states_order(ycrdt::Doc& doc, const fs::path& folder, std::string_view text,
                        std::optional<std::string_view> base_text) {
  auto entries = parse_state_order(text);
  if (!entries)
    return false;  // a broken file must not empty the document's states
  {
    std::unordered_set<std::string_view> ids;
    for (const auto& entry : *entries) {
      if (!ids.insert(entry.id).second) {
        log()->warn("[serializer] states/_order.json lists state '{}' twice; not applied", entry.id);
        return false;
      }
    }
  }
  if (entries->size() > kMaxApplyElements) {
    log()->warn("[serializer] states/_order.json lists {} states (more than {}); not applied", entries->size(),
                kMaxApplyElements);
    return false;
  }
  const Extensions exts = extensions_of(doc);
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  if (auto base = base_text ? parse_state_order(*base_text) : std::nullopt) {
    auto txn = doc.read();
    entries = order_against_base(states, txn, *entries, *base);
  }
  // Code of the ids the document lacks comes from their files; read them,
  // each file once, before taking the write lock.
  std::unordered_map<std::string, std::string> file_code;
  {
    auto txn = doc.read();
    if (states_follow_order(states, txn, *entries))
      return true;
    std::unordered_set<std::string> known;
    for (const auto& value : states.values(txn))
      if (value.is<ycrdt::MapRef>())
        known.insert(yjs_schema::map_string(value.as<ycrdt::MapRef>(), txn, "id"));
    std::unordered_map<std::string, std::string> by_slug;
    std::size_t bytes = 0;
    for (const auto& entry : *entries) {
      if (known.contains(entry.id))
        continue;
      auto file = by_slug.find(entry.slug);
      if (file == by_slug.end())
        file = by_slug.emplace(entry.slug, read_state_source(folder, entry.slug, exts).value_or("")).first;
      bytes += file->second.size();
      if (bytes > kMaxApplyBytes) {
        log()->warn("[serializer] states/_order.json brings more than {} MiB of state code; not applied",
                    kMaxApplyBytes >> 20);
        return false;
      }
      file_code.emplace(entry.id, file->second);
    }
  }
  auto txn = doc.write(local_origin());
  auto new_code = [&](const StateOrderEntry& entry) {
    if (auto pre = file_code.find(entry.id); pre != file_code.end())
      return pre->second;
    return read_state_source(folder, entry.slug, exts).value_or("");  // it left the document meanwhile
  };
  reorder_in_place(txn, states, *entries, new_code);
  return true;
}

namespace {

// A project file read as the folder's own: inside the folder, no link
// followed, bounded; absent when it is missing or cannot be read.
std::optional<std::string> read_project_file(const fs::path& folder, std::string_view relative) {
  OnDisk disk;
  try {
    disk = read_back(fs_util::join_inside(folder, relative));
  } catch (const std::exception&) {
    return std::nullopt;  // a path that leaves the folder
  }
  if (!disk.readable)
    return std::nullopt;
  return std::move(disk.bytes);
}

}  // namespace

bool apply_meta_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  auto text = read_project_file(folder, "project.json");
  return text && apply_meta(doc, *text);
}

bool apply_state_code_from_disk(ycrdt::Doc& doc, const fs::path& folder, std::string_view slug, StatePids* pids) {
  auto path = detail::state_source_path(folder, slug, extensions_of(doc));
  if (!path)
    return false;
  auto text = read_project_file(folder, (fs::path("states") / path->filename()).string());
  return text && apply_state_code(doc, folder, slug, *text, std::nullopt, pids);
}

bool apply_transitions_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  auto text = read_project_file(folder, "transitions.json");
  return text && apply_transitions(doc, *text);
}

bool apply_sticky_notes_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  auto text = read_project_file(folder, "stickyNotes.json");
  return text && apply_sticky_notes(doc, *text);
}

bool apply_states_order_from_disk(ycrdt::Doc& doc, const fs::path& folder) {
  auto text = read_project_file(folder, "states/_order.json");
  return text && apply_states_order(doc, folder, *text);
}

}  // namespace vellumtide::serializer
