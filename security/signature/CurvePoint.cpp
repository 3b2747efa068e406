/*
 * Computes with curve points held as two field coordinates, (0, 0) standing for infinity.
 * PointMultiply drives PointAdd and PointDouble, which settle their special cases first and then
 * spend one FieldInvert on the slope. That arithmetic needs InitFieldTables to have run, while the
 * base point and the order are constants built on first use. PackFieldElement turns a coordinate
 * into an integer.
 */
#include "security/signature/CurvePoint.h"

#include <cstring>

namespace {

constexpr uint16_t kCurveB = 0xA1;

SCurvePoint MakeBasePoint()
{
    static const uint16_t kX[kFieldDegree] = {0x38CC, 0x052F, 0x2510, 0x45AA, 0x1B89, 0x4468, 0x4882, 0x0D67, 0x4FEB,
                                              0x55CE, 0x0025, 0x4CB7, 0x0CC2, 0x59DC, 0x289E, 0x65E3, 0x56FD};
    static const uint16_t kY[kFieldDegree] = {0x31A7, 0x65F2, 0x18C4, 0x3412, 0x7388, 0x54C1, 0x539B, 0x4A02, 0x4D07,
                                              0x12D6, 0x7911, 0x3B5E, 0x4F0E, 0x216F, 0x2BF2, 0x1974, 0x20DA};
    SCurvePoint g;
    std::memcpy(g.x.coefficients, kX, sizeof(kX));
    std::memcpy(g.y.coefficients, kY, sizeof(kY));
    g.x.count = kFieldDegree;
    g.y.count = kFieldDegree;
    return g;
}

SWordNumber MakeOrder()
{
    static const char kOrder[] = "0001026DD85081B82314691CED9BBEC30547840E4BF72D8B5E0D258442BBCD31";
    SWordNumber n;
    NumberFromHex(kOrder, sizeof(kOrder) - 1, n);
    NumberNormalise(n);
    return n;
}

SCurvePoint Infinity()
{
    return SCurvePoint{};
}

} // namespace

const SCurvePoint& GetCurveBasePoint()
{
    static const SCurvePoint s_base = MakeBasePoint();
    return s_base;
}

const SWordNumber& GetCurveOrder()
{
    static const SWordNumber s_order = MakeOrder();
    return s_order;
}

bool PointIsInfinity(const SCurvePoint& p)
{
    return FieldIsZero(p.x) && FieldIsZero(p.y);
}

bool PointIsOnCurve(const SCurvePoint& p)
{
    // Infinity fails this test, since for (0, 0) the left side is 0 and the right side is 161; it
    // needs its own check.
    const SFieldElement left = FieldAdd(FieldSquare(p.y), FieldMultiply(p.x, p.y));
    const SFieldElement right = FieldAdd(FieldMultiply(FieldSquare(p.x), p.x), FieldFromConstant(kCurveB));
    return FieldIsEqual(left, right);
}

SCurvePoint PointNegate(const SCurvePoint& p)
{
    // The two points sharing an x have y values that differ by x. Infinity maps to itself.
    return SCurvePoint{p.x, FieldAdd(p.x, p.y)};
}

SCurvePoint PointDouble(const SCurvePoint& p)
{
    // x = 0 is infinity or the point of order 2; twice either is infinity.
    if (FieldIsZero(p.x))
        return Infinity();
    const SFieldElement lambda = FieldAdd(p.x, FieldMultiply(p.y, FieldInvert(p.x)));
    SCurvePoint r;
    r.x = FieldAdd(FieldSquare(lambda), lambda);
    r.y = FieldAdd(FieldAdd(FieldSquare(p.x), FieldMultiply(lambda, r.x)), r.x);
    return r;
}

SCurvePoint PointAdd(const SCurvePoint& p1, const SCurvePoint& p2)
{
    if (PointIsInfinity(p2))
        return p1;
    if (PointIsInfinity(p1))
        return p2;
    // Equal x would make the slope's divisor zero. On the curve such points are either the same,
    // which needs the tangent, or negatives, whose sum is infinity.
    if (FieldIsEqual(p1.x, p2.x)) {
        if (FieldIsEqual(p1.y, p2.y))
            return PointDouble(p1);
        return Infinity();
    }
    const SFieldElement lambda = FieldMultiply(FieldAdd(p1.y, p2.y), FieldInvert(FieldAdd(p1.x, p2.x)));
    SCurvePoint r;
    r.x = FieldAdd(FieldAdd(FieldAdd(FieldSquare(lambda), lambda), p1.x), p2.x);
    r.y = FieldAdd(FieldAdd(FieldMultiply(lambda, FieldAdd(p1.x, r.x)), r.x), p1.y);
    return r;
}

SCurvePoint PointMultiply(const SWordNumber& k, const SCurvePoint& p)
{
    // h = 3k: where the bits of h and k differ, add or subtract T = 2^i p.
    const SWordNumber h = NumberAdd(NumberShiftLeft(k, 1), k);
    const int bits = NumberBitLength(h);
    SCurvePoint t = p;
    SCurvePoint q = Infinity();
    // Since 3k - k = 2k, digit i weighs 2^(i-1), and t holds that multiple of p; bit 0 is skipped
    // because h and k agree there. For k = 3, h = 9: i = 1 subtracts p, i = 2 adds nothing, i = 3
    // adds 4p, giving 3p.
    for (int i = 1; i < bits; ++i) {
        const bool hBit = NumberTestBit(h, i);
        const bool kBit = NumberTestBit(k, i);
        if (hBit && !kBit)
            q = PointAdd(q, t);
        else if (!hBit && kBit)
            q = PointAdd(q, PointNegate(t));
        if (i + 1 < bits)
            t = PointDouble(t);
    }
    return q;
}

SWordNumber PackFieldElement(const SFieldElement& a)
{
    SWordNumber r;
    for (int i = 0; i < a.count && i < kFieldDegree; ++i) {
        const uint32_t value = a.coefficients[i] & 0x7FFFu;
        const int bit = 15 * i;
        const int word = bit / 16;
        const int offset = bit % 16;
        // A coefficient can straddle two words: for i = 1 the offset is 15, so its lowest bit
        // lands in word 0 and the other 14 in word 1.
        const uint32_t shifted = value << offset;
        r.words[word] = static_cast<uint16_t>(r.words[word] | shifted);
        if (word + 1 < kMaxNumberWords)
            r.words[word + 1] = static_cast<uint16_t>(r.words[word + 1] | (shifted >> 16));
    }
    r.count = 17;
    NumberNormalise(r);
    return r;
}
