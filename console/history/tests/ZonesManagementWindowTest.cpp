// The zones window on the headless backend with a map viewer that logs
// every call: its menus and modes, the clicks the map reports (routed by
// map identifier through the test's main frame), the selection kept sound
// when the zones are replaced, .gfs files, "Set Geo-fences" and the strip.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/history/ZoneDialogs.h"
#include "console/history/ZonesManagementWindow.h"
#include "console/settings/ListMultipleSelection.h"
#include "console/settings/ListSelectionDlg.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Surface.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/PicturePixels.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "testing/RecordingLocationsViewer.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace zones_window_test {

using W = CZonesManagementWindow;

// A main frame that makes a logging viewer per request, with a new map
// identifier each time, and routes the map's notifications by it.
class CZonesFrame final : public CTestUserMonitor {
public:
    // What the device is taken to have reported last. A device with no entry here has no fences,
    // and tests change the map and reload to imitate new data.
    std::map<int32_t, CGeoFencesList> fencesByDevice;
    struct SSent {
        int32_t iType;
        int32_t iDeviceID;
        std::string payload;
    };
    std::vector<SSent> sent;
    // Released viewers stay in this list until the frame goes, so a test can still read the call
    // log of a window it has closed.
    std::vector<std::unique_ptr<CRecordingLocationsViewer>> viewers;
    // The identifier of the open map, or -1 while there is none.
    int32_t iZonesMapID = -1;
    // Only ever counts up, so a reopened window gets an identifier that no earlier map had.
    int32_t iNextMapID = 1;
    W* pWindow = nullptr;

    // The newest viewer. At least one must have been created, so this is not for scenes built
    // without a map.
    CRecordingLocationsViewer& Viewer() { return *viewers.back(); }

    bool bNoMap = false;  // no map plug-in chosen

    IGlobalLocationsViewer* CreateLocationsViewer(int iPurpose) override
    {
        // The base class is called for its log, which the tests count; its result is dropped in
        // favour of the viewer made below.
        CTestUserMonitor::CreateLocationsViewer(iPurpose);
        // Returning before an identifier is given out leaves iZonesMapID at -1.
        if (bNoMap)
            return nullptr;
        viewers.push_back(std::make_unique<CRecordingLocationsViewer>());
        iZonesMapID = iNextMapID++;
        viewers.back()->SetMapID(iZonesMapID);
        return viewers.back().get();
    }
    void ReleaseLocationsViewer(IGlobalLocationsViewer* pViewer) override
    {
        CTestUserMonitor::ReleaseLocationsViewer(pViewer);
        // The viewer is not destroyed here; only the identifier is withdrawn, so a late
        // notification carrying the old one no longer matches.
        iZonesMapID = -1;
    }
    bool GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences) override
    {
        const auto found = fencesByDevice.find(iDeviceID);
        // The output is overwritten in either case, so a caller never keeps zones from an earlier
        // device. An unknown device and one with an empty list both return false.
        fences = found != fencesByDevice.end() ? found->second : CGeoFencesList();
        return fences.GetCount() > 0;
    }
    bool SendCommand(const SCaptureDeviceCommand& command) override
    {
        SCaptureDeviceCommand copy = command;
        uint8_t** ppData = nullptr;
        const int32_t iSize = copy.GetAttachedData(&ppData);
        // The attached bytes are copied into a string, so the record does not depend on the
        // command's own buffers later. The pointer is followed only when the size is above zero;
        // otherwise the payload is empty.
        sent.push_back({copy.m_eType, copy.m_iDeviceID,
                        iSize > 0 ? std::string(reinterpret_cast<const char*>(*ppData), static_cast<size_t>(iSize))
                                  : std::string()});
        return true;
    }

    // The automation object's notifications, by map identifier.
    void MapClicked(int32_t iMapID, double dLatitude, double dLongitude)
    {
        // The notification is dropped unless it names the open map. With no map both sides can be
        // -1, and then it does pass, which is how the test without a map still delivers its
        // clicks.
        if (iMapID == iZonesMapID && pWindow != nullptr)
            pWindow->OnMapClicked(dLatitude, dLongitude);
    }
    void PolygonPoleClicked(int32_t iMapID, int32_t iZone, int32_t iPole)
    {
        if (iMapID == iZonesMapID && pWindow != nullptr)
            pWindow->OnPolygonPoleClicked(iZone, iPole);
    }
    void PolygonClicked(int32_t iMapID, int32_t iZone)
    {
        if (iMapID == iZonesMapID && pWindow != nullptr)
            pWindow->OnPolygonClicked(iZone);
    }
};

// Answers the file dialogs with one path.
class CFileResponder final : public CScriptedResponder {
public:
    std::wstring path;
    int iFileDialogs = 0;
    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        // Only the open and save dialogs are answered with the path; other system dialogs stay
        // unanswered and uncounted.
        if (request.kind != ESystemDialog::OpenFile && request.kind != ESystemDialog::SaveFile)
            return false;
        ++iFileDialogs;
        request.path = path;
        request.bOk = true;
        return true;
    }
};

SGeoFence Zone(const std::wstring& name, std::vector<SGeoFenceVertex> poles, COLORREF colour = 0x0000FF)
{
    SGeoFence zone;
    zone.Name = name;
    zone.Color = static_cast<int32_t>(colour);
    zone.Boundary = std::move(poles);
    return zone;
}

