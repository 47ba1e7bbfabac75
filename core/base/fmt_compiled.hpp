#pragma once
// fmt's formatting engine (`detail::vformat_to<char>`, which spdlog's loggers
// and `fmt::format_to` call) is compiled once in libfmt. Declaring it extern
// keeps every translation unit from instantiating and optimising its own
// copy of the whole engine; fmt 10 declares this itself.

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                             basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
