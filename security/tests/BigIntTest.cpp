/*
 * Tests BigInt, a signed decimal number, mostly by comparing its text with expected text. Fixed
 * tables cover parsing, signs, storage, ordering and division, and random operands from fixed
 * seeds then check division by its defining properties and all five operators against the bc tool.
 * The division table serves both the plain division test and the bc comparison. Errors in BigInt
 * end the process, so they are tested as process exits, while TryParseDecimal reports bad text by
 * returning false.
 */
#include "security/securesession/BigInt.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/RunTool.h"

namespace {

// The first digit is 1 to 9, so the number has exactly count digits for a count of at least 1, and
// it is never zero.
std::string RandomDigits(std::mt19937_64& random, size_t count)
{
    std::string text;
    text.push_back(static_cast<char>('1' + random() % 9));
    while (text.size() < count)
        text.push_back(static_cast<char>('0' + random() % 10));
    return text;
}

// The count leaves out the sign. As the value is never zero, it can serve as a divisor without
// ending the process.
std::string RandomSigned(std::mt19937_64& random, size_t count)
{
    return (random() % 2 ? "-" : "") + RandomDigits(random, count);
}

// Kept as text, so the expected results do not depend on the arithmetic under test. The bc
// comparison uses only the two operands and gets its expected values from bc.
struct SDivisionCase {
    const char* dividend;
    const char* divisor;
    const char* quotient;
    const char* remainder;
};

// Truncating division, remainder with the dividend's sign; the long rows
// take the estimate path for a rest more than 8 digits longer than the
// divisor, and rows with runs of 9s and 0s lean on the estimate's correction.
const SDivisionCase kDivisionCases[] = {
    {"-7", "2", "-3", "-1"},
    {"7", "-2", "-3", "1"},
    {"-7", "-2", "3", "-1"},
    {"7", "2", "3", "1"},
    {"3", "5", "0", "3"},
    {"-3", "5", "0", "-3"},
    {"0", "-5", "0", "0"},
    {"5", "5", "1", "0"},
    {"-5", "5", "-1", "0"},
    {"100", "10", "10", "0"},
    {"1000000000000000000000000000000000000000", "99", "10101010101010101010101010101010101010", "10"},
    {"9999999999999999999999999999999999999999", "10", "999999999999999999999999999999999999999", "9"},
    {"-1234567890123456789012345678901234567890", "97", "-12727504021891307103220058545373552246", "-28"},
    {"99999999999999999999", "9999999999", "10000000001", "0"},
    {"100000000000000000000", "99999999999", "1000000000", "1000000000"},
    {"4294967295", "4294967295", "1", "0"},
    {"18446744073709551616", "4294967296", "4294967296", "0"},
    {"123456789012345678901234567890", "1000000000000000000000000000001", "0", "123456789012345678901234567890"},
    {"999999999999999999", "199999999999999999", "5", "4"},
};

TEST(BigIntTest, ParsesTextAndWritesItBack)
{
    struct SCase {
        const char* text;
        const char* expected;
        bool bPositive;
        uint32_t digits;
    };
    // A sign alone reads as 0, zero loses its minus, and leading zeros count neither in the text
    // nor in the digit count: the last row has 33 digits but expects 30.
    const SCase cases[] = {
        {"000", "0", true, 1},  {"-0", "0", true, 1},      {"+", "0", true, 1},      {"-", "0", true, 1},
        {"-12", "-12", false, 2}, {"+0042", "42", true, 2}, {"7", "7", true, 1},
        {"-000123456789012345678901234567890", "-123456789012345678901234567890", false, 30},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        const BigInt value(c.text);
        EXPECT_EQ(value.ToString(), c.expected);
        EXPECT_EQ(value.IsPositive(), c.bPositive);
        EXPECT_EQ(value.GetDigitCount(), c.digits);
        // The constructors from a character pointer and from std::string must agree.
        EXPECT_EQ(BigInt(std::string(c.text)), value);
    }
    const BigInt minusTwelve("-12");
    // Digit 0 is the least significant one, and the sign is not part of the digits.
    EXPECT_EQ(minusTwelve.GetDigit(0), 2);
    EXPECT_EQ(minusTwelve.GetDigit(1), 1);
    EXPECT_EQ(BigInt(4294967295u).ToString(), "4294967295");
    EXPECT_EQ(BigInt(0u).ToString(), "0");
    EXPECT_EQ(BigInt::MaxUInt32.GetDigitCount(), 10u);
    EXPECT_EQ(BigInt().ToString(), "0");
}

TEST(BigIntTest, SmallNumbersStayInsideTheObject)
{
    EXPECT_EQ(BigInt().GetCapacity(), 10u);
    EXPECT_TRUE(BigInt().IsStoredInline());

    // 319 and 320 digits lie on either side of the limit for storage inside the object, so a
    // change to BigInt's buffer size or growth rule has to be matched here.
    const BigInt inlineNumber(std::string(319, '7'));
    EXPECT_EQ(inlineNumber.GetCapacity(), 511u);
    EXPECT_TRUE(inlineNumber.IsStoredInline());
    const BigInt heapNumber(std::string(320, '7'));
    EXPECT_EQ(heapNumber.GetCapacity(), 513u);
    EXPECT_FALSE(heapNumber.IsStoredInline());

    // Products of two such numbers go to the heap; copies and assignments
    // keep the value whatever storage they end up in.
    const BigInt product = inlineNumber * inlineNumber;
    // The square of 319 sevens has 638 digits, well past that limit.
    EXPECT_FALSE(product.IsStoredInline());
    BigInt target(5u);
    // The target starts with one digit and must grow to take the product; the next assignment must
    // bring it back to inline storage.
    target = product;
    EXPECT_EQ(target, product);
    target = BigInt(3u);
    EXPECT_EQ(target.ToString(), "3");
    EXPECT_TRUE(target.IsStoredInline());
    BigInt self(std::string(100, '9'));
    const BigInt& alias = self;
    // Assigns the object to itself through a reference. An operator that cleared its target before
    // copying would lose the digits.
    self = alias;
    EXPECT_EQ(self.ToString(), std::string(100, '9'));
}

TEST(BigIntTest, ComparesBySignThenMagnitude)
{
    // Strictly ascending, so comparing the indexes i and j gives the expected result for each of
    // the 81 pairs. Pairs such as -100 and -99 show that more digits mean a smaller number once
    // both are negative.
    const char* ascending[] = {"-1000", "-100", "-99", "-5", "0", "5", "99", "100", "1000"};
    for (size_t i = 0; i < std::size(ascending); ++i) {
        for (size_t j = 0; j < std::size(ascending); ++j) {
            const BigInt a(ascending[i]), b(ascending[j]);
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            EXPECT_EQ(a.Compare(b), i < j ? -1 : (i > j ? 1 : 0));
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a <= b, i <= j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ(a >= b, i >= j);
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a != b, i != j);
        }
    }
}

