/*
 * Checks that known error numbers give the system's message, and a negative or unassigned number
 * an empty text.
 */
#include "core/io/FileWrappers.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(FileWrappers, ErrorTextIsTheSystemsMessageOnOneLine)
{
    EXPECT_EQ(GetWin32ErrorText(ENOENT), L"No such file or directory");
    EXPECT_EQ(GetWin32ErrorText(EAGAIN), L"Resource temporarily unavailable");
    EXPECT_EQ(GetWin32ErrorText(-1), L"");
    EXPECT_EQ(GetWin32ErrorText(100000), L"");
}