// Builds a column of unit squares that touch. Zone i is named Z(i + 1) and runs from i to i + 1 in
// latitude and from 1 to 2 in longitude, so Z1 has the corners (0,1), (0,2), (1,2), (1,1). The
// expected pole and centre values in the tests come from this layout.
CGeoFencesList Zones(int iCount)
{
    CGeoFencesList zones;
    for (int i = 0; i < iCount; ++i)
        zones.Add(Zone(L"Z" + std::to_wstring(i + 1), {{1.0 * i, 1}, {1.0 * i, 2}, {1.0 * i + 1, 2}, {1.0 * i + 1, 1}}));
    return zones;
}

// Widens byte by byte, which is right for ASCII text only; the scratch paths and file names used
// here must stay within that.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Binary mode keeps the byte-order mark and the line ends as they are in the file. A file that
// cannot be opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One window of device 7 ("Truck") on the headless backend.
class CZonesScene {
public:
    // Declared before the window so that it is destroyed after it: the window holds a pointer to
    // this frame and may still call it while closing.
    CZonesFrame frame;
    W window;

    explicit CZonesScene(int iZones = 0, bool bNoMap = false)
    {
        // The backend has to run before a window is made, and the device's name and fences have to
        // be in the frame before Open reads them.
        UiStartBackend(true);
        frame.bNoMap = bNoMap;
        frame.deviceNames[7] = L"Truck";
        frame.fencesByDevice[7] = Zones(iZones);
        frame.pWindow = &window;
        window.SetUserMonitor(&frame);
        Open();
    }
    // Can be called again after the window was closed: it creates a window only when there is
    // none, then loads the device's zones afresh and pumps so that painting is done before a test
    // looks.
    void Open()
    {
        window.SetDevice(7);
        if (window.GetHwnd() == nullptr)
            window.Create(frame.GetMainWindow());
        ShowWindow(window.GetHwnd(), SW_SHOWMAXIMIZED);
        window.LoadDeviceZones();
        UiTestPump(window.GetHwnd());
    }
    HWND Hwnd() const { return window.GetHwnd(); }
    // Sent, not posted, so the command and any dialogs it runs are finished when this returns.
    void Command(UINT uID) { SendMessage(Hwnd(), WM_COMMAND, uID, 0); }
    // The live log of the newest viewer, not a copy: tests clear it before an action to see only
    // what that action caused.
    std::vector<std::string>& Calls() { return frame.Viewer().calls; }
    bool Checked(UINT uID) { return (GetMenuState(GetMenu(Hwnd()), uID, MF_BYCOMMAND) & MF_CHECKED) != 0; }
    // Uses the identifier of the map that is open now, so the click takes the same route through
    // the frame as a real notification.
    void Map(double dLatitude, double dLongitude) { frame.MapClicked(frame.iZonesMapID, dLatitude, dLongitude); }
    void Pole(int iZone, int iPole) { frame.PolygonPoleClicked(frame.iZonesMapID, iZone, iPole); }
    void Polygon(int iZone) { frame.PolygonClicked(frame.iZonesMapID, iZone); }
    // The calls that begin with the text.
    std::vector<std::string> Calls(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& call : Calls())
            if (call.rfind(prefix, 0) == 0)
                found.push_back(call);
        return found;
    }
};

}  // namespace zones_window_test

using namespace zones_window_test;

// Walks through the opening state, the calls that set up the map, a tested click, a location, a
// resize and the view commands, all in one window.
TEST(ZonesManagementWindow, OpensInViewAllModeTestAreaAndTestsMapClicks)
{
    CZonesScene scene(2);
    EXPECT_EQ(GetWindowText(scene.Hwnd()), L"Truck - Zones Management");
    EXPECT_EQ(scene.window.GetView(), W::ViewAll);
    EXPECT_EQ(scene.window.GetMode(), W::ModeTest);
    EXPECT_EQ(scene.window.GetPolygonsViewMode(), 1);
    for (UINT uID : {W::kViewAllCommand, W::kTestModeCommand, W::kAreaCommand})
        EXPECT_TRUE(scene.Checked(uID)) << uID;
    for (UINT uID : {W::kViewSingleCommand, W::kOutlineCommand, W::kInsertModeCommand, W::kDeleteModeCommand})
        EXPECT_FALSE(scene.Checked(uID)) << uID;
    EXPECT_EQ(scene.frame.Count("CreateLocationsViewer 3"), 1);
    // The very first call is left out, and the next eight are compared in order. The fourth entry
    // of the log is compared with itself because its size depends on the window; its fixed
    // beginning is checked separately below.
    const std::vector<std::string> opening(scene.Calls().begin() + 1, scene.Calls().begin() + 9);
    // Two zones cover latitudes 0 to 2 and longitudes 1 to 2, which gives the centre 1, 1.5. Their
    // colour 0x0000FF reaches the map as 255 0 0, because red is the lowest byte.
    EXPECT_EQ(opening, (std::vector<std::string>{"SetOptions 1", "SetDeviceName 7 'Current Location'",
                                                 scene.Calls()[3], "SetCenter 1 1.5", "Open", "ClearPolygons",
                                                 "SetPolygonsViewMode area", "SetPolygonColor 0 100 255 0 0"}));
    EXPECT_EQ(scene.Calls()[3].rfind("SetWindow hwnd 0 20 ", 0), 0u) << scene.Calls()[3];

    CScriptedResponder responder;
    // Only one report is expected, so the second click, which carries another identifier, must not
    // open a dialog.
    responder.ExpectDialog(CHitTestReportDlg::kDialogID, IDOK);
    scene.Map(0.5, 1.5);
    scene.frame.MapClicked(scene.frame.iZonesMapID + 1, 0.5, 1.5);  // another map's click: not ours

    // Locations go to the map as they come; a new size moves it under the strip.
    SDeviceLocation location;
    location.DeviceID = 7;
    location.Index = 4;
    location.Latitude = 48.5;
    location.Longitude = 16.25;
    scene.window.OnDeviceLocation(location);
    EXPECT_EQ(scene.Calls().back(), "SetLocation 7 4 '' 48.5 16.25");
    SetWindowPos(scene.Hwnd(), nullptr, 0, 0, 300, 260, SWP_NOMOVE | SWP_NOZORDER);
    UiTestPump(scene.Hwnd());
    RECT client;
    GetClientRect(scene.Hwnd(), &client);
    // The map starts 20 pixels down, below the strip, and the expected size is read from the
    // client area because the frame and menu take part of the 300 by 260.
    EXPECT_EQ(scene.Calls("SetWindow").back(),
              "SetWindow hwnd 0 20 " + std::to_string(client.right) + " " + std::to_string(client.bottom));
    EXPECT_EQ(scene.window.GetTitleStrip().right, client.right);

    scene.Command(W::kViewSingleCommand);
    EXPECT_TRUE(scene.Checked(W::kViewSingleCommand));
    EXPECT_FALSE(scene.Checked(W::kViewAllCommand));
    scene.Command(W::kOutlineCommand);
    EXPECT_EQ(scene.Calls().back(), "SetPolygonsViewMode outline");
    EXPECT_TRUE(scene.Checked(W::kOutlineCommand));
    EXPECT_FALSE(scene.Checked(W::kAreaCommand));
}