TEST(BigIntTest, AddsSubtractsAndMultipliesWithSigns)
{
    struct SCase {
        const char* a;
        const char* b;
        const char* sum;
        const char* difference;
        const char* product;
    };
    // The rows with 999 and 1000 carry or borrow through every digit and change the length. The
    // last row must give a plain 0 as its sum, and its product is 10^40 - 2 * 10^20 + 1 with a
    // minus sign.
    const SCase cases[] = {
        {"5", "3", "8", "2", "15"},
        {"3", "5", "8", "-2", "15"},
        {"-5", "3", "-2", "-8", "-15"},
        {"5", "-3", "2", "8", "-15"},
        {"-3", "-5", "-8", "2", "15"},
        {"-5", "-5", "-10", "0", "25"},
        {"0", "-5", "-5", "5", "0"},
        {"999", "1", "1000", "998", "999"},
        {"1000", "-1", "999", "1001", "-1000"},
        {"-99999999999999999999", "99999999999999999999", "0", "-199999999999999999998",
         "-9999999999999999999800000000000000000001"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + ", " + c.b);
        const BigInt a(c.a), b(c.b);
        EXPECT_EQ((a + b).ToString(), c.sum);
        EXPECT_EQ((a - b).ToString(), c.difference);
        EXPECT_EQ((a * b).ToString(), c.product);
        BigInt compound(a);
        compound += b;
        EXPECT_EQ(compound.ToString(), c.sum);
        // The compound operators change their left side, so it is set back to a before each one.
        compound = a;
        compound -= b;
        EXPECT_EQ(compound.ToString(), c.difference);
        compound = a;
        compound *= b;
        EXPECT_EQ(compound.ToString(), c.product);
    }
    // Zero is never negative.
    EXPECT_TRUE((BigInt(0u) * BigInt("-5")).IsPositive());
    EXPECT_TRUE((BigInt("-5") + BigInt(5u)).IsPositive());
    EXPECT_TRUE((-BigInt(0u)).IsPositive());
    EXPECT_EQ((-BigInt("-7")).ToString(), "7");
    EXPECT_EQ(BigInt("-7").Abs().ToString(), "7");
    // The borrow runs through all the zeros and the number loses a digit; from zero, the decrement
    // below has to change the sign.
    BigInt counter(1000u);
    --counter;
    EXPECT_EQ(counter.ToString(), "999");
    BigInt zero;
    --zero;
    EXPECT_EQ(zero.ToString(), "-1");
    // The shift counts decimal places: 3 places multiply by 1000 and keep the sign. Zero must stay
    // a single digit and not become a row of zeros.
    EXPECT_EQ(BigInt("-12").ShiftLeft(3).ToString(), "-12000");
    EXPECT_EQ(BigInt(0u).ShiftLeft(5).ToString(), "0");
}

