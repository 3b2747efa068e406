#pragma once
// How a provider is reached: a plug-in library (a ".ncpr" file in the
// program folder) exports "GetNetworkConnectionsProvider", an extern "C"
// function without arguments; the built-in provider is reached through
// GetSocketConnectionsProvider and listed last as "Windows Sockets", the
// name that configured provider names are matched against.
#include "net/NetworkConnectionsProvider.h"

using PFNGetNetworkConnectionsProvider = INetworkConnectionsProvider* (*)();

inline constexpr char kNetworkConnectionsProviderExport[] = "GetNetworkConnectionsProvider";
inline constexpr wchar_t kNetworkProviderExtension[] = L".ncpr";
inline constexpr wchar_t kBuiltInProviderName[] = L"Windows Sockets";

// The provider entry of a loaded module; null when the module lacks it.
PFNGetNetworkConnectionsProvider FindNetworkConnectionsProviderEntry(void* pModule);

// The process-wide built-in provider, made on first use; defined with the
// built-in provider itself.
INetworkConnectionsProvider* GetSocketConnectionsProvider();
