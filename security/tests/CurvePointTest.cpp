/*
 * Tests point arithmetic on the signature curve through group laws instead of stored points: the
 * order of the base point, multiples against repeated addition, and distribution over sums. The
 * last test covers packing a field element into a number. The fixture builds the field tables
 * first, since the arithmetic depends on them.
 */
#include "security/signature/CurvePoint.h"

#include <gtest/gtest.h>

#include <random>

namespace {

bool PointsEqual(const SCurvePoint& a, const SCurvePoint& b)
{
    return FieldIsEqual(a.x, b.x) && FieldIsEqual(a.y, b.y);
}

// Sixteen words give 256 random bits, more than the 241 of the order, and the reduction brings
// them below it.
SWordNumber RandomBelowOrder(std::mt19937_64& random)
{
    SWordNumber k;
    k.count = 16;
    for (int i = 0; i < 16; ++i)
        k.words[i] = static_cast<uint16_t>(random());
    return NumberModulo(k, GetCurveOrder());
}

class CurvePointTest : public ::testing::Test {
protected:
    void SetUp() override { InitFieldTables(); }
};

TEST_F(CurvePointTest, BasePointHasTheGivenOrder)
{
    const SCurvePoint& g = GetCurveBasePoint();
    const SWordNumber& n = GetCurveOrder();
    EXPECT_EQ(NumberBitLength(n), 241);
    EXPECT_TRUE(PointIsOnCurve(g));
    EXPECT_TRUE(PointIsInfinity(PointMultiply(n, g)));
    // Since n times g is infinity, n - 1 times g must be the negative of g.
    EXPECT_TRUE(PointsEqual(PointMultiply(NumberSubtract(n, NumberFromUInt64(1)), g), PointNegate(g)));
    EXPECT_TRUE(PointIsInfinity(PointAdd(g, PointNegate(g))));
    EXPECT_TRUE(PointIsInfinity(PointMultiply(SWordNumber{}, g)));
}

TEST_F(CurvePointTest, MultiplesMatchRepeatedAddition)
{
    const SCurvePoint& g = GetCurveBasePoint();
    // Starting at infinity makes the first addition infinity + g and the second g + g, so both
    // special cases of PointAdd are met.
    SCurvePoint sum;  // infinity
    for (uint64_t k = 1; k <= 40; ++k) {
        sum = PointAdd(sum, g);
        ASSERT_TRUE(PointIsOnCurve(sum)) << k;
        ASSERT_TRUE(PointsEqual(PointMultiply(NumberFromUInt64(k), g), sum)) << k;
    }
    EXPECT_TRUE(PointsEqual(PointDouble(g), PointAdd(g, g)));
    std::mt19937_64 random(241);
    for (int i = 0; i < 4; ++i) {
        const SWordNumber a = RandomBelowOrder(random), b = RandomBelowOrder(random);
        // Reducing a + b by the order changes nothing in the product, because n times g is
        // infinity.
        const SCurvePoint left = PointMultiply(NumberModulo(NumberAdd(a, b), GetCurveOrder()), g);
        const SCurvePoint right = PointAdd(PointMultiply(a, g), PointMultiply(b, g));
        EXPECT_TRUE(PointIsOnCurve(left));
        EXPECT_TRUE(PointsEqual(left, right));
    }
}

TEST_F(CurvePointTest, PacksFifteenBitsPerCoefficient)
{
    SFieldElement full;
    full.count = kFieldDegree;
    for (int i = 0; i < kFieldDegree; ++i)
        full.coefficients[i] = 0x7FFF;
    // Seventeen coefficients of 15 bits make 255 bits: 7fff holds the top 15 and sixty f digits
    // the other 240.
    EXPECT_EQ(NumberToHex(PackFieldElement(full)), "7fff" + std::string(60, 'f'));
    SFieldElement spread;
    spread.coefficients[1] = 1;  // 2^15
    spread.coefficients[2] = 3;  // 2^30 + 2^31
    spread.count = 3;
    EXPECT_EQ(NumberToHex(PackFieldElement(spread)), "c000" "8000");
    EXPECT_EQ(PackFieldElement(SFieldElement{}).count, 0);
}

} // namespace