TEST(BigIntTest, DividesTowardZero)
{
    for (const SDivisionCase& c : kDivisionCases) {
        SCOPED_TRACE(std::string(c.dividend) + " / " + c.divisor);
        const BigInt a(c.dividend), b(c.divisor);
        // Quotient and remainder have to fit together: -7 / 2 gives -3 and -1, since -3 * 2 - 1 =
        // -7.
        EXPECT_EQ((a / b).ToString(), c.quotient);
        EXPECT_EQ((a % b).ToString(), c.remainder);
        BigInt compound(a);
        compound /= b;
        EXPECT_EQ(compound.ToString(), c.quotient);
        compound = a;
        compound %= b;
        EXPECT_EQ(compound.ToString(), c.remainder);
    }
}

TEST(BigIntTest, QuotientAndRemainderRebuildTheDividend)
{
    // The fixed seed repeats the same operands on every run, and the trace below prints them when
    // a check fails.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 400; ++i) {
        // Up to 90 digits against up to 40, so some dividends are shorter than their divisor and
        // give the quotient 0.
        const size_t aDigits = 1 + random() % 90;
        const size_t bDigits = 1 + random() % 40;
        std::string aText = RandomSigned(random, aDigits);
        std::string bText = RandomSigned(random, bDigits);
        // Runs of nines stress the estimate.
        if (i % 5 == 0)
            aText = std::string(aDigits, '9');
        // A power of ten, or 1 when bDigits is 1. Every 35th round it meets a dividend made of
        // nines.
        if (i % 7 == 0)
            bText = "1" + std::string(bDigits - 1, '0');
        const BigInt a(aText), b(bText);
        SCOPED_TRACE(aText + " / " + bText);
        const BigInt q = a / b;
        const BigInt r = a % b;
        // Only the three checks together fix the result. For -7 / 2, the pair -4 and 1 also
        // satisfies the first two, and the sign check rules it out.
        EXPECT_EQ(q * b + r, a);
        EXPECT_LT(r.Abs(), b.Abs());
        EXPECT_TRUE(r.IsZero() || r.IsPositive() == a.IsPositive());
    }
}

