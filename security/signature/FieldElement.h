#pragma once
// GF(2^255) built as GF((2^15)^17): polynomials over GF(2^15) (field
// polynomial t^15 + t + 1) modulo X^17 + X^3 + 1. Small-field products and
// quotients go through log and antilog tables that are built once per
// process, on first use (InitFieldTables).
#include <cstdint>

constexpr int kFieldDegree = 17;
// Room for an unreduced product (33 coefficients) and then some.
constexpr int kFieldStorage = 35;

struct SFieldElement {
    int32_t count = 0;  // coefficients in use; the top one is never 0
    uint16_t coefficients[kFieldStorage] = {};  // constant coefficient first
};

// Builds the small-field tables unless they exist; safe from any thread.
void InitFieldTables();

uint16_t SmallFieldMultiply(uint16_t a, uint16_t b);
// a / b; 0 when either is 0.
uint16_t SmallFieldDivide(uint16_t a, uint16_t b);

SFieldElement FieldFromConstant(uint16_t value);
void FieldNormalise(SFieldElement& a);
bool FieldIsZero(const SFieldElement& a);
bool FieldIsEqual(const SFieldElement& a, const SFieldElement& b);
SFieldElement FieldAdd(const SFieldElement& a, const SFieldElement& b);
SFieldElement FieldMultiply(const SFieldElement& a, const SFieldElement& b);
SFieldElement FieldSquare(const SFieldElement& a);
// The inverse of a nonzero element (0 for 0).
SFieldElement FieldInvert(const SFieldElement& a);
