/*
 * Checks the chain of open trace frames through the cell that GetAllocExVarsStorage returns.
 * Opening a frame links it to the previous one in both directions and points the cell at it;
 * closing undoes both. The tests compare with what the cell held on entry, so they don't depend on
 * the chain being empty at the start.
 */
#include "core/TraceScope.h"

#include <gtest/gtest.h>

#include "faultscribe/FaultScribe.h"

TEST(TraceScope, CellHoldsTheInnermostFrame)
{
    STraceFrame** ppCell = GetAllocExVarsStorage();
    ASSERT_NE(ppCell, nullptr);
    EXPECT_EQ(GetAllocExVarsStorage(), ppCell);
    STraceFrame* const pBefore = *ppCell;
    {
        CTraceScope outer("Outer");
        EXPECT_EQ(*ppCell, &outer);
        EXPECT_EQ(outer.pOuter, pBefore);
        EXPECT_STREQ(outer.szTag, "Outer");
        {
            CTraceScope inner("Inner");
            EXPECT_EQ(*ppCell, &inner);
            EXPECT_EQ(inner.pOuter, &outer);
            EXPECT_EQ(outer.pInner, &inner);
            EXPECT_EQ(inner.pInner, nullptr);
        }
        EXPECT_EQ(*ppCell, &outer);
        EXPECT_EQ(outer.pInner, nullptr);
    }
    EXPECT_EQ(*ppCell, pBefore);
}

TEST(TraceScope, LeaveClosesOnce)
{
    STraceFrame** ppCell = GetAllocExVarsStorage();
    CTraceScope outer("Outer");
    {
        CTraceScope early("Early");
        // The first Leave returns the frame that is innermost again; a second one finds nothing to
        // close and returns null.
        EXPECT_EQ(early.Leave(), &outer);
        EXPECT_EQ(*ppCell, &outer);
        EXPECT_EQ(outer.pInner, nullptr);
        EXPECT_EQ(early.Leave(), nullptr);
        // Opened while early is closed but still in scope, so it links straight to outer.
        CTraceScope later("Later");
        EXPECT_EQ(later.pOuter, &outer);
        // later closes, then early's destructor must not touch the chain.
    }
    EXPECT_EQ(*ppCell, &outer);
    EXPECT_EQ(outer.pInner, nullptr);
}

TEST(TraceScope, BareFramesAndVariables)
{
    STraceFrame** ppCell = GetAllocExVarsStorage();
    STraceFrame* const pBefore = *ppCell;
    STraceFrame frame;
    PushTraceFrame(&frame, "Bare");
    EXPECT_EQ(*ppCell, &frame);
    EXPECT_EQ(frame.pOuter, pBefore);

    int a = 1, b = 2;
    STraceVariable va, vb;
    InitTraceVariable(&va, "a", &a, TraceInt32);
    InitTraceVariable(&vb, "b", &b, TraceInt32);
    AddTraceVariable(&frame, &va);
    AddTraceVariable(&frame, &vb);
    // Variables form a singly linked list in the order they were added.
    EXPECT_EQ(frame.pFirstVariable, &va);
    EXPECT_EQ(frame.pLastVariable, &vb);
    EXPECT_EQ(va.pNext, &vb);
    EXPECT_EQ(vb.pNext, nullptr);

    // Popped while frame is still alive, since the cell would otherwise keep pointing at a dead
    // local.
    PopTraceFrame(&frame);
    EXPECT_EQ(*ppCell, pBefore);
}
