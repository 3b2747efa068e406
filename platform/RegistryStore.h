#pragma once
// The registry: a file-backed key/value store in
// $XDG_CONFIG_HOME/CVN/registry.xml with the Windows value kinds the system
// uses. HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are separate trees; key and
// value names match without regard to case. Every change is saved at once
// under an advisory lock (temporary file and rename), and every read sees
// the last save of any process. A store that cannot be read is taken as
// empty, with a log line. HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM
// is made when read, from the serial devices there are.
#include <cstdint>
#include <string>
#include <vector>

struct HKEY__;
using HKEY = HKEY__*;
using LSTATUS = int32_t;
using REGSAM = uint32_t;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
constexpr LSTATUS ERROR_CANTWRITE = 1013;

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Access rights and the 32/64-bit view flags: accepted, and the one view
// there is serves them all.
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

struct SRegistryValue {
    uint32_t type = REG_SZ;
    std::wstring text;                 // REG_SZ
    std::vector<std::wstring> texts;   // REG_MULTI_SZ
    uint32_t number = 0;               // REG_DWORD
    std::vector<uint8_t> bytes;        // REG_BINARY
};

// Sub-keys are '\'-separated paths under the key. A key handle must be
// closed with RegCloseKey.
LSTATUS RegCreateKeyEx(HKEY hKey, const std::wstring& subKey, REGSAM samDesired, HKEY* phResult,
                       uint32_t* pDisposition = nullptr);
LSTATUS RegOpenKeyEx(HKEY hKey, const std::wstring& subKey, REGSAM samDesired, HKEY* phResult);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueEx(HKEY hKey, const std::wstring& name, SRegistryValue* pValue);
LSTATUS RegSetValueEx(HKEY hKey, const std::wstring& name, const SRegistryValue& value);
LSTATUS RegDeleteValue(HKEY hKey, const std::wstring& name);
// The sub-key must have no sub-keys of its own, as on Windows.
LSTATUS RegDeleteKey(HKEY hKey, const std::wstring& subKey);
// ERROR_NO_MORE_ITEMS past the last; sub-keys and values in name order.
LSTATUS RegEnumKeyEx(HKEY hKey, uint32_t index, std::wstring& name);
LSTATUS RegEnumValue(HKEY hKey, uint32_t index, std::wstring& name, SRegistryValue* pValue = nullptr);

// Device paths listed in SERIALCOMM beside the /dev/ttyS*, /dev/ttyUSB* and
// /dev/ttyACM* ones (a setting names them, as for test ptys); each is listed
// while it exists.
void PlatformSetExtraSerialDevices(const std::vector<std::string>& paths);
// The store's file: $XDG_CONFIG_HOME/CVN/registry.xml.
std::string PlatformRegistryFilePath();