TEST(ZonesManagementWindow, NewZonesTakeTheNextNameAndPaletteColourAndSwitchToInsert)
{
    CZonesScene scene(2);
    CScriptedResponder responder;
    // The answers are used in the order they are queued: one OK for the first new zone, nine for
    // the loop, then the Cancel for the last command.
    for (int i = 0; i < 10; ++i)
        responder.ExpectDialog(CZonePropertiesDlg::kDialogID, IDOK);
    responder.ExpectDialog(CZonePropertiesDlg::kDialogID, IDCANCEL);
    scene.Calls().clear();
    scene.Command(W::kNewZoneCommand);
    // Two zones exist already, so the new one lands at index 2 and is named by its position
    // counted from one.
    EXPECT_EQ(scene.window.GetZones().GetAt(2)->Name, L"Zone 3");
    EXPECT_EQ(scene.window.GetZones().GetAt(2)->Color, 0xFF00FF);
    EXPECT_EQ(scene.Calls().front(), "SetPolygonColor 2 100 255 0 255");
    EXPECT_EQ(scene.window.GetMode(), W::ModeInsert);
    EXPECT_TRUE(scene.Checked(W::kInsertModeCommand));
    EXPECT_FALSE(scene.Checked(W::kTestModeCommand));
    EXPECT_EQ(scene.window.GetSelectedZone(), 2);
    // Nine more zones take the indexes 3 to 11, which makes twelve in all.
    for (int i = 3; i < 12; ++i)
        scene.Command(W::kNewZoneCommand);
    ASSERT_EQ(scene.window.GetZones().GetCount(), 12);
    EXPECT_EQ(scene.window.GetZones().GetAt(11)->Color, 0x0000FF) << "the twelfth zone starts the palette again";
    EXPECT_EQ(scene.Calls().back(), "SetPolygonColor 11 100 255 0 0");
    // Cancelling must leave no half-made zone behind, so the count stays at twelve.
    scene.Command(W::kNewZoneCommand);  // Cancel
    EXPECT_EQ(scene.window.GetZones().GetCount(), 12);
}

