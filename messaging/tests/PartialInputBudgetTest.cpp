#include <gtest/gtest.h>

#include <memory>

#include "messaging/PartialInputBudget.h"

namespace partial_input_budget_unit_test {

constexpr int64_t kSmall = CPartialInputBudget::kSmallHolding;

TEST(PartialInputBudget, LargeGrowthPastTheLimitIsRefusedWhileSmallHoldingsAndShrinksPass)
{
    CPartialInputBudget budget;
    budget.SetLimit(4 * kSmall);
    auto first = std::make_unique<CPartialInputShare>(budget);
    CPartialInputShare second(budget);
    CPartialInputShare small(budget);
    ASSERT_TRUE(first->Hold(3 * kSmall));
    // Past the limit: refused, and nothing of it counted.
    EXPECT_FALSE(second.Hold(2 * kSmall));
    EXPECT_EQ(second.GetHeld(), 0);
    EXPECT_EQ(budget.GetHeld(), 3 * kSmall);
    // A small holding passes even past the limit, and is counted.
    EXPECT_TRUE(small.Hold(kSmall));
    EXPECT_TRUE(second.Hold(kSmall / 2));
    EXPECT_EQ(budget.GetHeld(), 4 * kSmall + kSmall / 2);
    // Growing past the small size is checked against what all hold.
    EXPECT_FALSE(second.Hold(kSmall + 1));
    EXPECT_EQ(second.GetHeld(), kSmall / 2);
    // A share that goes gives its part back; then the growth fits.
    first.reset();
    EXPECT_EQ(budget.GetHeld(), kSmall + kSmall / 2);
    EXPECT_TRUE(second.Hold(2 * kSmall));
    EXPECT_EQ(budget.GetHeld(), 3 * kSmall);
    // No limit: everything passes.
    budget.SetLimit(0);
    EXPECT_TRUE(second.Hold(100 * kSmall));
    EXPECT_TRUE(second.Hold(0));
    EXPECT_TRUE(small.Hold(0));
    EXPECT_EQ(budget.GetHeld(), 0);
}

}  // namespace partial_input_budget_unit_test
