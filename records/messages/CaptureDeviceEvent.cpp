/*
 * Turns a device event into XML attributes and back, either on an element inside a parent or as a
 * single line of text. A table of bit masks, indexed by event type, decides which attributes a
 * type carries, and SyncXML applies it in both directions, so writing and reading cannot drift
 * apart. WriteXML, ReadXML, ToText and FromText all end up in SyncXML; the two text forms wrap it
 * in a temporary document. The type has to be known before the other fields are handled, since it
 * selects the mask. The lookups by name and the alarm test use the same constant tables.
 */
#include "records/messages/CaptureDeviceEvent.h"

#include "core/TraceScope.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLEscape.h"
#include "core/xml/XMLNode.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordSync.h"

namespace {

// Sizes both tables below and bounds FindEventContent. A new event type needs this count raised, a
// row at the end of each table and an enumerator in the header; a forgotten row would still
// compile and be filled with zeros, giving a null name or a type without attributes.
constexpr int32_t kEventTypeCount = 85;

// These texts are what SyncXML passes for cvn:Type as well as what the lookups return, so
// rewording one also affects events already kept as text under the old wording.
const SEnumNameRow kEventTypeNames[kEventTypeCount] = {
    {1, L"Active Location Existence"},
    {2, L"Audio Bitrate Change"},
    {3, L"Audio Channel Enabled"},
    {4, L"Audio Channel Name Change"},
    {5, L"Audio Channel Open"},
    {6, L"Audio Channel Restart"},
    {7, L"Audio Sample Rate Change"},
    {8, L"Audio Encoded Sample Rate Change"},
    {9, L"Audio Number of Channels Change"},
    {10, L"Audio to Video Channel Attachment"},
    {11, L"Audio Default Channel Change"},
    {12, L"Audio Out Bitrate Change"},
    {13, L"Audio Out Channel Enabled"},
    {14, L"Audio Out Channel Name Change"},
    {15, L"Audio Out Channel Open"},
    {16, L"Audio Out Channel Restart"},
    {17, L"Audio Out Sample Rate Change"},
    {18, L"Audio Out Number of Channels Change"},
    {19, L"Audio Out Default Channel Change"},
    {20, L"Minimal Partial Battery Power Change"},
    {21, L"Minimal Partial Battery Power Disabled"},
    {22, L"Battery power too low"},
    {23, L"Connection Technology Change"},
    {24, L"Connection Provider Name"},
    {25, L"Device Connected"},
    {26, L"Device Disconnected"},
    {27, L"Device Oversleep"},
    {28, L"Limited Device Availability"},
    {29, L"Device Rename"},
    {30, L"Device Time Set"},
    {31, L"Device Storage Functional State"},
    {32, L"Distance Trigger Disabled"},
    {33, L"Distance Trigger Active"},
    {34, L"Global time support"},
    {35, L"Input Port Rename"},
    {36, L"Input Port Value Set"},
    {37, L"Input Port Wakeup"},
    {38, L"Machine Restart"},
    {39, L"Media Output Stream Removed"},
    {40, L"Media Output Streams Removed"},
    {41, L"Max Packet Data Size Change"},
    {42, L"Minimal Temperature Change"},
    {43, L"Minimal Temperature Removed"},
    {44, L"Maximal Temperature Change"},
    {45, L"Maximal Temperature Removed"},
    {46, L"Temperature Too Low"},
    {47, L"Temperature Too High"},
    {48, L"Phone Text Message Change"},
    {49, L"Phone Text Sending Enable"},
    {50, L"Phone Text Sending Possible"},
    {51, L"Public Text Message"},
    {52, L"Serial port enable"},
    {53, L"Serial port open"},
    {54, L"Serial port name change"},
    {55, L"Serial port baud rate change"},
    {56, L"Text phone minimal time"},
    {57, L"Text phone on contact alarm"},
    {58, L"Text phone on motion detection"},
    {59, L"Text phone on location event"},
    {60, L"Text phone on low battery"},
    {61, L"Text phone on bad temperature"},
    {62, L"Text phone on storage event"},
    {63, L"Recordable Storage Existence"},
    {64, L"Restart Period Change"},
    {65, L"Target Phone Text Entry Removed"},
    {66, L"Video Channel Enabled"},
    {67, L"Video Channel Name Change"},
    {68, L"Video Channel Open"},
    {69, L"Video Channel Restart"},
    {70, L"Video Bitrate Change"},
    {71, L"Video Framerate Change"},
    {72, L"Video Image Size Change"},
    {73, L"Video Signal State"},
    {74, L"Video Frame Rotation Change"},
    {75, L"Visual Motion Detected"},
    {76, L"Visual Motion Detection Enabled"},
    {77, L"Video Default Channel Change"},
    {78, L"VMD Spacial Threshold Change"},
    {79, L"VMD Light Threshold Change"},
    {80, L"Output Port Rename"},
    {81, L"Output Port Value Set"},
    {82, L"ECG Heart Rate"},
    {83, L"Zone Entry"},
    {84, L"Zone Exit"},
    {85, L"User Event"},
};

// The attributes each type carries after cvn:DeviceID.
enum : uint8_t {
    // Separate bits, so a row can combine them: EF_Index|EF_Name is 1 + 8 = 9, and SyncXML tests
    // each bit on its own.
    EF_Index = 1,
    EF_Value = 2,        // 64-bit
    // Shares cvn:Value with EF_Value but fills m_dRealValue instead of m_llValue. A row must set
    // at most one of the two, or both fields would compete for one attribute; types 20 and 22 use
    // this one.
    EF_ValueDouble = 4,  // the same attribute in double form
    EF_Name = 8,
};

// What one event type carries and whether it counts as an alarm. The mask steers SyncXML, the flag
// answers IsAlarmEventType, and neither affects the other.
struct SEventTypeContent {
    uint8_t fields;
    bool bAlarm;
};

// Row i is type i + 1, as in the name table.
const SEventTypeContent kEventTypeContent[kEventTypeCount] = {
    {EF_Value, false},  // 1
    {EF_Index|EF_Value, false},  // 2
    {EF_Index|EF_Value, false},  // 3
    {EF_Index|EF_Name, false},  // 4
    {EF_Index|EF_Value, false},  // 5
    {EF_Index, false},  // 6
    {EF_Index|EF_Value, false},  // 7
    {EF_Index|EF_Value, false},  // 8
    {EF_Index|EF_Value, false},  // 9
    {EF_Index|EF_Value, false},  // 10
    {EF_Index, false},  // 11
    {EF_Index|EF_Value, false},  // 12
    {EF_Index|EF_Value, false},  // 13
    {EF_Index|EF_Name, false},  // 14
    {EF_Index|EF_Value, false},  // 15
    {0, false},  // 16
    {EF_Index|EF_Value, false},  // 17
    {EF_Index|EF_Value, false},  // 18
    {EF_Index, false},  // 19
    {EF_ValueDouble, false},  // 20
    {0, false},  // 21
    {EF_ValueDouble, true},  // 22
    {EF_Name, false},  // 23
    {EF_Name, false},  // 24
    {0, true},  // 25
    {0, true},  // 26
    {0, true},  // 27
    {EF_Value, false},  // 28
    {EF_Name, false},  // 29
    {EF_Name, false},  // 30
    {EF_Name, true},  // 31
    {0, false},  // 32
    {EF_Value, true},  // 33
    {EF_Value, false},  // 34
    {EF_Index|EF_Name, false},  // 35
    {EF_Index|EF_Value, true},  // 36
    {0, true},  // 37
    {0, false},  // 38
    {EF_Index, false},  // 39
    {0, false},  // 40
    {EF_Value, false},  // 41
    {EF_Name|EF_Value, false},  // 42
    {EF_Name, false},  // 43
    {EF_Name|EF_Value, false},  // 44
    {EF_Name, false},  // 45
    {EF_Name|EF_Value, true},  // 46
    {EF_Name|EF_Value, true},  // 47
    {EF_Name, false},  // 48
    {EF_Value, false},  // 49
    {EF_Value, false},  // 50
    {EF_Name, false},  // 51
    {EF_Index|EF_Value, false},  // 52
    {EF_Index|EF_Value, false},  // 53
    {EF_Index|EF_Name, false},  // 54
    {EF_Index|EF_Value, false},  // 55
    {EF_Value, false},  // 56
    {EF_Value, false},  // 57
    {EF_Value, false},  // 58
    {EF_Value, false},  // 59
    {EF_Value, false},  // 60
    {EF_Value, false},  // 61
    {EF_Value, false},  // 62
    {EF_Value, false},  // 63
    {EF_Value, false},  // 64
    {EF_Index, false},  // 65
    {EF_Index|EF_Value, false},  // 66
    {EF_Index|EF_Name, false},  // 67
    {EF_Index|EF_Value, false},  // 68
    {EF_Index, false},  // 69
    {EF_Index|EF_Value, false},  // 70
    {EF_Index|EF_Value, false},  // 71
    {EF_Index|EF_Value, false},  // 72
    {EF_Index|EF_Name, false},  // 73
    {EF_Index|EF_Value, false},  // 74
    {EF_Index|EF_Value, true},  // 75
    {EF_Index|EF_Value, false},  // 76
    {EF_Index, false},  // 77
    {EF_Index|EF_Value, false},  // 78
    {EF_Index|EF_Value, false},  // 79
    {EF_Index|EF_Name, false},  // 80
    {EF_Index|EF_Value, false},  // 81
    {EF_Value, false},  // 82
    {EF_Index, true},  // 83
    {EF_Index, true},  // 84
    {EF_Name, false},  // 85
};

// Finds the row by position, not by searching, so the order of kEventTypeContent matters: type 22
// reads index 21, which holds EF_ValueDouble and the alarm flag. Inserting a row in the middle
// would shift the meaning of every later type.
const SEventTypeContent* FindEventContent(int32_t iType)
{
    // Undefined (0), negative numbers and anything from 86 up have no row and give null, which
    // both callers check for. Type values can come from outside, so this test has to precede the
    // indexing.
    if (iType < 1 || iType > kEventTypeCount)
        return nullptr;
    return &kEventTypeContent[iType - 1];
}

// Keeps the text form on one line: the general writer leaves these
// characters as they are.
void AppendAttributeValue(const std::wstring& value, std::wstring& out)
{
    // Works on a copy because the escaping changes its argument in place and the caller's value is
    // const.
    std::wstring escaped = value;
    // Escaping comes before the loop; the other way round, the ampersand of an inserted &#10;
    // would itself be escaped and the line break would come back as literal characters.
    XMLEscapeInPlace(escaped);
    // XML parsers turn a raw tab or line break inside an attribute into a blank, while a character
    // reference survives. A name made of Gate, a tab and 1 is therefore stored as Gate&#9;1.
    for (wchar_t ch : escaped) {
        switch (ch) {
        case L'\r': out += L"&#13;"; break;
        case L'\n': out += L"&#10;"; break;
        case L'\t': out += L"&#9;"; break;
        default: out += ch; break;
        }
    }
}

// Shared by WriteXML and both text forms, so SyncXML meets the same element name and namespace in
// each.
constexpr const wchar_t* kEventElementName = L"cvn:CaptureDeviceEvent";

} // namespace

