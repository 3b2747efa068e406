#pragma once
// Each module's resources: icons, bitmaps, string tables, HTML pages, a type
// library (bytes compiled into the module from its resources/ folder) and
// the C++ tables of its menus, accelerators and dialog templates. A module
// registers its table when it is loaded; lookups always name the module,
// since modules use the same small numbers for different things.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/Accelerator.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Module.h"
#include "platform/ui/WindowTypes.h"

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
// Drops one C++ table (its registration object goes).
void UiUnregisterResourceObject(const void* pAnchor, uint32_t type, uint32_t number);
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

// The menu and accelerator tables registered under the number in that
// module; null when there is none.
const SMenuTemplate* LoadMenuTemplate(HMODULE hModule, uint32_t number);
const SAcceleratorTemplate* LoadAcceleratorTemplate(HMODULE hModule, uint32_t number);
// Built from that module's table; the caller owns what it gets.
HMENU LoadMenu(HMODULE hModule, const wchar_t* wszName);
HACCEL LoadAccelerators(HMODULE hModule, const wchar_t* wszName);

// Registers a menu or accelerator table of the module under its number for
// the object's lifetime: a static instance beside the table.
template <class TTable, uint32_t kType>
class CUiTableResource {
public:
    CUiTableResource(uint32_t number, const TTable& table) : m_number(number)
    {
        UiRegisterResourceObject(this, kType, number, &table);
    }
    ~CUiTableResource() { UiUnregisterResourceObject(this, kType, m_number); }
    CUiTableResource(const CUiTableResource&) = delete;
    CUiTableResource& operator=(const CUiTableResource&) = delete;

private:
    uint32_t m_number;
};
using CUiMenuResource = CUiTableResource<SMenuTemplate, RT_MENU>;
using CUiAcceleratorResource = CUiTableResource<SAcceleratorTemplate, RT_ACCELERATOR>;

// The dialog template registered under the number in that module.
const SDialogTemplate* LoadDialogTemplate(HMODULE hModule, uint32_t number);

// Registers a dialog template of the module under its number for the
// object's lifetime: a static instance beside the template's table.
class CUiDialogResource {
public:
    CUiDialogResource(uint32_t number, const SDialogTemplate& dialog) : m_number(number)
    {
        UiRegisterResourceObject(this, RT_DIALOG, number, &dialog);
    }
    ~CUiDialogResource() { UiUnregisterResourceObject(this, RT_DIALOG, m_number); }
    CUiDialogResource(const CUiDialogResource&) = delete;
    CUiDialogResource& operator=(const CUiDialogResource&) = delete;

private:
    uint32_t m_number;
};

// A resource named by its number, as the system's calls take it; names
// that are texts are not resources here.
inline const wchar_t* MAKEINTRESOURCE(uint32_t number)
{
    return reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(static_cast<uint16_t>(number)));
}
inline bool IS_INTRESOURCE(const wchar_t* wszName)
{
    return (reinterpret_cast<uintptr_t>(wszName) >> 16) == 0;
}

// The module's dialog template by number; -1 (null) when the module has
// none, else as with the template itself.
INT_PTR DialogBoxParam(HMODULE hModule, const wchar_t* wszTemplate, HWND hWndOwner, DLGPROC pProc, LPARAM lInitParam);
HWND CreateDialogParam(HMODULE hModule, const wchar_t* wszTemplate, HWND hWndParent, DLGPROC pProc, LPARAM lInitParam);

// Icons (RT_GROUP_ICON) and bitmaps (RT_BITMAP) from the module's picture
// files. Every call gives a handle of its own, which the caller releases
// (DestroyIcon, DeleteObject). Null when the module has no such resource
// or its picture does not decode.
HICON LoadIcon(HMODULE hModule, const wchar_t* wszName);
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;
// IMAGE_ICON or IMAGE_BITMAP. A width or height of 0 keeps the picture's
// own (with LR_DEFAULTSIZE an icon's is 32); another size is reached by
// taking the nearest pixel. LR_SHARED changes nothing: the handle is still
// the caller's.
using HANDLE = void*;
HANDLE LoadImage(HMODULE hModule, const wchar_t* wszName, UINT uType, int cx, int cy, UINT fuLoad);

// The module's string: its length, 0 with an empty text when there is none.
// The string table is the module's resources/strings.txt, one "number text"
// line each (UTF-8).
int LoadString(HMODULE hModule, uint32_t number, std::wstring& text);
std::wstring LoadString(HMODULE hModule, uint32_t number);
