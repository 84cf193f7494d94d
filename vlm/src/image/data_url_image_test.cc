/*
 * Checks the data-URL decoder through its public function only. Two parameterized suites run
 * tables of refused and accepted texts, comparing the exact error message or the decoded bytes and
 * extension. The remaining tests build larger inputs with the base64 helpers, to cover round trips
 * of many lengths and the behaviour at the size limit. Several refused texts break more than one
 * rule, which fixes the order in which the decoder makes its checks.
 */
#include "src/image/data_url_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/image/testing/base64_encode.h"

namespace tarn {
namespace {

using testing::Base64Encode;

// Spelled out again here, so a changed prefix in the decoder makes these tests fail.
constexpr char kJpeg[] = "data:image/jpeg;base64,";
constexpr char kPng[] = "data:image/png;base64,";

// The std::string parameters let two character arrays be joined, which + cannot do directly.
// Arrays convert up to their first NUL, so the case with an embedded NUL builds its text with an
// explicit length instead.
std::string Str(const std::string& a, const std::string& b) { return a + b; }

// The ProtocolError message `text` is refused with, or "" when it decodes.
std::string RefusalOf(const std::string& text) {
  // Only ProtocolError is caught; another exception type escapes and fails the test. Copying the
  // message into the returned string matters because what() points into the exception object.
  try {
    DecodeImageDataUrl(text);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

struct RefusalCase {
  // Also becomes the googletest parameter name, so it must be unique within its suite and use only
  // characters googletest accepts there.
  std::string name;
  std::string text;
  std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DataUrlRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DataUrlRefusalTest, RefusedWithItsMessage) {
  EXPECT_EQ(RefusalOf(GetParam().text), GetParam().message);
}

// The decoder's full messages, repeated by hand. Comparison is for equality, so a reworded message
// must be changed here too; this also keeps "invalid base64 padding" distinct from the longer text
// about padding order.
const char kMedia[] = "image must be a JPEG or PNG data URL";
const char kLength[] = "invalid base64 length";
const char kCharacter[] = "invalid base64 character";
const char kPadding[] = "invalid base64 padding";
const char kPaddingOrder[] = "invalid base64 padding order";
const char kJpegSig[] = "JPEG signature does not match declared media type";
const char kPngSig[] = "PNG signature does not match declared media type";

// Most texts start with the valid group "/9j/", so the fault sits in a later group. The order
// cases follow the decoder's steps: in "/9=A4AAA" the third character is "=" in the first of two
// groups, so the misplaced padding is reported before the fourth character is looked at. In "4A!="
// the third character is looked up before the fourth is tested for padding. "/9g=" decodes to FF
// D8, one byte too short for the JPEG signature.
INSTANTIATE_TEST_SUITE_P(
    Messages, DataUrlRefusalTest,
    ::testing::Values(
        // Prefix: byte-exact and case-sensitive.
        RefusalCase{"Empty", "", kMedia},
        RefusalCase{"PngPrefixOnly", "data:image/png;base64,", kLength},
        RefusalCase{"JpegPrefixOnly", "data:image/jpeg;base64,", kLength},
        RefusalCase{"OtherTwentyTwoBytes", "data:image/png;base64X", kMedia},
        RefusalCase{"PrefixTruncated", "data:image/png;base64", kMedia},
        RefusalCase{"UpperCaseScheme", "DATA:image/jpeg;base64,/9j/", kMedia},
        RefusalCase{"UpperCaseType", "data:image/JPEG;base64,/9j/", kMedia},
        RefusalCase{"UpperCaseEncoding", "data:image/png;BASE64,iVBORw0KGgo=", kMedia},
        RefusalCase{"ImageJpg", "data:image/jpg;base64,/9j/", kMedia},
        RefusalCase{"Gif", "data:image/gif;base64,R0lGODlh", kMedia},
        RefusalCase{"ExtraParameter", "data:image/jpeg;name=a;base64,/9j/", kMedia},
        RefusalCase{"LeadingSpace", " data:image/jpeg;base64,/9j/", kMedia},
        RefusalCase{"SpaceInPrefix", "data:image/jpeg; base64,/9j/", kMedia},
        RefusalCase{"NotBase64", "data:image/jpeg,/9j/", kMedia},
        // Length.
        RefusalCase{"OneChar", Str(kJpeg, "/"), kLength},
        RefusalCase{"ThreeChars", Str(kJpeg, "/9j"), kLength},
        RefusalCase{"FiveChars", Str(kJpeg, "/9j/4"), kLength},
        RefusalCase{"LengthBeforeCharacter", Str(kJpeg, "!!!"), kLength},
        RefusalCase{"UnpaddedTail", Str(kPng, "iVBORw0KGgo"), kLength},
        // Characters outside the alphabet, in each position of a group.
        RefusalCase{"CharFirst", Str(kJpeg, "/9j/!AAA"), kCharacter},
        RefusalCase{"CharSecond", Str(kJpeg, "/9j/4!AA"), kCharacter},
        RefusalCase{"CharThird", Str(kJpeg, "/9j/4A!A"), kCharacter},
        RefusalCase{"CharFourth", Str(kJpeg, "/9j/4AA!"), kCharacter},
        RefusalCase{"Space", Str(kJpeg, "/9j/ 4AA"), kCharacter},
        RefusalCase{"LineBreak", Str(kJpeg, "/9j/4AA\n"), kCharacter},
        RefusalCase{"CarriageReturn", Str(kJpeg, "/9j/\r4AA"), kCharacter},
        RefusalCase{"UrlSafeMinus", Str(kJpeg, "/9j/4A-A"), kCharacter},
        RefusalCase{"UrlSafeUnderscore", Str(kJpeg, "/9j/4A_A"), kCharacter},
        RefusalCase{"NonAscii", Str(kJpeg, "/9j/4A\xc3\xa9"), kCharacter},
        RefusalCase{"Nul", std::string(kJpeg) + std::string("/9j/4A\0A", 8), kCharacter},
        RefusalCase{"ThirdBadFourthPad", Str(kJpeg, "/9j/4A!="), kCharacter},
        // Padding.
        RefusalCase{"PadFirst", Str(kJpeg, "=9j/"), kPadding},
        RefusalCase{"PadSecond", Str(kJpeg, "/=j/"), kPadding},
        RefusalCase{"AllPad", Str(kJpeg, "===="), kPadding},
        RefusalCase{"PadFirstOfLastGroup", Str(kJpeg, "/9j/=AAA"), kPadding},
        RefusalCase{"PadSecondOfLastGroup", Str(kJpeg, "/9j/4==="), kPadding},
        RefusalCase{"DoublePadNotLast", Str(kJpeg, "/9==4AAA"), kPadding},
        RefusalCase{"SinglePadNotLast", Str(kJpeg, "/9j=4AAA"), kPadding},
        RefusalCase{"PaddedGroupThenPaddedGroup", Str(kJpeg, "/9j/4A==4A=="), kPadding},
        RefusalCase{"PadThenLetter", Str(kJpeg, "/9j/4A=A"), kPaddingOrder},
        RefusalCase{"PadOrderInOnlyGroup", Str(kJpeg, "/9=j"), kPaddingOrder},
        // The first failing check wins.
        RefusalCase{"CharacterBeforeLaterPadding", Str(kJpeg, "!AAA=AAA"), kCharacter},
        RefusalCase{"PaddingBeforeLaterCharacter", Str(kJpeg, "=AAA!AAA"), kPadding},
        RefusalCase{"NotLastBeforePadOrder", Str(kJpeg, "/9=A4AAA"), kPadding},
        RefusalCase{"CharacterBeforeSignature", Str(kPng, "AAAA!AAA"), kCharacter},
        // Signatures.
        RefusalCase{"JpegTwoBytes", Str(kJpeg, "/9g="), kJpegSig},
        RefusalCase{"JpegWrongBytes", Str(kJpeg, "AAAA"), kJpegSig},
        RefusalCase{"JpegDeclaredPngSent", Str(kJpeg, "iVBORw0KGgo="), kJpegSig},
        RefusalCase{"GifDeclaredPng", Str(kPng, "R0lGODlhAQABAAAAACw="), kPngSig},
        RefusalCase{"PngSevenBytes", Str(kPng, "iVBORw0KGg=="), kPngSig},
        RefusalCase{"PngLastByteWrong", Str(kPng, "iVBORw0KGgs="), kPngSig},
        RefusalCase{"PngDeclaredJpegSent", Str(kPng, "/9j/4AAA"), kPngSig}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct AcceptCase {
  std::string name;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::string extension;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class DataUrlAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(DataUrlAcceptTest, DecodesBytesAndExtension) {
  // A refusal throws out of the test body, which googletest reports as a failure of this case.
  const DecodedImage image = DecodeImageDataUrl(GetParam().text);
  EXPECT_EQ(image.bytes, GetParam().bytes);
  EXPECT_EQ(image.extension, GetParam().extension);
}

// The padded cases cover one, two and three bytes from the last group. "+azZ" maps to 62, 26, 51
// and 25, which pack into F9 AC D9; together with "09" this touches both ends of the lower-case
// and digit ranges and the last upper-case letter.
INSTANTIATE_TEST_SUITE_P(
    Forms, DataUrlAcceptTest,
    ::testing::Values(
        AcceptCase{"JpegSignatureOnly", Str(kJpeg, "/9j/"), {0xFF, 0xD8, 0xFF}, ".jpg"},
        AcceptCase{"DoublePad", Str(kJpeg, "/9j/4A=="), {0xFF, 0xD8, 0xFF, 0xE0}, ".jpg"},
        AcceptCase{"SinglePad", Str(kJpeg, "/9j/4AA="), {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, ".jpg"},
        AcceptCase{"NoPad", Str(kJpeg, "/9j/4AAQ"), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, ".jpg"},
        // Bits left over in a padded group are ignored, whatever their value.
        AcceptCase{
            "IgnoredBitsDoublePad", Str(kJpeg, "/9j/4P=="), {0xFF, 0xD8, 0xFF, 0xE0}, ".jpg"},
        AcceptCase{
            "IgnoredBitsSinglePad", Str(kJpeg, "/9j/4AD="), {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, ".jpg"},
        AcceptCase{"AllAlphabetClasses",
                   Str(kJpeg, "/9j/+azZ09AA"),
                   {0xFF, 0xD8, 0xFF, 0xF9, 0xAC, 0xD9, 0xD3, 0xD0, 0x00},
                   ".jpg"},
        AcceptCase{"PngSignature",
                   Str(kPng, "iVBORw0KGgo="),
                   {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
                   ".png"}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

TEST(DataUrlImageTest, RoundTripsRandomImagesOfEveryTailLength) {
  // A fixed seed gives the same bytes on every run, so a failing size can be reproduced.
  std::mt19937 random(20240611);
  // Starts at 8 because the PNG signature copied below needs that many bytes. Even sizes are PNG
  // and odd ones JPEG; since the tail length depends on the size modulo 3, both formats meet all
  // three tail lengths within any six consecutive sizes.
  for (std::size_t size = 8; size < 400; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const bool png = size % 2 == 0;
    const std::vector<std::uint8_t> signature =
        png ? std::vector<std::uint8_t>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}
            : std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF};
    // Overwrites the first random bytes, as the decoder would otherwise refuse the image for its
    // signature.
    std::copy(signature.begin(), signature.end(), bytes.begin());
    const DecodedImage image =
        DecodeImageDataUrl(png ? testing::PngDataUrl(bytes) : testing::JpegDataUrl(bytes));
    ASSERT_EQ(image.bytes, bytes) << "size " << size;
    ASSERT_EQ(image.extension, png ? ".png" : ".jpg");
  }
}

// A JPEG of `size` bytes: the signature, then a repeating pattern.
std::vector<std::uint8_t> JpegOfSize(std::size_t size) {
  // The size must be at least 3, because the signature bytes are written without a check.
  std::vector<std::uint8_t> bytes(size);
  // The cast keeps the low eight bits. As 7 is odd, the pattern runs through all 256 values before
  // it repeats, so lost or shifted bytes show up in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  bytes[0] = 0xFF;
  bytes[1] = 0xD8;
  bytes[2] = 0xFF;
  return bytes;
}

// The limit is inclusive: the decoder refuses only a count greater than kMaxImageBytes.
TEST(DataUrlImageTest, AcceptsExactlyTwelveMebibytes) {
  const std::vector<std::uint8_t> bytes = JpegOfSize(kMaxImageBytes);
  const DecodedImage image = DecodeImageDataUrl(testing::JpegDataUrl(bytes));
  // The literal pins the limit itself; comparing with the constant would still pass if its value
  // changed.
  EXPECT_EQ(image.bytes.size(), 12582912u);
  EXPECT_EQ(image.bytes, bytes);
}

TEST(DataUrlImageTest, RefusesOneGroupPastTwelveMebibytes) {
  // The limit is 3 times 4194304, so the encoded image fills whole groups and ends without
  // padding. That is what allows further groups to be appended to the text.
  const std::string base = testing::JpegDataUrl(JpegOfSize(kMaxImageBytes));
  // These four characters add three zero bytes, taking the total to 12582915.
  EXPECT_EQ(RefusalOf(base + "AAAA"), "decoded image exceeds 12 MiB");
  // One byte more, from a padded last group.
  EXPECT_EQ(RefusalOf(base + "AA=="), "decoded image exceeds 12 MiB");
}

TEST(DataUrlImageTest, SizeIsCheckedAfterEveryGroup) {
  const std::string base = testing::JpegDataUrl(JpegOfSize(kMaxImageBytes));
  // The limit is passed before the bad group is reached.
  EXPECT_EQ(RefusalOf(base + "AAAA!!!!"), "decoded image exceeds 12 MiB");
  // The "====" group would be a padding error on its own, but "AAAA" ahead of it already takes the
  // image past the limit.
  EXPECT_EQ(RefusalOf(base + "AAAA====AAAA"), "decoded image exceeds 12 MiB");
  // An oversized payload with a wrong signature fails on the size first.
  std::vector<std::uint8_t> bytes(kMaxImageBytes + 3, 0);
  // The zeros encode to valid characters, leaving size and signature as the only checks that can
  // fail. The last group takes the count from the limit to three above it, and the throw comes
  // before the signature comparison.
  EXPECT_EQ(RefusalOf(testing::PngDataUrl(bytes)), "decoded image exceeds 12 MiB");
}

}  // namespace
}  // namespace tarn
