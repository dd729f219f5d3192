// The two parsers against small models written another way, over millions
// of generated strings from a fixed seed. Calls util.
#include "util.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace {

// Two reference models judge a number's range by comparing digit strings, so no value of their own
// can overflow while they decide. A text is first cut into sign, digit run and remainder, and each
// model works from those parts, converting to an integer once the magnitude is known to fit. The
// tests then hold parseDecimal64 and parseIterations to the models, first on random strings and
// then on strings built around the limits of both types.
struct Split {
    bool negative = false;
    std::string sign;
    std::string digits; // the run of digits after the sign
    std::string rest;   // from the first other character on
};

Split split(const std::string& text)
{
    Split parts;
    size_t at = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        parts.negative = text[0] == '-';
        parts.sign = text.substr(0, 1);
        at = 1;
    }
    // With nothing after the sign, `at` equals the size and the search finds nothing, so "" and
    // "+" both end with empty digits and an empty rest. "12x" gives digits "12" and rest "x".
    const size_t end = text.find_first_not_of("0123456789", at);
    parts.digits = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    parts.rest = end == std::string::npos ? "" : text.substr(end);
    return parts;
}

std::string withoutLeadingZeros(const std::string& digits)
{
    // An empty run gives "0" just as "000" does, so a caller that must refuse missing digits has
    // to test for them itself.
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Compares decimal magnitudes written without leading zeros.
bool above(const std::string& magnitude, const std::string& limit)
{
    // Without leading zeros the longer number is the larger, and equal lengths compare as text:
    // "1000" is above "255" by length, "256" by its last digit.
    return magnitude.size() != limit.size() ? magnitude.size() > limit.size() : magnitude > limit;
}

std::optional<std::int64_t> decimalModel(const std::string& text)
{
    const Split parts = split(text);
    if (parts.digits.empty() || !parts.rest.empty())
        return std::nullopt;
    const std::string magnitude = withoutLeadingZeros(parts.digits);
    // The negative limit is one larger, so 9223372036854775808 passes with a minus sign and is
    // refused without one.
    if (above(magnitude, parts.negative ? "9223372036854775808" : "9223372036854775807"))
        return std::nullopt;
    return std::strtoll((parts.sign + magnitude).c_str(), nullptr, 10);
}

Iterations iterationsModel(const std::string& text)
{
    const Split parts = split(text);
    // The digits read so far only grow, so the run passes 255 before the
    // first other character exactly when the whole run is above 255.
    if (above(withoutLeadingZeros(parts.digits), "255"))
        return {parts.negative ? -128 : 127, Failure("range")};
    if (parts.digits.empty() || !parts.rest.empty())
        return {0, Failure("syntax")};
    // The magnitude is at most 255 here, so strtol cannot overflow. What remains to clamp is 128
    // to 255, and -129 to -255.
    const long value = std::strtol((parts.sign + parts.digits).c_str(), nullptr, 10);
    if (value > 127)
        return {127, Failure("range")};
    if (value < -128)
        return {-128, Failure("range")};
    return {value, {}};
}

std::string generate(std::mt19937& random)
{
    static const std::string others = "+- x.e,\t0";
    // Up to 24 characters leaves room for numbers longer than the 19 digits of the 64-bit limits.
    const size_t length = std::uniform_int_distribution<size_t>(0, 24)(random);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (std::uniform_int_distribution<int>(0, 9)(random) < 8)
            text += static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(random));
        else
            text += others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(random)];
    }
    return text;
}

TEST(ParserProperties, AgreeWithTheirModels)
{
    std::mt19937 random(20261220);
    for (int i = 0; i < 2000000; ++i) {
        const std::string text = generate(random);
        ASSERT_EQ(parseDecimal64(text), decimalModel(text)) << '"' << text << '"';
        const Iterations parsed = parseIterations(text);
        const Iterations expected = iterationsModel(text);
        ASSERT_EQ(parsed.value, expected.value) << '"' << text << '"';
        ASSERT_EQ(static_cast<bool>(parsed.failure), static_cast<bool>(expected.failure)) << '"' << text << '"';
    }
}

TEST(ParserProperties, AgreeNearTheLimits)
{
    const char* limits[] = {"127", "128", "255", "256", "9223372036854775807", "9223372036854775808"};
    for (const char* limit : limits) {
        // "-0" and "00" put zeros before the limit, as in "-0127", which must not count towards
        // its magnitude.
        for (const char* sign : {"", "+", "-", "-0", "00"}) {
            for (const char* tail : {"", "0", "x", "9"}) {
                const std::string text = std::string(sign) + limit + tail;
                EXPECT_EQ(parseDecimal64(text), decimalModel(text)) << text;
                EXPECT_EQ(parseIterations(text).value, iterationsModel(text).value) << text;
            }
        }
    }
}

} // namespace
