#pragma once
// Each module's resources: icons, bitmaps, string tables, HTML pages, a type
// library (bytes compiled into the module from its resources/ folder) and
// the C++ tables of its menus, accelerators and dialog templates. A module
// registers its table when it is loaded; lookups always name the module,
// since modules use the same small numbers for different things.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/Module.h"

// The Windows resource types.
constexpr uint32_t RT_BITMAP = 2;
constexpr uint32_t RT_MENU = 4;
constexpr uint32_t RT_DIALOG = 5;
constexpr uint32_t RT_STRING = 6;
constexpr uint32_t RT_ACCELERATOR = 9;
constexpr uint32_t RT_RCDATA = 10;
constexpr uint32_t RT_GROUP_ICON = 14;
constexpr uint32_t RT_HTML = 23;
// Windows names this type "TYPELIB"; a number stands for the name here.
constexpr uint32_t RT_TYPELIB = 0x10000;

struct SUiResource {
    uint32_t type;
    uint32_t number;
    const unsigned char* pData;
    size_t size;
};

// Called by a module's generated table (and by tests): the anchor is any
// address inside the module, which names it.
void UiRegisterModuleResources(const void* pAnchor, const SUiResource* pTable, size_t nCount);
// A C++ table (a menu, accelerator or dialog template of the module) by
// type and number; the object lives as long as the module.
void UiRegisterResourceObject(const void* pAnchor, uint32_t type, uint32_t number, const void* pObject);
// Drops everything the module registered (at its unload).
void UiUnregisterModuleResources(const void* pAnchor);

// Registers a module's table for the object's lifetime: one static instance
// per module.
class CUiModuleResources {
public:
    CUiModuleResources(const SUiResource* pTable, size_t nCount) { UiRegisterModuleResources(this, pTable, nCount); }
    ~CUiModuleResources() { UiUnregisterModuleResources(this); }
    CUiModuleResources(const CUiModuleResources&) = delete;
    CUiModuleResources& operator=(const CUiModuleResources&) = delete;
};

// Null when the module has no resource of that type and number. The bytes
// stay valid while the module is loaded.
const SUiResource* FindResource(HMODULE hModule, uint32_t number, uint32_t type);
const void* UiFindResourceObject(HMODULE hModule, uint32_t type, uint32_t number);

// The menu, accelerator table and dialog template registered under the
// number, as the type the layer's tables have; null when there is none.
template <class TTable>
const TTable* LoadMenuTable(HMODULE hModule, uint32_t number)
{
    return static_cast<const TTable*>(UiFindResourceObject(hModule, RT_MENU, number));
}
template <class TTable>
const TTable* LoadAcceleratorTable(HMODULE hModule, uint32_t number)
{
    return static_cast<const TTable*>(UiFindResourceObject(hModule, RT_ACCELERATOR, number));
}
template <class TTemplate>
const TTemplate* LoadDialogTemplate(HMODULE hModule, uint32_t number)
{
    return static_cast<const TTemplate*>(UiFindResourceObject(hModule, RT_DIALOG, number));
}

// The module's string: its length, 0 with an empty text when there is none.
// The string table is the module's resources/strings.txt, one "number text"
// line each (UTF-8).
int LoadString(HMODULE hModule, uint32_t number, std::wstring& text);
std::wstring LoadString(HMODULE hModule, uint32_t number);
