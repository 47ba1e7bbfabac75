#pragma once
// A recording `xdg-open` first on PATH: each run appends its arguments,
// NUL-separated and newline-ended, to a log beside it.

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/opener.hpp"
#include "core/base/text.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::tray::shell::testing {

class RecordingOpener {
 public:
  RecordingOpener() : path_("PATH", bin_.path().string() + ":/usr/bin:/bin") {
    const std::filesystem::path stub = bin_.path() / std::string(platform::opener_program());
    vellumtide::testing::write_text(stub, "#!/bin/sh\n{ printf '%s\\0' \"$@\"; printf '\\n'; } >> \"" +
                                              log().string() + "\"\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  }
  std::filesystem::path log() const { return bin_.path() / "opened.log"; }
  // One entry per run, its arguments joined by " | ".
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log()))
      return out;
    const std::string log_text = vellumtide::testing::read_text(log());
    for (std::string_view line : text::split(log_text, "\n")) {
      if (line.empty())
        continue;
      std::string joined;
      for (std::string_view arg : text::split(line.substr(0, line.size() - 1), std::string_view("\0", 1)))
        joined += (joined.empty() ? "" : " | ") + std::string(arg);
      out.push_back(joined);
    }
    return out;
  }

 private:
  vellumtide::testing::TempDir bin_;
  vellumtide::testing::ScopedEnv path_;
};

}  // namespace vellumtide::tray::shell::testing
