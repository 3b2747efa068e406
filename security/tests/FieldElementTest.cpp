/*
 * Checks the two-level binary field, with 15-bit coefficients below and polynomials in X above,
 * against slow reference code and the field laws. ReferenceSmallMultiply works without tables, and
 * ReferenceMultiply builds on it, so a wrong table can't hide in both sides of a comparison.
 * Random inputs come from fixed seeds, which makes a failure repeatable.
 */
#include "security/signature/FieldElement.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Carry-less product modulo t^15 + t + 1, bit by bit.
uint16_t ReferenceSmallMultiply(uint32_t a, uint32_t b)
{
    // Two 15-bit factors reach bit 14 + 14 = 28 at most, where the reduction starts. The constant
    // 0x8003 is t^15 + t + 1: 0x4000 times 2 gives 0x8000, and the XOR leaves 3.
    uint32_t product = 0;
    for (int i = 0; i < 15; ++i) {
        if (b >> i & 1)
            product ^= a << i;
    }
    for (int bit = 28; bit >= 15; --bit) {
        if (product >> bit & 1)
            product ^= 0x8003u << (bit - 15);
    }
    return static_cast<uint16_t>(product);
}

SFieldElement RandomElement(std::mt19937& random)
{
    SFieldElement a;
    a.count = kFieldDegree;
    for (int i = 0; i < kFieldDegree; ++i)
        a.coefficients[i] = static_cast<uint16_t>(random() & 0x7FFF);
    // The top coefficients may have come out as zero, so count has to be brought down to match.
    FieldNormalise(a);
    return a;
}

// Schoolbook product with X^17 replaced by X^3 + 1 one degree at a time.
SFieldElement ReferenceMultiply(const SFieldElement& a, const SFieldElement& b)
{
    uint16_t product[2 * kFieldDegree] = {};
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j)
            product[i + j] ^= ReferenceSmallMultiply(a.coefficients[i], b.coefficients[j]);
    }
    // Goes from the top down because folding can land at or above X^17 again: X^32 becomes X^18 +
    // X^15, and X^18 is folded on a later pass.
    for (int degree = 2 * kFieldDegree - 1; degree >= kFieldDegree; --degree) {
        product[degree - kFieldDegree + 3] ^= product[degree];
        product[degree - kFieldDegree] ^= product[degree];
        product[degree] = 0;
    }
    SFieldElement r;
    r.count = kFieldDegree;
    for (int i = 0; i < kFieldDegree; ++i)
        r.coefficients[i] = product[i];
    FieldNormalise(r);
    return r;
}

class FieldElementTest : public ::testing::Test {
protected:
    void SetUp() override { InitFieldTables(); }
};

TEST_F(FieldElementTest, SmallFieldTablesCoverEveryElement)
{
    // Runs through the 32767 nonzero elements; a times its inverse must be 1, which ties the
    // divide and multiply results together.
    for (uint32_t a = 1; a < 0x8000; ++a) {
        ASSERT_EQ(SmallFieldMultiply(static_cast<uint16_t>(a), SmallFieldDivide(1, static_cast<uint16_t>(a))), 1) << a;
        ASSERT_EQ(SmallFieldMultiply(static_cast<uint16_t>(a), 2), ReferenceSmallMultiply(a, 2)) << a;
    }
    std::mt19937 random(15);
    for (int i = 0; i < 2000; ++i) {
        const uint16_t a = static_cast<uint16_t>(random() & 0x7FFF), b = static_cast<uint16_t>(random() & 0x7FFF);
        ASSERT_EQ(SmallFieldMultiply(a, b), ReferenceSmallMultiply(a, b));
        if (b != 0) {
            ASSERT_EQ(SmallFieldMultiply(SmallFieldDivide(a, b), b), a);
        }
    }
    EXPECT_EQ(SmallFieldMultiply(0, 5), 0);
    // Division by zero is defined to give 0 and does not fail, so callers have to tell that case
    // apart themselves.
    EXPECT_EQ(SmallFieldDivide(5, 0), 0);
    EXPECT_EQ(SmallFieldDivide(0, 5), 0);
}

TEST_F(FieldElementTest, LargeFieldArithmeticIsAField)
{
    std::mt19937 random(255);
    const SFieldElement one = FieldFromConstant(1);
    for (int i = 0; i < 200; ++i) {
        const SFieldElement a = RandomElement(random), b = RandomElement(random), c = RandomElement(random);
        const SFieldElement ab = FieldMultiply(a, b);
        ASSERT_TRUE(FieldIsEqual(ab, ReferenceMultiply(a, b)));
        ASSERT_LE(ab.count, kFieldDegree);
        ASSERT_TRUE(FieldIsEqual(ab, FieldMultiply(b, a)));
        ASSERT_TRUE(FieldIsEqual(FieldSquare(a), FieldMultiply(a, a)));
        ASSERT_TRUE(FieldIsEqual(FieldMultiply(a, FieldAdd(b, c)), FieldAdd(ab, FieldMultiply(a, c))));
        // Holds only for nonzero a, as the inverse of zero is zero.
        ASSERT_TRUE(FieldIsEqual(FieldMultiply(a, FieldInvert(a)), one));
        // Addition is XOR of coefficients, so an element is its own negative.
        ASSERT_TRUE(FieldIsZero(FieldAdd(a, a)));
    }
    // Elements of lower degree, and the constants.
    const SFieldElement x = [] {
        // The element X itself: coefficient 0 stays zero and count is 2, one more than the degree.
        SFieldElement e;
        e.coefficients[1] = 1;
        e.count = 2;
        return e;
    }();
    EXPECT_TRUE(FieldIsEqual(FieldMultiply(x, FieldInvert(x)), one));
    EXPECT_TRUE(FieldIsEqual(FieldInvert(one), one));
    EXPECT_TRUE(FieldIsZero(FieldInvert(SFieldElement{})));
    EXPECT_EQ(FieldMultiply(SFieldElement{}, x).count, 0);
}

} // namespace