const wchar_t* GetCaptureDeviceEventTypeName(int32_t iType)
{
    return FindEnumName(kEventTypeNames, kEventTypeCount, iType);
}

bool FindCaptureDeviceEventType(const wchar_t* wszName, int32_t& iType)
{
    return FindEnumValue(kEventTypeNames, kEventTypeCount, wszName, iType);
}

// A type without a row is no alarm.
bool IsAlarmEventType(int32_t iType)
{
    const SEventTypeContent* pContent = FindEventContent(iType);
    return pContent != nullptr && pContent->bAlarm;
}

// An oversleep event concerns a device that is not there, so it is the one exception. Undefined
// and unknown numbers answer true, as will any type added later unless it is listed here.
bool EventRequiresOnlineDevice(int32_t iType)
{
    return iType != CaptureDeviceEventDeviceOversleep;
}

bool SCaptureDeviceEvent::WriteXML(CXMLElement& parent)
{
    CTraceScope scope("CDE::WXML");
    // Tested before the child is appended, so a refused event leaves no empty element in the
    // parent. A nonzero type without a row does pass and is written without index, name or value.
    if (m_eType == CaptureDeviceEventUndefined)
        return false;
    CXMLElement element = parent.AppendChild(kEventElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

bool SCaptureDeviceEvent::ReadXML(CXMLElement& element)
{
    CTraceScope scope("CDE::RXML");
    return SyncXML(element, false);
}

// Leaves the caller's pointer untouched, so the returned 0 is the only sign that there is nothing
// to read.
int32_t SCaptureDeviceEvent::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t SCaptureDeviceEvent::GetKind()
{
    return XMLRecordCaptureDeviceEvent;
}

// One routine for both directions: bWrite selects whether the fields go to the attributes or are
// filled from them. Fields outside the type's mask are not touched, so a record reused for reading
// keeps their earlier contents.
bool SCaptureDeviceEvent::SyncXML(CXMLElement& element, bool bWrite)
{
    CTraceScope scope("CDE::Sync");
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Must stay first. When reading, this call sets m_eType, and the mask lookup below depends on
    // the new value rather than the one the record held before.
    bool bResult =
        SerializeEnumAttribute(element, L"cvn:Type", wszURI, bWrite, m_eType, kEventTypeNames, kEventTypeCount);
    bResult = SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, m_iDeviceID);
    // Type 36 has EF_Index|EF_Value, so it handles cvn:Index and cvn:Value and skips cvn:Name.
    // Without a row, the type, device id and comment are all that is exchanged.
    if (const SEventTypeContent* pContent = FindEventContent(m_eType)) {
        if (pContent->fields & EF_Index)
            bResult = SerializeIntAttribute(element, L"cvn:Index", wszURI, bWrite, m_iIndex);
        if (pContent->fields & EF_Name)
            bResult = SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, m_name);
        if (pContent->fields & EF_Value)
            bResult = SerializeInt64Attribute(element, L"cvn:Value", wszURI, bWrite, m_llValue);
        if (pContent->fields & EF_ValueDouble)
            bResult = SerializeDoubleAttribute(element, L"cvn:Value", wszURI, bWrite, m_dRealValue);
    }
    // Writing leaves an empty comment out. Reading has to ask regardless, because the comment held
    // so far says nothing about the incoming element.
    if (!bWrite || !m_comment.empty())
        bResult = SerializeStringAttribute(element, L"cvn:Comment", wszURI, bWrite, m_comment);
    return bResult;
}

