/*
 * Pins down, byte for byte, what the command line writes: JSON lines, a status line that shares
 * standard error with log output, and JSON printed before an exit request. The JSON tests compare
 * whole lines with their final newline, so member order, number spelling and escapes all count.
 * The status test swaps the process-wide standard error for a file and reads that file back, so it
 * must restore the descriptor and set logging up again before it checks anything.
 */
#include "cli/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

TEST(JsonLine, SortsMembersInByteOrderAtEveryLevel) {
  // Inserted out of order, with keys whose byte order differs from a
  // case-blind or locale order: "B" < "_" < "a" < "é".
  json::OrderedJson inner;
  inner["é"] = 1;
  inner["a"] = 2;
  inner["_"] = 3;
  inner["B"] = 4;
  json::OrderedJson value;
  value["warnings"] = json::OrderedJson::array({inner});
  value["bytes"] = {{"js", 10}, {"css", nullptr}};
  value["bootstrapped"] = false;
  const std::string expected =
      "{\"bootstrapped\":false,\"bytes\":{\"css\":null,\"js\":10},"
      "\"warnings\":[{\"B\":4,\"_\":3,\"a\":2,\"é\":1}]}\n";
  EXPECT_EQ(json_line(value), expected);
  // Dumping the ordered value and parsing it as json::Json must give the same line, so the order
  // can't depend on which JSON type is passed.
  EXPECT_EQ(json_line(json::Json::parse(value.dump())), expected);
}

TEST(JsonLine, NumbersKeepTheirKind) {
  struct Case {
    json::Json value;
    std::string_view text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Whole-number floats keep ".0", so 12.0 and 12 stay distinct. Large values are written out at
  // 1e16 but use an exponent at 1e20; small ones are plain at 1e-5 and use an exponent at 1.5e-7.
  const Case cases[] = {
      {json::Json(12.0), "12.0"},
      {json::Json(1024.0), "1024.0"},
      {json::Json(100000.0), "100000.0"},  // not "1e+05"
      {json::Json(0.1), "0.1"},
      {json::Json(12.5), "12.5"},
      {json::Json(-0.0), "-0.0"},
      {json::Json(0.0), "0.0"},
      {json::Json(1e-5), "0.00001"},
      {json::Json(1.5e-7), "1.5e-7"},
      {json::Json(1e16), "10000000000000000.0"},
      {json::Json(1e20), "1e20"},
      {json::Json(0.30000000000000004), "0.30000000000000004"},
      {json::Json(nan), "null"},
      {json::Json(inf), "null"},
      {json::Json(-inf), "null"},
      {json::Json(12), "12"},  // integers stay integers
      {json::Json(-3), "-3"},
      {json::Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_line(c.value), std::string(c.text) + "\n");
    // NaN and the infinities become null and can't be read back as numbers. The sign of -0.0 is
    // held only by the text check, since -0.0 == 0.0.
    if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
      EXPECT_EQ(json::Json::parse(c.text).get<double>(), c.value.get<double>());
    }
  }
}

TEST(JsonLine, StringsAreEscapedAndInvalidUtf8Replaced) {
  json::Json value = {{"k\x1b", "a\"b\x7f\xff"}};
  EXPECT_EQ(json_line(value), "{\"k\\u001b\":\"a\\\"b\\u007f\xEF\xBF\xBD\"}\n");
}

// A log line written while a wait's status line is shown does not land on
// it: the line goes first, the status comes back after the log line.
TEST(StatusLine, ALogLineTakesItDownAndPutsItBack) {
  testing::TempDir dir;
  const auto path = dir / "stderr";
  // Flush first, or text still buffered for the real standard error would land in the file.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  logging::init({.console_to_stderr = true,
                 .before_console_line = hide_err_status,
                 .after_console_line = show_err_status,
                 .levels = "info"});
  redraw_err_status("⠋ reading code (0s)");
  logging::get()->info("a line from elsewhere");
  redraw_err_status("");
  logging::get()->info("no status now");
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  logging::init({.levels = "info"});

  std::string written = testing::read_text(path);
  const std::size_t line = written.find(" info a line from elsewhere\n");
  // This assertion can leave the test early, so it comes after standard error is restored.
  ASSERT_NE(line, std::string::npos) << written;
  const std::string erase = "\r\x1b[2K";
  // Drawn, taken down, the line, drawn again, cleared; then a line alone.
  const std::string head = erase + "⠋ reading code (0s)" + erase;
  EXPECT_EQ(written.rfind(head, 0), 0u) << written;
  const std::size_t after = line + std::string(" info a line from elsewhere\n").size();
  // The spinner sign takes 3 bytes in UTF-8 and the remaining text 18, which makes 21, followed by
  // the erase sequence.
  EXPECT_EQ(written.substr(after, erase.size() + 21), "⠋ reading code (0s)" + erase) << written;
  EXPECT_TRUE(written.ends_with(" info no status now\n")) << written;
  EXPECT_EQ(written.find("(0s)2"), std::string::npos) << "a line on the status line: " << written;
}

TEST(ExitWith, CarriesTheCodeAndPrintsFirst) {
  ::testing::internal::CaptureStdout();
  // The exit code travels in the exception, and the JSON must already be printed when it is
  // caught.
  try {
    exit_with_json({{"status", "failed"}, {"durationMs", 1.0}}, 3);
    FAIL() << "exit_with_json returned";
  } catch (const ExitRequest& exit) {
    EXPECT_EQ(exit.code(), 3);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"durationMs\":1.0,\"status\":\"failed\"}\n");
}

}  // namespace
}  // namespace vellumtide::cli
