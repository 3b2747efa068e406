#include <cstring>
#include <string>

#include "platform/ui/Module.h"
#include "platform/ui/Resources.h"

namespace {

// Stand-ins for the layer's menu and dialog tables: the registry keeps any type.
struct STestMenuTable {
    const wchar_t* wszFirstItem;
};
struct STestDialogTemplate {
    int nControls;
};

const STestMenuTable kProgramMenu{L"&File"};
const STestDialogTemplate kProgramDialog{3};
const STestMenuTable kModuleMenu{L"&View"};
const STestDialogTemplate kModuleDialog{7};

// Width and height from a PNG's IHDR chunk; -1 when it is no PNG.
std::pair<int, int> PngSize(const SUiResource* pResource)
{
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (pResource == nullptr || pResource->size < 24 || std::memcmp(pResource->pData, kSignature, 8) != 0)
        return {-1, -1};
    auto be32 = [&](size_t at) {
        const unsigned char* p = pResource->pData + at;
        return static_cast<int>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    };
    return {be32(16), be32(20)};
}

std::string Text(const SUiResource* pResource)
{
    return pResource != nullptr ? std::string(reinterpret_cast<const char*>(pResource->pData), pResource->size) : "";
}

}  // namespace

TEST(UiResources, EachModuleFindsItsOwnResourcesByNumberWhenNumbersCollide)
{
    HMODULE hProgram = GetModuleHandle(nullptr);
    HMODULE hModule = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hModule, nullptr);
    UiRegisterResourceObject(&kProgramMenu, RT_MENU, 100, &kProgramMenu);
    UiRegisterResourceObject(&kProgramDialog, RT_DIALOG, 100, &kProgramDialog);
    // Registered on the module's behalf: any address inside it names it.
    const void* pInModule = GetProcAddress(hModule, "FixtureAdd");
    UiRegisterResourceObject(pInModule, RT_MENU, 100, &kModuleMenu);
    UiRegisterResourceObject(pInModule, RT_DIALOG, 100, &kModuleDialog);

    struct SStringCase {
        HMODULE hModule;
        uint32_t number;
        const wchar_t* wszText;
    };
    const SStringCase strings[] = {
        {hProgram, 57345, L"Ready"},
        {hModule, 57345, L"Bereit"},
        {hProgram, 61446, L"Caf\u00E9 \u2192 \U0001F4E1"},
        {hModule, 57346, L"Nur im Modul"},
        {hProgram, 57346, L""},
        {hModule, 61446, L""},
        {nullptr, 57345, L""},
    };
    for (const SStringCase& c : strings) {
        std::wstring text = L"old";
        EXPECT_EQ(LoadString(c.hModule, c.number, text), static_cast<int>(std::wcslen(c.wszText))) << c.number;
        EXPECT_EQ(text, c.wszText) << c.number;
    }

    EXPECT_EQ(PngSize(FindResource(hProgram, 128, RT_GROUP_ICON)), std::make_pair(32, 32));
    EXPECT_EQ(PngSize(FindResource(hModule, 128, RT_GROUP_ICON)), std::make_pair(16, 16));
    // The toolbar strip: three 16-pixel buttons side by side.
    EXPECT_EQ(PngSize(FindResource(hProgram, 130, RT_BITMAP)), std::make_pair(48, 16));
    EXPECT_EQ(FindResource(hModule, 130, RT_BITMAP), nullptr);
    EXPECT_EQ(FindResource(hProgram, 128, RT_BITMAP), nullptr) << "the type is part of the key";
    EXPECT_NE(Text(FindResource(hProgram, 200, RT_HTML)).find("program page"), std::string::npos);
    EXPECT_NE(Text(FindResource(hModule, 200, RT_HTML)).find("module page"), std::string::npos);

    EXPECT_EQ(LoadMenuTable<STestMenuTable>(hProgram, 100), &kProgramMenu);
    EXPECT_EQ(LoadMenuTable<STestMenuTable>(hModule, 100), &kModuleMenu);
    EXPECT_EQ(LoadDialogTemplate<STestDialogTemplate>(hProgram, 100), &kProgramDialog);
    EXPECT_EQ(LoadDialogTemplate<STestDialogTemplate>(hModule, 100), &kModuleDialog);
    EXPECT_EQ(LoadAcceleratorTable<STestMenuTable>(hModule, 100), nullptr);

    // Unloading takes the module's resources along; a new load brings them back.
    ASSERT_TRUE(FreeLibrary(hModule));
    EXPECT_EQ(FindResource(hModule, 200, RT_HTML), nullptr);
    EXPECT_EQ(LoadString(hModule, 57345), L"");
    EXPECT_EQ(LoadString(hProgram, 57345), L"Ready");
    HMODULE hAgain = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hAgain, nullptr);
    EXPECT_EQ(LoadString(hAgain, 57345), L"Bereit");
    EXPECT_EQ(LoadMenuTable<STestMenuTable>(hAgain, 100), nullptr) << "a C++ table goes with its module";
    FreeLibrary(hAgain);
}
