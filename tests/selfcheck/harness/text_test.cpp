/*
 * Table-driven tests of the text helpers: decode_lossy must make any bytes into valid UTF-8 by
 * replacing each maximal invalid subpart with one replacement character, is_valid_utf8 must agree
 * with it, quoted must render any text as one double-quoted line, and contains must find
 * substrings. Each parameterised suite pairs a case struct with an INSTANTIATE_TEST_SUITE_P table,
 * and GetParam hands one row to the test body.
 */
#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace {

using namespace std::string_literals;

// The UTF-8 encoding of U+FFFD, the replacement character that decode_lossy puts in place of each
// invalid subpart.
const std::string kFffd = "\xEF\xBF\xBD";

// what names the row in failure output; bytes is the input and decoded the expected result.
struct DecodeCase {
    const char* what;
    std::string bytes;
    std::string decoded;
};

class DecodeLossy : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLossy, ReplacesEachMaximalInvalidSubpart) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(harness::decode_lossy(c.bytes), c.decoded) << c.what;
    // Input is valid exactly when decoding leaves it unchanged, so every row checks the two
    // helpers against each other.
    EXPECT_EQ(harness::is_valid_utf8(c.bytes), c.bytes == c.decoded) << c.what;
}

// A truncated but well-formed start, such as E2 82, is one subpart and gives one replacement; a
// lead byte whose next byte falls outside its allowed range, such as E0 before 80 or F4 before 90,
// stands alone, so E0 80 AF yields three replacements and F4 90 80 80 yields four.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeLossy,
    testing::Values(
        DecodeCase{"empty", "", ""}, DecodeCase{"ascii with NUL", "plain\0text"s, "plain\0text"s},
        DecodeCase{"two, three and four byte sequences", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        DecodeCase{"highest scalar values", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
                   "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        DecodeCase{"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
        DecodeCase{"two lone continuation bytes", "\x80\xBF", kFffd + kFffd},
        DecodeCase{"truncated three-byte sequence at the end", "ab\xE2\x82", "ab" + kFffd},
        DecodeCase{"truncated four-byte sequence before ascii", "\xF0\x9F\x98z", kFffd + "z"},
        DecodeCase{"lead byte followed by a lead byte", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
        DecodeCase{"overlong two-byte slash", "\xC0\xAF", kFffd + kFffd},
        DecodeCase{"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        DecodeCase{"overlong four-byte", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
        DecodeCase{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        DecodeCase{"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        DecodeCase{"F5 lead byte", "\xF5\x80", kFffd + kFffd}, DecodeCase{"FF byte", "\xFF", kFffd},
        DecodeCase{"invalid byte inside valid text keeps both sides",
                   "\xC3\xA9t\xC3\xA9\xFF\xE2\x82\xAC!",
                   "\xC3\xA9t\xC3\xA9" + kFffd + "\xE2\x82\xAC!"},
        DecodeCase{"valid prefix of a sequence then a valid sequence", "\xE2\x82\xC3\xA9",
                   kFffd + "\xC3\xA9"}));

struct QuotedCase {
    std::string text;
    std::string expected;
};

class Quoted : public testing::TestWithParam<QuotedCase> {};

// Besides matching the table, the result must hold no raw carriage return or line feed, whatever
// the input held.
TEST_P(Quoted, EscapesWhatWouldNotStandOnOneLine) {
    const QuotedCase& c = GetParam();
    const std::string q = harness::quoted(c.text);
    EXPECT_EQ(q, c.expected);
    EXPECT_EQ(q.find('\n'), std::string::npos);
    EXPECT_EQ(q.find('\r'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoted,
    testing::Values(QuotedCase{"", R"("")"}, QuotedCase{"plain text 123", R"("plain text 123")"},
                    QuotedCase{"line one\nline two\r\n", R"("line one\nline two\r\n")"},
                    QuotedCase{"a\tb\0c"s, R"("a\tb\0c")"},
                    QuotedCase{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
                    QuotedCase{"'single'", R"("'single'")"},
                    QuotedCase{"esc\x1b[0m bell\x07 del\x7f",
                               R"("esc\u{1b}[0m bell\u{7} del\u{7f}")"},
                    QuotedCase{"next line \xC2\x85 end", R"("next line \u{85} end")"},
                    QuotedCase{"sep \xE2\x80\xA8 end", R"("sep \u{2028} end")"},
                    QuotedCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""}));

TEST(Contains, FindsSubstringsCaseSensitively) {
    EXPECT_TRUE(harness::contains("zeb poll p2ptest", "poll"));
    // An empty needle is found in any text.
    EXPECT_TRUE(harness::contains("anything", ""));
    EXPECT_FALSE(harness::contains("zeb poll", "Poll"));
    EXPECT_FALSE(harness::contains("short", "shorter"));
}

}  // namespace