// Follows the insert position through selecting, inserting and deleting. The position is the index
// the next pole will take, so it can equal the number of poles, which means appending.
TEST(ZonesManagementWindow, ClicksInsertAndRemovePolesWhereTheyShould)
{
    CZonesScene scene(2);
    scene.Command(W::kInsertModeCommand);
    scene.Polygon(0);
    EXPECT_EQ(scene.window.GetSelectedZone(), 0);
    // Clicking the area of a zone selects it and sets the position behind its last pole: four
    // corners give 4.
    EXPECT_EQ(scene.window.GetInsertPosition(), 4);
    scene.Pole(0, 2);
    // Clicking a pole of the zone already selected places the next one right after it, so pole 2
    // gives 3.
    EXPECT_EQ(scene.window.GetInsertPosition(), 3);
    scene.Calls().clear();
    scene.Map(9, 9);
    // The new pole takes index 3, and the old corner (1, 1) that stood there is drawn again at 4.
    // A pole inserted in the middle has to redraw the ones behind it, or the map would keep the
    // old corner's index.
    EXPECT_EQ(scene.Calls(), (std::vector<std::string>{"SetPolygonColor 0 100 255 0 0", "SetPolygonPole 0 3 9 9",
                                                       "SetPolygonPole 0 4 1 1"}));
    EXPECT_EQ(scene.window.GetZones().GetAt(0)->Boundary[3], (SGeoFenceVertex{9, 9}));
    // The position moves on by one, so a run of map clicks adds poles in the order of clicking.
    EXPECT_EQ(scene.window.GetInsertPosition(), 4);

    // A pole of another zone selects it; later poles go to its end.
    scene.Pole(1, 1);
    EXPECT_EQ(scene.window.GetSelectedZone(), 1);
    EXPECT_EQ(scene.window.GetInsertPosition(), 4);
    scene.Calls().clear();
    scene.Map(8, 8);
    // Appending moves no other pole, so a single pole call follows the colour.
    EXPECT_EQ(scene.Calls(), (std::vector<std::string>{"SetPolygonColor 1 100 255 0 0", "SetPolygonPole 1 4 8 8"}));
    ASSERT_EQ(scene.window.GetZones().GetAt(1)->Boundary.size(), 5u);

    // Delete: the pole goes, the later ones are drawn again one lower, and
    // the insert position follows when the pole was below it.
    scene.Command(W::kDeleteModeCommand);
    scene.Calls().clear();
    scene.Pole(1, 1);
    // The zone held (1,1), (1,2), (2,2), (2,1), (8,8). Without index 1 the last three move down to
    // 1, 2 and 3 and are sent again at their new places.
    EXPECT_EQ(scene.Calls(), (std::vector<std::string>{"RemovePolygonPole 1 1", "SetPolygonColor 1 100 255 0 0",
                                                       "SetPolygonPole 1 1 2 2", "SetPolygonPole 1 2 2 1",
                                                       "SetPolygonPole 1 3 8 8"}));
    // The append above left the position at 5; the removed pole was below it, so it drops to 4 and
    // still points at the end.
    EXPECT_EQ(scene.window.GetInsertPosition(), 4);
    scene.Calls().clear();
    // The pairs are a pole past the end, a zone that does not exist, a negative zone and a
    // negative pole.
    for (const auto& [iZone, iPole] : std::vector<std::pair<int, int>>{{1, 9}, {5, 0}, {-1, 0}, {1, -1}})
        scene.Pole(iZone, iPole);
    EXPECT_TRUE(scene.Calls().empty()) << "clicks on what is not there are ignored";
    EXPECT_EQ(scene.window.GetZones().GetAt(1)->Boundary.size(), 4u);

    // A pole the selected zone lacks puts the next one at its end.
    scene.Command(W::kInsertModeCommand);
    // Puts the position at 3 first, so that the 4 seen afterwards must come from the second click.
    // INT32_MAX also shows that the position is not simply the pole plus one, which would
    // overflow.
    scene.Pole(1, 2);
    scene.Pole(1, INT32_MAX);
    EXPECT_EQ(scene.window.GetInsertPosition(), 4);
    scene.Command(W::kDeleteModeCommand);

    CScriptedResponder responder;
    // In delete mode a click on the open map changes nothing and only reports the place, with six
    // decimals.
    responder.ExpectBox(L"Map Click", L"You clicked on lat 1.500000 long -2.250000", IDOK);
    scene.Map(1.5, -2.25);
    scene.Command(W::kTestModeCommand);
    // Zone and pole count from zero in the notification and from one in the text: 1 and 3 are
    // shown as 2 and 4.
    responder.ExpectBox(L"Pole Click", L"You clicked on polygon 2 pole 4", IDOK);
    scene.Pole(1, 3);
    // A pole that does not exist gives an empty text; adding one to these largest values for
    // display would overflow.
    responder.ExpectBox(L"Pole Click", L"", IDOK);
    scene.Pole(INT32_MAX, INT32_MAX);
}

TEST(ZonesManagementWindow, DeletingAndInvalidSelectionsAndViewSingle)
{
    CZonesScene scene(3);
    CScriptedResponder responder;
    // Nothing is selected after opening, so each of these commands has to refuse. The boxes stand
    // in the order the commands are sent below.
    responder.ExpectBox(L"Delete Zone", L"Invalid zone", IDOK)
        .ExpectBox(L"Zone Properties", L"Invalid zone", IDOK)
        .ExpectBox(L"Clear Zone", L"Invalid zone", IDOK)
        .ExpectBox(L"Insert Pole", L"Invalid zone", IDOK);
    scene.Command(W::kDeleteZoneCommand);
    scene.Command(W::kPropertiesCommand);
    scene.Command(W::kClearZoneCommand);
    scene.Command(W::kInsertModeCommand);
    scene.Map(1, 1);
    EXPECT_EQ(scene.window.GetZones().GetCount(), 3);

    scene.Polygon(2);
    // The question is titled "Delete zone" and the refusal above "Delete Zone"; the two spellings
    // belong to different boxes and must not be evened out here alone.
    responder.ExpectBox(L"Delete zone", L"Are you sure?", IDYES);
    scene.Calls().clear();
    scene.Command(W::kDeleteZoneCommand);
    EXPECT_EQ(scene.Calls().front(), "DeletePolygon 2");
    EXPECT_EQ(scene.window.GetZones().GetCount(), 2);
    // The last zone was deleted, so index 2 no longer exists and the selection falls back to the
    // new last one.
    EXPECT_EQ(scene.window.GetSelectedZone(), 1);

    // View Single: only the selected zone, at its own polygon index.
    scene.Command(W::kViewSingleCommand);
    scene.Calls().clear();
    scene.Polygon(0);
    // Selecting in this view draws the map afresh: it centres on Z1, at 0.5 and 1.5, clears the
    // polygons and then sends only that zone with its four corners.
    EXPECT_EQ(scene.Calls(), (std::vector<std::string>{"SetCenter 0.5 1.5", "ClearPolygons", "SetPolygonsViewMode area",
                                                       "SetPolygonColor 0 100 255 0 0", "SetPolygonPole 0 0 0 1",
                                                       "SetPolygonPole 0 1 0 2", "SetPolygonPole 0 2 1 2",
                                                       "SetPolygonPole 0 3 1 1"}));
    scene.Calls().clear();
    scene.Polygon(1);
    // The zone keeps its own index 1 although it is the only one drawn; numbering it 0 would make
    // the map report clicks for the wrong zone.
    EXPECT_EQ(scene.Calls("SetPolygonColor"), (std::vector<std::string>{"SetPolygonColor 1 100 255 0 0"}));

    responder.ExpectBox(L"Clear zone", L"Are you sure?", IDYES);
    scene.Command(W::kClearZoneCommand);
    EXPECT_TRUE(scene.window.GetZones().GetAt(1)->Boundary.empty());
    EXPECT_EQ(scene.Calls().back(), "ClearPolygon 1");
    // An emptied zone stays selected, and its next pole becomes the first.
    EXPECT_EQ(scene.window.GetInsertPosition(), 0);
    responder.ExpectBox(L"Delete all zones", L"Are you sure?", IDYES);
    scene.Command(W::kDeleteAllCommand);
    EXPECT_EQ(scene.window.GetZones().GetCount(), 0);
    // No zone is left to fall back to, so the selection becomes -1.
    EXPECT_EQ(scene.window.GetSelectedZone(), -1);
    responder.ExpectBox(L"Select Zone", L"No zones defined.", IDOK);
    scene.Command(W::kSelectZoneCommand);
}

