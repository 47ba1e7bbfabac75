/*
 * Pins both Base64 alphabets in both directions and checks that the decoders refuse any spelling
 * in the table that the encoders would not produce. The remaining tests hold the digest functions
 * to known values and to each other, and check the form of UUIDs.
 */
#include "core/base/encoding.hpp"

#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide {
namespace {

using namespace encoding;

TEST(Base64, RoundTripsStandardAndUrlSafe) {
  // The lengths cover each remainder modulo 3: one byte leaves two padding signs, two bytes leave
  // one, three leave none. The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two
  // places where the alphabets differ.
  struct {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\1", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
}

TEST(Base64, RejectsNonCanonicalInput) {
  // "QQ==" is the one spelling of 'A'. In "QR==" the second letter is 17, binary 010001, whose
  // last four bits belong to no byte and must be zero. A lone "Z" has 6 bits, too few for a byte.
  struct {
    std::string_view in, why;
    bool url;
  } cases[] = {
      {"QQ", "padding missing", false},
      {"QR==", "trailing bits not zero", false},
      {"Q===", "too much padding", false},
      {"QQ=A", "padding inside", false},
      {"Zm9v\n", "whitespace", false},
      {"-_-_", "url-safe alphabet in standard", false},
      {"Zg==", "padding in unpadded", true},
      {"+/+/", "standard alphabet in url-safe", true},
      {"Z", "impossible length", true},
      {"Zh", "trailing bits not zero", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.url)
      EXPECT_THROW(base64url_decode(c.in), Error);
    else
      EXPECT_THROW(base64_decode(c.in), Error);
  }
}

TEST(Crypto, Sha256KnownVectorsOverBytesAndFiles) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);

  testing::TempDir dir;
  std::string big(300'000, 'x');  // spans several read blocks
  testing::write_text(dir / "big", big);
  // Hashing block by block must give the same digest as hashing the whole text at once.
  EXPECT_EQ(crypto::sha256_file_hex(dir / "big"), crypto::sha256_hex(big));
  EXPECT_THROW(crypto::sha256_file(dir / "missing"), Error);
}

TEST(Crypto, UuidV4IsLowerCaseAndVersioned) {
  auto a = crypto::uuid_v4();
  auto b = crypto::uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  // Position 19 holds the variant: its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a)
    EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(crypto::random_bytes(43).size(), 43u);
}

}  // namespace
}  // namespace vellumtide
