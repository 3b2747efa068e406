// Finding a provider plug-in's entry in a loaded ".ncpr" library.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "net/NetworkProviderEntry.h"
#include "platform/PlatformSystemInfo.h"

// The built-in provider is listed with the same kind of function.
static_assert(std::is_same_v<decltype(&GetSocketConnectionsProvider), PFNGetNetworkConnectionsProvider>);

// Loads a plug-in library built for the tests, looks up its provider function and calls it, then
// compares the provider's answers with the fixed values the plug-in is expected to give. The
// library has to stay loaded while the function or its provider is in use, so freeing it comes
// last.
TEST(NetworkProviderEntry, PluginExportGivesItsProvider)
{
    void* pModule = PlatformLoadLibrary(TEST_PROVIDER_PLUGIN_PATH);
    ASSERT_NE(pModule, nullptr) << TEST_PROVIDER_PLUGIN_PATH;
    PFNGetNetworkConnectionsProvider entry = FindNetworkConnectionsProviderEntry(pModule);
    ASSERT_NE(entry, nullptr);
    INetworkConnectionsProvider* pProvider = entry();
    ASSERT_NE(pProvider, nullptr);
    EXPECT_EQ(pProvider->GetProviderStatus(), 7);
    EXPECT_EQ(pProvider->GetTransportFlags(), 0x10);
    EXPECT_EQ(pProvider->GetDefaultInterfaceType(), 4);
    std::vector<std::string> servers;
    EXPECT_EQ(pProvider->GetDNSServerAddresses(L"", "", &servers), 1);
    EXPECT_EQ(servers, std::vector<std::string>{"127.0.0.9"});
    PlatformFreeLibrary(pModule);
}

TEST(NetworkProviderEntry, LibraryWithoutTheExportGivesNone)
{
    // A null module is accepted and gives a null entry.
    EXPECT_EQ(FindNetworkConnectionsProviderEntry(nullptr), nullptr);
    // The C maths library loads normally but has no provider export, so the lookup itself has to
    // fail, not the load.
    void* pModule = PlatformLoadLibrary("libm.so.6");
    ASSERT_NE(pModule, nullptr);
    EXPECT_EQ(FindNetworkConnectionsProviderEntry(pModule), nullptr);
    PlatformFreeLibrary(pModule);
}
