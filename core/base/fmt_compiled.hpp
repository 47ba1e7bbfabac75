#pragma once
// fmt's formatting engine (`detail::vformat_to<char>`, which spdlog's loggers
// and `fmt::format_to` call) is compiled once in libfmt. Declaring it extern
// keeps every translation unit from instantiating and optimising its own
// copy of the whole engine; fmt 10 declares this itself. g++ only: clang 14
// takes the declaration for another instantiation than the one libfmt
// exports, and the link fails.

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                             basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
