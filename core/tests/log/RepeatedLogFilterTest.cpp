/*
 * Checks a filter that reports a key and kind pair as new on first sight and as known after that,
 * until the pair or the whole set is forgotten.
 */
#include "core/log/RepeatedLogFilter.h"

#include <gtest/gtest.h>

TEST(RepeatedLogFilter, AKeyIsNewOnceUntilItOrEverythingIsForgotten)
{
    CRepeatedLogFilter filter;
    EXPECT_TRUE(filter.Note(7, 1));
    EXPECT_FALSE(filter.Note(7, 1));
    EXPECT_TRUE(filter.Note(7, 2)) << "another kind of the same key";
    EXPECT_TRUE(filter.Note(8, 1));
    filter.Forget(7, 1);
    EXPECT_TRUE(filter.Note(7, 1));
    EXPECT_FALSE(filter.Note(7, 2)) << "forgetting one key leaves the others";
    filter.ForgetAll();
    EXPECT_TRUE(filter.Note(7, 2));
    EXPECT_TRUE(filter.Note(8, 1));
}

TEST(RepeatedLogFilter, PastItsBoundItStartsOverInsteadOfGrowing)
{
    CRepeatedLogFilter filter(2);
    EXPECT_TRUE(filter.Note(1));
    EXPECT_TRUE(filter.Note(2));
    EXPECT_TRUE(filter.Note(3)) << "the third key clears the set";
    // With a bound of 2, keys 1 and 2 fill the set and 3 empties it, so 1 counts as new.
    EXPECT_TRUE(filter.Note(1)) << "so an old key logs again";
    EXPECT_FALSE(filter.Note(1));
}