TEST(ZonesManagementWindow, SelectListsTheZonesByNameAndPicksOne)
{
    CZonesScene scene(3);
    CGeoFencesList zones = scene.window.GetZones();
    // The name is cleared in the frame's data, not in the window's, so the zones must be loaded
    // again for the window to see it.
    scene.frame.fencesByDevice[7].GetAt(1)->Name.clear();
    scene.window.LoadDeviceZones();
    // Selecting Z3 beforehand lets the script check that the list opens on the current zone.
    scene.Polygon(2);
    CScriptedResponder responder;
    std::vector<std::wstring> texts;
    int iShown = -2;
    responder.ExpectDialogRun(CListSelectionDlg::kDialogID, [&](HWND hDlg) {
        const HWND hList = GetDlgItem(hDlg, CListSelectionDlg::kListID);
        for (int i = 0; i < static_cast<int>(SendMessage(hList, LB_GETCOUNT, 0, 0)); ++i) {
            wchar_t text[64] = {};
            SendMessage(hList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            texts.emplace_back(text);
        }
        // The list is sorted, so a row number is not a zone index; the index travels as the row's
        // item data.
        iShown = static_cast<int>(SendMessage(hList, LB_GETITEMDATA, SendMessage(hList, LB_GETCURSEL, 0, 0), 0));
        SendMessage(hList, LB_SETCURSEL, 1, 0);  // "Zone 2", sorted after "Z3"
        SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    scene.Command(W::kSelectZoneCommand);
    // The nameless zone is listed by its position as "Zone 2". It comes last because digits sort
    // before letters: "Z1", "Z3", "Zone 2".
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"Z1", L"Z3", L"Zone 2"}));
    EXPECT_EQ(iShown, 2);
    // Row 1 holds Z3, whose item data is 2. Taking the row for the index would have given 1.
    EXPECT_EQ(scene.window.GetSelectedZone(), 2);
}

TEST(ZonesManagementWindow, CloseReleasesTheViewerAndAReopeningGetsANewMap)
{
    CZonesScene scene(1);
    // The reference stays valid after the reopening below: the frame's list may move its pointers
    // as it grows, but the viewers themselves stay where they are.
    CRecordingLocationsViewer& first = scene.frame.Viewer();
    EXPECT_EQ(first.GetRefs(), 1);
    const int32_t iFirstMap = scene.frame.iZonesMapID;
    scene.Command(W::kCloseCommand);
    // The viewer is told to close before the frame is asked to release it, and by then the window
    // has given up its one reference.
    EXPECT_EQ(first.calls.back(), "Close");
    EXPECT_EQ(scene.frame.Calls().back(), "ReleaseLocationsViewer");
    EXPECT_EQ(first.GetRefs(), 0);
    EXPECT_EQ(scene.Hwnd(), nullptr);
    // The window object is used again; only its window handle and its viewer are new.
    scene.Open();
    EXPECT_NE(scene.Hwnd(), nullptr);
    EXPECT_EQ(scene.frame.viewers.size(), 2u);
    EXPECT_NE(scene.frame.iZonesMapID, iFirstMap);
    EXPECT_EQ(scene.window.GetZones().GetCount(), 1);
    // Closing by the system message must tidy up as the menu command does.
    SendMessage(scene.Hwnd(), WM_CLOSE, 0, 0);
    EXPECT_EQ(scene.frame.Viewer().calls.back(), "Close");
    EXPECT_EQ(scene.Hwnd(), nullptr);
}

