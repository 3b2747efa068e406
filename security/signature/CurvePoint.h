#pragma once
// Points of the curve y^2 + x*y = x^3 + b over GF(2^255), b = 161, and its
// base point G of prime order n (241 bits). The point at infinity is x = 0,
// y = 0. The field tables must exist (InitFieldTables).
#include "security/signature/FieldElement.h"
#include "security/signature/WordNumber.h"

struct SCurvePoint {
    SFieldElement x;
    SFieldElement y;
};

const SCurvePoint& GetCurveBasePoint();
const SWordNumber& GetCurveOrder();

bool PointIsInfinity(const SCurvePoint& p);
bool PointIsOnCurve(const SCurvePoint& p);
SCurvePoint PointNegate(const SCurvePoint& p);
SCurvePoint PointAdd(const SCurvePoint& p1, const SCurvePoint& p2);
SCurvePoint PointDouble(const SCurvePoint& p);
// k * p through the signed digits of 3k against k.
SCurvePoint PointMultiply(const SWordNumber& k, const SCurvePoint& p);

// P(a) = sum of a_i * 2^(15 i): a field element packed into a number.
SWordNumber PackFieldElement(const SFieldElement& a);
