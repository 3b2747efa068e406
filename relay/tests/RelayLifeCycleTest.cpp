#include <gtest/gtest.h>

#include "core/AutoDeleteObject.h"
#include "relay/MessagingProtocolManagement.h"

TEST(RelayLifeCycle, ConstructsCreatesReleasesAndDestroys)
{
    auto* pRelay = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>(8);
    pRelay->AddRef();
    pRelay->CreateMembers();
    pRelay->ReleaseAllResources();
    EXPECT_EQ(pRelay->Release(), 0);
}
