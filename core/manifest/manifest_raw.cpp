/*
 * Flattens the one-or-many form into a list and compares free-form YAML values by content. Value
 * equality walks two trees together, through same() for child pointers and the tag comparison for
 * tagged nodes, and stops at the first difference.
 */
#include "core/manifest/manifest_raw.hpp"

#include <cmath>

namespace vellumtide::live_source::manifest {

namespace {

bool same(const YamlValuePtr& a, const YamlValuePtr& b) {
  if (a == b)
    return true;  // shared subtrees, the common case for aliases
  if (!a || !b)
    return false;
  return *a == *b;
}

}  // namespace

std::vector<std::string> StringOrVec::into_vec() && {
  if (auto* one = std::get_if<std::string>(&form))
    return {std::move(*one)};
  if (auto* many = std::get_if<std::vector<std::string>>(&form))
    return std::move(*many);
  return {};
}

bool operator==(const YamlTagged& a, const YamlTagged& b) {
  return a.tag == b.tag && same(a.value, b.value);
}

// Depth is bounded by the reader's nesting budget, so recursion is safe here.
bool operator==(const YamlValue& a, const YamlValue& b) {
  const YamlValue::Data& x = a.data();
  const YamlValue::Data& y = b.data();
  // The kinds must match before the std::get calls below, which would otherwise throw; an unsigned
  // 1 and a double 1.0 therefore differ.
  if (x.index() != y.index())
    return false;
  if (const auto* f = std::get_if<double>(&x)) {
    const double g = std::get<double>(y);
    return *f == g || (std::isnan(*f) && std::isnan(g));
  }
  // The variant's own == would compare the child pointers, not the nodes they point to.
  if (const auto* s = std::get_if<YamlValue::Sequence>(&x)) {
    const auto& t = std::get<YamlValue::Sequence>(y);
    if (s->size() != t.size())
      return false;
    for (std::size_t i = 0; i < s->size(); ++i) {
      if (!same((*s)[i], t[i]))
        return false;
    }
    return true;
  }
  if (const auto* m = std::get_if<YamlValue::Mapping>(&x)) {
    const auto& n = std::get<YamlValue::Mapping>(y);
    if (m->size() != n.size())
      return false;
    // Pairs are matched by position, so {a: 1, b: 2} differs from {b: 2, a: 1}.
    for (std::size_t i = 0; i < m->size(); ++i) {
      if (!same((*m)[i].first, n[i].first) || !same((*m)[i].second, n[i].second))
        return false;
    }
    return true;
  }
  return x == y;
}

}  // namespace vellumtide::live_source::manifest
