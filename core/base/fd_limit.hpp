#pragma once
// The open-file limit: the desktop app runs hundreds of sync engines, each
// with sockets, watches and child processes, which the usual soft limit of
// 1024 (256 on some systems) does not cover.

#include <cstdint>

namespace vellumtide::fd_limit {

// Raises the soft open-file limit to min(hard, 8192) when it is lower and
// returns the soft limit now in force. A refused raise is logged and the old
// limit returned; only unreadable limits throw ("getrlimit: …").
std::uint64_t raise_open_file_limit();

}  // namespace vellumtide::fd_limit
