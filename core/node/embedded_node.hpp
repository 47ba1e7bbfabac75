#pragma once
// Script files for the embedded Node checkers: each script text gets a file
// in the temporary directory named after its content, written at most once
// per content version through a uniquely named partial file and a rename, so
// any number of tasks and processes can race for it and a reader never sees
// half a script. Nothing is cached in memory; nothing here logs.
//
// The temporary directory is TMPDIR, looked up on every call; without it a
// private per-user folder (/tmp/vellumtide-<uid>, mode 0700), because a
// shared /tmp would let another user plant a file of the right name.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::embedded_node {

// TMPDIR when set and non-empty, else the private per-user folder.
std::filesystem::path script_temp_dir();

// `preferred` when it is, or can be made, a directory of this user that
// nobody else can enter (not a link); else, as another user may have taken
// that name first, "$XDG_RUNTIME_DIR/vellumtide-scripts" or a fresh mkdtemp
// folder beside `preferred`. Blocking; throws when none can be had.
std::filesystem::path private_script_dir(const std::filesystem::path& preferred);

// "<temp>/vellumtide-{name}-{16 hex}.mjs", the hex the first 8 bytes of the
// SHA-256 of `contents`. Never fails; touches nothing.
std::filesystem::path bundle_tmp_path(std::string_view name, std::string_view contents);

// "{file name}.{32 hex}.partial" beside `target` ("embedded.mjs" standing in
// for a missing or non-UTF-8 file name).
std::filesystem::path partial_path_for(const std::filesystem::path& target);

// Makes `path` hold `bytes` and returns where it is: in the private
// folder's place when that folder is not ours (see private_script_dir). An
// existing regular file (not a link) of this user, of the right size and
// not writable by others, is taken as it is; otherwise the
// bytes are written to a partial file and renamed into place. Runs on the
// blocking pool. Errors: "writing to {partial}", "renaming to {path}".
boost::asio::awaitable<std::filesystem::path> ensure_file_on_disk(std::filesystem::path path, std::string bytes);

// bundle_tmp_path then ensure_file_on_disk. `text` must stay alive until the
// call completes (the embedded scripts are static).
boost::asio::awaitable<std::filesystem::path> ensure_embedded_bundle(std::string_view name, std::string_view text);

}  // namespace vellumtide::embedded_node
