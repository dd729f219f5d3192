// The parsers of the count, the shit size and the iterations, case by
// case. Calls util.
#include "util.hpp"

#include <gtest/gtest.h>

namespace {

// Tables of literal inputs and expected results pin down both parsers at their limits and on
// malformed text. The decimal parser gives a value or nothing, while the iterations parser gives a
// value even when it fails, so its cases carry a separate flag. Each test walks its table and
// quotes the input on a mismatch, which keeps blanks and the empty string visible.
struct DecimalCase {
    const char* text;
    std::optional<std::int64_t> value;
};

TEST(ParseDecimal64, FollowsTheDecimalRules)
{
    // Both ends of the 64-bit range stand beside their first neighbour outside it, and leading
    // zeros do not make a number octal: "007" is 7.
    const DecimalCase cases[] = {
        {"7", 7},
        {"007", 7},
        {"+5", 5},
        {"-3", -3},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"+9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1,000", std::nullopt},
        {"5x", std::nullopt},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(parseDecimal64(c.text), c.value) << '"' << c.text << '"';
}

// A failure does not make the value meaningless: "128" fails with 127, and "abc" fails with 0.
struct IterationsCase {
    const char* text;
    std::int64_t value;
    bool fails;
};

TEST(ParseIterations, ClampsAndFailsAsAnEightBitParse)
{
    const IterationsCase cases[] = {
        {"0", 0, false},
        {"8", 8, false},
        {"007", 7, false},
        {"+127", 127, false},
        {"127", 127, false},
        {"128", 127, true},
        {"255", 127, true},
        {"256", 127, true},
        {"300", 127, true},
        {"-5", -5, false},
        {"-128", -128, false},
        {"-129", -128, true},
        {"-300", -128, true},
        {"-0", 0, false},
        {"abc", 0, true},
        {"300x", 127, true},  // past 255 before the bad character is reached
        {"-300x", -128, true},
        {"200x", 0, true},    // the bad character comes first
        {"12x", 0, true},
        {"", 0, true},
        {"+", 0, true},
        {"-", 0, true},
        {"+-1", 0, true},
        {" 1", 0, true},
        {"9223372036854775807", 127, true},
        {"-9223372036854775808", -128, true},
        {"99999999999999999999999999", 127, true},
    };
    for (const IterationsCase& c : cases) {
        Iterations parsed = parseIterations(c.text);
        EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
        // The cast compares whether there is a failure, not which one, so a range failure and a
        // syntax failure look alike here except through the value.
        EXPECT_EQ(static_cast<bool>(parsed.failure), c.fails) << '"' << c.text << '"';
    }
}

} // namespace