TEST(BigIntTest, TryParseDecimalAcceptsOnlyBoundedDigits)
{
    struct SCase {
        std::string text;
        size_t maxDigits;
        bool bAccepted;
    };
    // Signs and empty text are refused here, though the constructor takes signs. The last text
    // holds a zero byte, hence the explicit length 3; its literal is split because "\02" would be
    // read as one octal escape.
    const SCase cases[] = {
        {"12345", 5, true},  {"123456", 5, false}, {"", 5, false},   {"-12", 5, false}, {"+12", 5, false},
        {"12a", 5, false},   {"1 2", 5, false},    {"00007", 5, true}, {std::string("1\0" "2", 3), 5, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no row contains shows whether a refused text still wrote to the result.
        BigInt value(99u);
        EXPECT_EQ(TryParseDecimal(c.text.data(), c.text.size(), c.maxDigits, value), c.bAccepted);
        EXPECT_EQ(value.ToString(), c.bAccepted ? BigInt(c.text).ToString() : "99");
    }
    BigInt value;
    // A null pointer with a nonzero length must be refused without being read.
    EXPECT_FALSE(TryParseDecimal(nullptr, 3, 5, value));
}

using BigIntDeathTest = ::testing::Test;

// Googletest runs suites whose names end in DeathTest before the others.
TEST_F(BigIntDeathTest, ErrorsAreFatalWithTheirTexts)
{
    // In this style each death test starts the test program anew instead of only forking it, so
    // threads that already run do not disturb the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is a regular expression matched against the child's standard error, so the full
    // stop is escaped.
    EXPECT_EXIT(BigInt("12a"), testing::ExitedWithCode(1), "Error BIGINT04: Input string contains characters other than digits\\.");
    EXPECT_EXIT(BigInt(""), testing::ExitedWithCode(1), "Error BIGINT03: Input string empty\\.");
    EXPECT_EXIT(BigInt(std::string()), testing::ExitedWithCode(1), "Error BIGINT03: Input string empty\\.");
    EXPECT_EXIT(BigInt(5u) / BigInt(0u), testing::ExitedWithCode(1), "Error BIGINT11: Attempt to divide by zero\\.");
    // "-0" parses to zero, so it must fail as a divisor as well; division and remainder have
    // separate error codes.
    EXPECT_EXIT(BigInt(5u) % BigInt("-0"), testing::ExitedWithCode(1), "Error BIGINT12: Attempt to divide by zero\\.");
    // 5 has one digit, so index 0 is the only valid one.
    EXPECT_EXIT(BigInt(5u).GetDigit(1), testing::ExitedWithCode(1), "Error BIGINT15: Index out of range\\.");
}

// bc (without -l) truncates division toward zero and gives the remainder the
// dividend's sign, as BigInt does.
TEST(Interop_bc, ArithmeticAgreesWithBc)
{
    REQUIRE_TOOL("bc");
    // The two lists run in step: ours[i] is BigInt's answer to expressions[i], and bc prints one
    // line for each expression. Whatever is added to one must be added to the other.
    std::vector<std::string> expressions;
    std::vector<std::string> ours;
    for (const SDivisionCase& c : kDivisionCases) {
        const BigInt a(c.dividend), b(c.divisor);
        // The divisor may be negative and stands in brackets. The dividend needs none, since with
        // truncating division a leading minus gives the same result whether it binds before or
        // after the operator.
        expressions.push_back(a.ToString() + "/(" + b.ToString() + ")");
        ours.push_back((a / b).ToString());
        expressions.push_back(a.ToString() + "%(" + b.ToString() + ")");
        ours.push_back((a % b).ToString());
    }
    std::mt19937_64 random(77);
    for (int i = 0; i < 150; ++i) {
        const BigInt a(RandomSigned(random, 40));
        // Every third divisor has 2 to 21 digits and gives long quotients; the others have 40 like
        // the dividend, so the quotient is a single digit.
        const BigInt b(RandomSigned(random, i % 3 == 0 ? 2 + random() % 20 : 40));
        const std::string left = "(" + a.ToString() + ")";
        const std::string right = "(" + b.ToString() + ")";
        const struct {
            const char* op;
            BigInt value;
        } results[] = {{"+", a + b}, {"-", a - b}, {"*", a * b}, {"/", a / b}, {"%", a % b}};
        for (const auto& result : results) {
            expressions.push_back(left + result.op + right);
            ours.push_back(result.value.ToString());
        }
    }
    // With scale 0, bc drops the fraction in a division, and its % gives the matching integer
    // remainder.
    std::string script = "scale=0\n";
    for (const std::string& expression : expressions)
        script += expression + "\n";
    // A line length of 0 stops bc from breaking long results over several lines. Products of two
    // 40-digit numbers reach 80 digits, and a broken line would shift all later answers against
    // their expressions.
    const SToolResult result = RunTool("BC_LINE_LENGTH=0 bc -q", script);
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    std::string line;
    for (size_t i = 0; i < expressions.size(); ++i) {
        // Ends the test at the first missing answer and names its expression, while a wrong answer
        // is reported and the comparison goes on.
        ASSERT_TRUE(std::getline(lines, line)) << "bc stopped at " << expressions[i];
        EXPECT_EQ(ours[i], line) << expressions[i];
    }
}

} // namespace
