/*
 * Checks the daemon's session id, kept as plain text in one file under the home directory.
 * load_or_create() returns the stored id when it has the right prefix and something after it;
 * otherwise it makes a new one and stores it, so the next call gives the same answer.
 */
#include "core/state/session.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace vellumtide::session {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

bool is_fresh_id(const std::string& id) {
  // The prefix takes 18 characters and the UUID 36, which makes 54.
  if (id.size() != 54 || !id.starts_with(kPrefix))
    return false;
  std::string uuid = id.substr(18);
  for (size_t i = 0; i < uuid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash missing from its place and a dash anywhere else.
    if (dash != (uuid[i] == '-'))
      return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(uuid[i])))
      return false;
    if (!dash && std::isupper(static_cast<unsigned char>(uuid[i])))
      return false;
  }
  // Version 4 shows as the digit 4 at index 14, and the RFC variant limits index 19 to 8, 9, a or
  // b.
  return uuid[14] == '4' && std::string("89ab").find(uuid[19]) != std::string::npos;
}

TEST(Session, CreatesOnceThenReuses) {
  TempHome home;
  fs::path file = home.path() / ".vellumtide" / "session.txt";
  std::string id = load_or_create();
  EXPECT_TRUE(is_fresh_id(id)) << id;
  EXPECT_EQ(read_text(file), id) << "no line break";
  EXPECT_EQ(load_or_create(), id);
  fs::remove(file);
  std::string second = load_or_create();
  EXPECT_TRUE(is_fresh_id(second));
  EXPECT_NE(second, id);
}

TEST(Session, ReuseTest) {
  TempHome home;
  fs::path file = home.path() / ".vellumtide" / "session.txt";
  fs::create_directories(file.parent_path());
  // Whitespace around the id is trimmed for the check, including U+3000 and U+00A0 in the last
  // case, but the file keeps it.
  struct {
    std::string stored;
    std::optional<std::string> reused;  // none: replaced by a new id
  } cases[] = {
      {"vellumtide-daemon:", std::nullopt},
      {"  vellumtide-daemon:\t\n", std::nullopt},
      {"", std::nullopt},
      {"other-daemon:1234", std::nullopt},
      {"vellumtide-daemon:x", "vellumtide-daemon:x"},
      {"vellumtide-daemon:0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6\n", "vellumtide-daemon:0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
      {"\xE3\x80\x80 vellumtide-daemon:abc\xC2\xA0", "vellumtide-daemon:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_text(file, c.stored);
    std::string id = load_or_create();
    if (c.reused) {
      EXPECT_EQ(id, *c.reused);
      EXPECT_EQ(read_text(file), c.stored) << "a reused id is not rewritten";
    } else {
      EXPECT_TRUE(is_fresh_id(id)) << id;
      EXPECT_EQ(read_text(file), id);
    }
  }
}

}  // namespace
}  // namespace vellumtide::session