TEST(ZonesManagementWindow, ASelectionPastReplacedZonesGoesAndAValidOneStays)
{
    CScratchFolder scratch;
    const std::string oneZoneFile = scratch.Native() + "/one.gfs";
    {
        // The writer has a block of its own, so its window is gone before the scenes of the table
        // are made.
        CZonesScene writer(1);
        CXMLDocument document;
        writer.window.WriteZonesDocument(document);
        ASSERT_TRUE(document.SaveToFile(Wide(oneZoneFile)));
    }
    struct SCase {
        const char* szName;
        int iSelect;
        int iExpected;
    };
    // Each scene starts with four zones. Index 3 is valid there but lies past the one, two or no
    // zones that replace them, while index 0 still exists in the one-zone file.
    const SCase cases[] = {
        {"load a 1-zone file", 3, -1}, {"copy from a 2-zone device", 3, -1},
        {"the device's fences go", 3, -1}, {"load keeps a valid index", 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CZonesScene scene(4);
        scene.frame.fencesByDevice[9] = Zones(2);
        scene.frame.knownDevices = {{9, L"Van"}};
        scene.Polygon(c.iSelect);
        ASSERT_EQ(scene.window.GetSelectedZone(), c.iSelect);
        CFileResponder responder;
        const std::string name = c.szName;
        // The way the zones are replaced is chosen by how the case's name begins, so renaming a
        // case can change what it tests.
        if (name.rfind("load", 0) == 0) {
            responder.path = Wide(oneZoneFile);
            responder.ExpectBox(L"Load from file", L"Loaded", IDOK);
            scene.Command(W::kLoadFileCommand);
            EXPECT_EQ(scene.window.GetZones().GetCount(), 1);
        } else if (name.rfind("copy", 0) == 0) {
            responder.ExpectDialogRun(CListSelectionDlg::kDialogID, [](HWND hDlg) {
                // Device 9 is the only known device, so it must be the first row.
                SendDlgItemMessage(hDlg, CListSelectionDlg::kListID, LB_SETCURSEL, 0, 0);
                SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            });
            responder.ExpectBox(L"Copy fences from device", L"Fences copied", IDOK);
            scene.Command(W::kCopyFromCommand);
        } else {
            // With the entry gone the frame reports no fences, and loading again has to empty the
            // window.
            scene.frame.fencesByDevice.erase(7);
            scene.window.LoadDeviceZones();
            EXPECT_EQ(scene.window.GetZones().GetCount(), 0);
        }
        EXPECT_EQ(scene.window.GetSelectedZone(), c.iExpected);
        // The strip is painted from what is there.
        UiTestPump(scene.Hwnd());
        SUiImage shot;
        ASSERT_TRUE(GrabPicture(scene.Hwnd(), scratch.Native() + "/stale.png", &shot));
        if (c.iExpected >= 0)
            continue;
        // The point (3, 10) lies at the left end of the strip, halfway down its 20 pixels.
        EXPECT_TRUE(NearColour(PixelOf(shot, 3, 10), SRgb{0, 0, 0}, 2)) << "black: no zone selected";
        scene.Command(W::kInsertModeCommand);
        // A stale index would show here: the click has to be refused, not used to write into a
        // zone that is gone.
        responder.ExpectBox(L"Insert Pole", L"Invalid zone", IDOK);
        scene.Map(1, 1);
    }
}

// Saves, empties and loads again, then offers files that must be refused, and last a file built
// without the window. Each responder lives in its own block, so only one at a time answers.
TEST(ZonesManagementWindow, FilesKeepTheZonesAndOtherRootsAreRefused)
{
    CScratchFolder scratch;
    const std::string saved = scratch.Native() + "/zones.gfs";
    CZonesScene scene(3);
    scene.window.LoadDeviceZones();
    // A copy, not a reference, so it still holds the zones after the window's own are deleted.
    const CGeoFencesList zones = scene.window.GetZones();
    {
        CFileResponder responder;
        responder.path = Wide(saved);
        responder.ExpectBox(L"Save to file", L"Saved", IDOK);
        scene.Command(W::kSaveFileCommand);
    }
    {
        CScriptedResponder responder;
        responder.ExpectBox(L"Delete all zones", L"Are you sure?", IDYES);
        scene.Command(W::kDeleteAllCommand);
        // The window must be empty before loading, or the comparison below would hold even if
        // loading did nothing.
        ASSERT_EQ(scene.window.GetZones().GetCount(), 0);
    }
    {
        CFileResponder responder;
        responder.path = Wide(saved);
        responder.ExpectBox(L"Load from file", L"Loaded", IDOK);
        scene.Command(W::kLoadFileCommand);
        EXPECT_EQ(scene.window.GetZones(), zones);
    }
    const std::string other = scratch.Native() + "/other.gfs";
    const std::wstring uri = GetSystemXMLNamespaceURI();
    // Well-formed and in the right namespace, but with the root Zones instead of Fences, so it can
    // be refused only for the root's name.
    std::ofstream(other) << "<cvn:Zones xmlns:cvn=\"" << std::string(uri.begin(), uri.end()) << "\"/>";
    const std::string broken = scratch.Native() + "/broken.gfs";
    // Breaks off inside the first tag, so the parser itself has to fail.
    std::ofstream(broken) << "<cvn:Fences";
    for (const std::string& path : {other, broken}) {
        CFileResponder responder;
        responder.path = Wide(path);
        responder.ExpectBox(L"Load from file", L"Load Failed", IDOK);
        scene.Command(W::kLoadFileCommand);
        // A failed load must leave the zones in the window untouched, not half replaced.
        EXPECT_EQ(scene.window.GetZones(), zones) << path;
    }
    // A document the records' list wrote itself.
    CGeoFencesList fixture;
    fixture.Add(Zone(L"Depot", {{48.1, 16.2}, {48.2, 16.3}, {48.1, 16.4}}, RGB(1, 2, 3)));
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Fences", GetSystemXMLNamespaceURI());
    ASSERT_TRUE(fixture.SyncXML(root, true));
    const std::string fixturePath = scratch.Native() + "/fixture.xml";
    ASSERT_TRUE(document.SaveToFile(Wide(fixturePath)));
    // Reads the file directly, without the dialog or a message, so the result comes from the
    // return value.
    EXPECT_TRUE(scene.window.ReadZonesFile(Wide(fixturePath)));
    EXPECT_EQ(scene.window.GetZones(), fixture);
}

TEST(Interop_xmllint, ASavedZonesFileIsACvnFencesDocumentWithTheFencesInOrder)
{
    if (!HasTool("xmllint")) {
        // On a build server a tool that is not installed is a failure, so the check cannot drop
        // out unnoticed; elsewhere the test is skipped.
        if (getenv("CI") != nullptr)
            FAIL() << "xmllint is not installed";
        GTEST_SKIP() << "xmllint is not installed";
    }
    CScratchFolder scratch;
    const std::string saved = scratch.Native() + "/zones.gfs";
    CZonesScene scene(3);
    CFileResponder responder;
    responder.path = Wide(saved);
    responder.ExpectBox(L"Save to file", L"Saved", IDOK);
    scene.Command(W::kSaveFileCommand);
    // This checks only that the file is well-formed; the query below looks at its content.
    EXPECT_EQ(RunTool("xmllint --noout '" + saved + "'", "").exitCode, 0);
    const std::wstring uri = GetSystemXMLNamespaceURI();
    // The elements are matched by local-name() because this command line binds no prefix for the
    // namespace. The query joins the root's name, its namespace, the number of fences and the
    // names of the first and third.
    const std::string query = "xmllint --xpath \"concat(name(/*), ' ', namespace-uri(/*), ' ', "
                              "count(/*/*[local-name()='Fence']), ' ', /*/*[1]/@*[local-name()='Name'], ' ', "
                              "/*/*[3]/@*[local-name()='Name'])\" '" + saved + "'";
    EXPECT_EQ(RunTool(query, "").output, "cvn:Fences " + std::string(uri.begin(), uri.end()) + " 3 Z1 Z3\n");
}

TEST(ZonesManagementWindow, ApplySendsTheSavedDocumentAndApplyToSendsInIdentifierOrder)
{
    CScratchFolder scratch;
    const std::string saved = scratch.Native() + "/zones.gfs";
    CZonesScene scene(2);
    {
        // The zones are saved first so that the command's payload can be compared with the file
        // written from the same zones.
        CFileResponder responder;
        responder.path = Wide(saved);
        responder.ExpectBox(L"Save to file", L"Saved", IDOK);
        scene.Command(W::kSaveFileCommand);
    }
    scene.Command(W::kApplyCommand);
    ASSERT_EQ(scene.frame.sent.size(), 1u);
    EXPECT_EQ(scene.frame.sent[0].iType, CaptureDeviceCommandSetGeoFences);
    EXPECT_EQ(scene.frame.sent[0].iDeviceID, 7);
    const std::string file = ReadAll(saved);
    // Three bytes are the mark alone, so a file holding nothing else does not pass.
    ASSERT_GT(file.size(), 3u);
    EXPECT_EQ("\xEF\xBB\xBF" + scene.frame.sent[0].payload, file) << "the file's text after its byte-order mark";

    scene.frame.sent.clear();
    CScriptedResponder responder;
    responder.ExpectBox(L"Apply fences to devices", L"No devices found.", IDOK);
    scene.Command(W::kApplyToCommand);
    // The device without a name has to be listed by its identifier, as "Device 5".
    scene.frame.knownDevices = {{3, L"Van"}, {5, L""}, {9, L"Bus"}};
    std::vector<std::wstring> texts;
    responder.ExpectDialogRun(CListMultipleSelection::kDialogID, [&](HWND hDlg) {
        const HWND hList = GetDlgItem(hDlg, CListMultipleSelection::kListID);
        for (int i = 0; i < static_cast<int>(SendMessage(hList, LB_GETCOUNT, 0, 0)); ++i) {
            wchar_t text[64] = {};
            SendMessage(hList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            texts.emplace_back(text);
            const int32_t iID = static_cast<int32_t>(SendMessage(hList, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
            // Rows are picked by item data because the list is sorted by text. Device 9, "Bus",
            // comes before device 3, "Van", in the list, yet the commands below must go out as 3
            // and then 9.
            if (iID == 9 || iID == 3)
                SendMessage(hList, LB_SETSEL, 1, i);
        }
        SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    scene.Command(W::kApplyToCommand);
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"Bus", L"Device 5", L"Van"}));
    ASSERT_EQ(scene.frame.sent.size(), 2u);
    EXPECT_EQ(scene.frame.sent[0].iDeviceID, 3);
    EXPECT_EQ(scene.frame.sent[1].iDeviceID, 9);
    EXPECT_EQ(scene.frame.sent[1].payload, scene.frame.sent[0].payload);
    // OK with nothing marked gives a message, while Cancel afterwards gives none; neither sends a
    // command, so the count stays at two.
    responder.ExpectDialog(CListMultipleSelection::kDialogID, IDOK);
    responder.ExpectBox(L"Apply fences to devices", L"No devices selected.", IDOK);
    scene.Command(W::kApplyToCommand);
    responder.ExpectDialog(CListMultipleSelection::kDialogID, IDCANCEL);
    scene.Command(W::kApplyToCommand);
    EXPECT_EQ(scene.frame.sent.size(), 2u);
}

TEST(ZonesManagementWindow, CopyFromListsDevicesWithFencesAndStartsOnTheLastSource)
{
    CZonesScene scene(1);
    scene.frame.knownDevices = {{3, L"Van"}, {5, L""}, {9, L""}};
    CScriptedResponder responder;
    // The window's own device 7 has a fence but is not among the known devices, and the three
    // known ones have none, so there is nothing to offer.
    responder.ExpectBox(L"Copy fences from device", L"No devices with geofences found.", IDOK);
    scene.Command(W::kCopyFromCommand);
    // Device 5 is left without fences on purpose: it must not appear in the list.
    scene.frame.fencesByDevice[3] = Zones(2);
    scene.frame.fencesByDevice[9] = Zones(3);
    // The first round finds no row selected, since nothing has been copied yet; the second must
    // open on device 9, the source of the first.
    for (int iRound = 0; iRound < 2; ++iRound) {
        std::vector<std::wstring> texts;
        int32_t iShown = -2;
        responder.ExpectDialogRun(CListSelectionDlg::kDialogID, [&](HWND hDlg) {
            const HWND hList = GetDlgItem(hDlg, CListSelectionDlg::kListID);
            for (int i = 0; i < static_cast<int>(SendMessage(hList, LB_GETCOUNT, 0, 0)); ++i) {
                wchar_t text[64] = {};
                SendMessage(hList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
                texts.emplace_back(text);
            }
            const LRESULT lSelection = SendMessage(hList, LB_GETCURSEL, 0, 0);
            // LB_GETCURSEL is negative without a selection, and item data must not be asked for
            // with that as a row.
            iShown = lSelection < 0 ? -1
                                    : static_cast<int32_t>(
                                          SendMessage(hList, LB_GETITEMDATA, static_cast<WPARAM>(lSelection), 0));
            SendMessage(hList, LB_SETCURSEL, 0, 0);  // "Device 9"
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        responder.ExpectBox(L"Copy fences from device", L"Fences copied", IDOK);
        scene.Command(W::kCopyFromCommand);
        EXPECT_EQ(texts, (std::vector<std::wstring>{L"Device 9", L"Van"}));
        EXPECT_EQ(iShown, iRound == 0 ? -1 : 9);
        EXPECT_EQ(scene.window.GetZones(), scene.frame.fencesByDevice[9]);
    }
}

TEST(ZonesManagementWindow, TheStripShowsTheZoneInItsColourAndItsNameInTheComplement)
{
    CScratchFolder scratch;
    CZonesScene scene(1);
    const COLORREF colour = RGB(200, 40, 90);
    // Changed in the frame's data, so it reaches the window only through the reload below.
    scene.frame.fencesByDevice[7].GetAt(0)->Color = static_cast<int32_t>(colour);
    scene.frame.fencesByDevice[7].GetAt(0)->Name = L"HARBOUR GATE";
    scene.window.LoadDeviceZones();
    scene.Polygon(0);
    UiTestPump(scene.Hwnd());
    SUiImage shot;
    ASSERT_TRUE(GrabPicture(scene.Hwnd(), scratch.Native() + "/strip.png", &shot));
    // Setting this variable to a path keeps a copy of the picture, which would otherwise go with
    // the scratch folder.
    if (const char* szKeep = getenv("CORVANE_KEEP_ZONES_SHOT"))
        RunTool("cp '" + scratch.Native() + "/strip.png' '" + szKeep + "'", "");
    const RECT strip = scene.window.GetTitleStrip();
    EXPECT_EQ(strip.bottom, 20);
    const SRgb fill{GetRValue(colour), GetGValue(colour), GetBValue(colour)};
    // Flipping the 24 colour bits turns each channel c into 255 - c: 200, 40, 90 becomes 55, 215,
    // 165.
    const COLORREF inverse = colour ^ 0xFFFFFF;
    const SRgb ink{GetRValue(inverse), GetGValue(inverse), GetBValue(inverse)};
    EXPECT_TRUE(NearColour(PixelOf(shot, 3, 10), fill, 2));
    int iInk = 0;
    // The strip's outermost pixels are left out of the count.
    for (int y = 1; y < 19; ++y)
        for (int x = 1; x < strip.right - 1; ++x)
            iInk += NearColour(PixelOf(shot, x, y), ink, 30) ? 1 : 0;
    EXPECT_GT(iInk, 20) << "the name's pixels";
}

TEST(Interop_tesseract, TheStripsZoneNameReadsBack)
{
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    CScratchFolder scratch;
    CZonesScene scene(1);
    // A dark fill of 20 gives letters of 235, a strong contrast for the reader.
    scene.frame.fencesByDevice[7].GetAt(0)->Color = static_cast<int32_t>(RGB(20, 20, 20));
    scene.frame.fencesByDevice[7].GetAt(0)->Name = L"HARBOUR GATE";
    scene.window.LoadDeviceZones();
    scene.Polygon(0);
    UiTestPump(scene.Hwnd());
    const std::string shot = scratch.Native() + "/strip.png";
    SUiImage image;
    ASSERT_TRUE(GrabPicture(scene.Hwnd(), shot, &image));
    const std::string large = scratch.Native() + "/strip-large.png";
    const int iWidth = scene.window.GetTitleStrip().right;
    // Cuts out the strip, inverts it to dark letters on a light ground and enlarges it from 20 to
    // 80 pixels in height, which suits text recognition better.
    ASSERT_EQ(RunTool("convert '" + shot + "' -crop " + std::to_string(iWidth) + "x20+0+0 -negate -resize 400% '" +
                          large + "'",
                      "")
                  .exitCode,
              0);
    // Mode 7 treats the picture as a single line of text, and the tool's own messages are
    // discarded.
    const std::string text = RunTool("tesseract '" + large + "' - --psm 7 2>/dev/null", "").output;
    EXPECT_NE(text.find("HARBOUR GATE"), std::string::npos) << text;
}

TEST(ZonesManagementWindow, WithoutAMapTheZonesAreStillEditedAndSent)
{
    // The frame hands out no viewer here, so the scene's call log must not be used in this test.
    CZonesScene scene(1, true);
    EXPECT_EQ(scene.window.GetViewer(), nullptr);
    CScriptedResponder responder;
    responder.ExpectDialog(CZonePropertiesDlg::kDialogID, IDOK);
    scene.Command(W::kNewZoneCommand);
    // The new zone is selected and insert mode is on, so this click adds its first pole. It gets
    // through the frame because both identifiers are -1.
    scene.Map(3, 4);
    // These commands would normally redraw the map; here they must run without a viewer to call.
    scene.Command(W::kViewSingleCommand);
    scene.Polygon(0);
    scene.Command(W::kOutlineCommand);
    EXPECT_EQ(scene.window.GetZones().GetAt(1)->Boundary, (std::vector<SGeoFenceVertex>{{3, 4}}));
    scene.Command(W::kApplyCommand);
    EXPECT_EQ(scene.frame.sent.size(), 1u);
    scene.Command(W::kCloseCommand);
    // No viewer was handed out, so closing must not give one back.
    EXPECT_EQ(scene.frame.Count("ReleaseLocationsViewer"), 0);
}