// Lets SyncXML fill a temporary root and then copies its attributes out, so the text follows the
// same masks as the XML. Unlike WriteXML it does not refuse an Undefined type.
bool SCaptureDeviceEvent::ToText(std::wstring& text)
{
    CTraceScope scope("CDE::TT");
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(kEventElementName, GetSystemXMLNamespaceURI());
    if (!root.IsValid())
        return false;
    SyncXML(root, true);
    // Cleared after the root check, so a failure there leaves the caller's text as it was.
    text.clear();
    for (const SXMLAttribute& attribute : root.GetNode()->attributes) {
        const std::wstring& name = attribute.name;
        // Namespace declarations are dropped because FromText creates its root with the same
        // namespace. The colon in the second test keeps an ordinary attribute whose name merely
        // begins with xmlns.
        if (name == L"xmlns" || name.starts_with(L"xmlns:"))
            continue;
        // An index of 2 adds a blank and then cvn:Index="2".
        text += L' ';
        text += attribute.name;
        text += L"=\"";
        AppendAttributeValue(attribute.value, text);
        text += L'"';
    }
    return true;
}

// The reverse of ToText: the list is parsed onto a root that already has the cvn namespace, then
// read through SyncXML.
bool SCaptureDeviceEvent::FromText(const std::wstring& text)
{
    CTraceScope scope("CDE::FT");
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(kEventElementName, GetSystemXMLNamespaceURI());
    // The stored form ends with its last value; a closing "/>" lets a list
    // that ends cleanly there count as parsed, while one cut inside a name
    // or a value still fails. An embedded NUL ends the text.
    std::wstring list(text.c_str());
    list += L" />";
    const bool bParsed = root.ParseAttributesText(list.c_str());
    SyncXML(root, false);
    // Reports the syntax alone; what SyncXML made of the attributes does not enter the result.
    return bParsed;
}

const wchar_t* SCaptureDeviceEvent::GetTypeName() const
{
    return GetCaptureDeviceEventTypeName(m_eType);
}

// Types 20 and 22 keep their number in m_dRealValue, so two low battery events from one device
// that differ only in the level compare equal.
bool SCaptureDeviceEvent::operator==(const SCaptureDeviceEvent& other) const
{
    return m_eType == other.m_eType && m_iDeviceID == other.m_iDeviceID && m_iIndex == other.m_iIndex &&
           m_llValue == other.m_llValue && m_name == other.m_name;
}
