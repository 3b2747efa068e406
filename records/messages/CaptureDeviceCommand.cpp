/*
 * Describes capture device commands by table and uses it for XML, access levels and permissions. A
 * command's type number picks a row in kCommandTypeContent; the row holds the access level, the
 * permission or a rule for it, and the ordered XML fields. WriteXML and ReadXML both end in
 * SyncXML, which handles the type and other attributes first and then lets CCommandSync walk the
 * row's fields in one direction, so both directions share one layout. The type must be known
 * before any field is visited. Other methods look up names, keep the monitor chain and build
 * notification texts.
 */
#include "records/messages/CaptureDeviceCommand.h"

#include <climits>
#include <cstddef>
#include <string>

#include "core/TraceScope.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/AttachedData.h"
#include "records/xml/SharedEnumerations.h"

namespace {

// Takes the row count from the array's type, so a table and its count cannot drift apart. A plain
// pointer does not match the parameter and fails to compile.
template <size_t N>
constexpr int32_t Rows(const SEnumNameRow (&)[N])
{
    return static_cast<int32_t>(N);
}

// The content of a type: child elements (attributes where said) in order.
enum ECommandField : uint8_t {
    // Must stay zero. Aggregate initialization fills the unused entries of a row with zero, so
    // {CF_M} becomes CF_M followed by eleven CF_End, and {} is an empty list.
    CF_End = 0,
    CF_M,  // MediaType, then Index
    // Has to follow CF_M in a row, because the group is chosen by the media type that CF_M has
    // just read.
    CF_ChannelAttributes,  // the media-dependent group of "Set Channel Attributes"
    // Visits the same element as CF_Enable, but can stop the walk. Types 69 and 70 use it to leave
    // out the distance or the rectangle when they are switched off.
    CF_EnableGate,  // Enable; the fields after it only while it is true
    CF_Rectangle,  // XStart, XEnd, YStart, YEnd as attributes
    // Some entries share an element name (CF_Value, CF_ValueText and CF_ValueDouble all use
    // cvn:Value) and some share a member (CF_Value, CF_RestartPeriod and CF_Minutes all use
    // m_iValue). No row lists two entries of such a group; a second one would repeat the element
    // or overwrite the member.
    CF_MediaType, CF_MediaStreamDestination, CF_Index, CF_Bitrate, CF_BaudRate, CF_FrameRate, CF_Width,
    CF_Height, CF_Value, CF_ValueText, CF_ValueDouble, CF_RestartPeriod, CF_Minutes, CF_VideoChannel,
    CF_AudioChannel, CF_TimeInMilliseconds, CF_LocationIndex, CF_SampleRate, CF_NumberOfChannels,
    CF_CommandIndex, CF_ReceiveToken, CF_Distance, CF_Control, CF_TimeInt, CF_TimeText, CF_NumberOfSeconds,
    CF_SourceDeviceID, CF_PacketNumber, CF_NumPackets, CF_Deinterlace, CF_Enable, CF_SendImage,
    CF_SendLocations, CF_Publish, CF_DST, CF_ResetBuffer, CF_SendData, CF_Name, CF_NewName, CF_Text,
    CF_PhoneNumber, CF_Directory, CF_Address, CF_UserName, CF_Password, CF_Hash, CF_SpeedDouble,
    CF_SpeedInt, CF_Angle, CF_Position, CF_Size, CF_Timestamp, CF_Indices, CF_Codec, CF_MachineRole,
    CF_ZoomDirection, CF_FocusDirection, CF_IrisDirection, CF_PlaybackType, CF_TransportProtocol,
    CF_StorageSource, CF_OperationLimit, CF_DataSize,
};

// Permissions that depend on the media type or the channels.
enum : int8_t {
    // The rules are negative so that they can share one byte with the EDevicePermission values.
    // GetRequiredPermission resolves them. This one goes by media type: watching, hearing or
    // broadcasting, and otherwise the permission for miscellaneous parameters.
    CommandPermissionRuleA = -1,
    // By media type again, but for changing settings: video and video out need the video parameter
    // permission, audio and audio out the audio one.
    CommandPermissionRuleB = -2,
    // By channel numbers instead of media type. Type 13, which carries a video and an audio
    // channel but no media type, uses it.
    CommandPermissionRuleC = -3,
    // By media type, for types 19 and 20: the reset permission for video or audio.
    CommandPermissionRuleD = -4,
};

// The longest row, type 101, has eleven entries, so one CF_End is left even there. A row of twelve
// would still work because Run also stops at this bound; a thirteenth entry does not compile.
constexpr size_t kMaxCommandFields = 12;

// One row of the command table. SyncXML uses the fields, GetCommandRequiredAccessLevel the level
// and GetRequiredPermission the permission, so a new command type gets all three from one line.
struct SCommandTypeContent {
    // Stored in a byte and cast back to AccessLevel on lookup. Brace initialization rejects a
    // constant that does not fit.
    int8_t level;       // AccessLevel
    // Values from zero up are taken as they are, negative ones are looked up as rules, so a
    // negative EDevicePermission could not be stored here.
    int8_t permission;  // EDevicePermission, or one of the rules above
    // The order is the order in which the elements are visited, and so the order in which they are
    // appended when writing. Moving an entry changes the XML, and can break CF_ChannelAttributes
    // and CF_EnableGate, which depend on what comes before or after them.
    ECommandField fields[kMaxCommandFields];
};

// Row i is type i, as in the name table.
const SCommandTypeContent kCommandTypeContent[g_nCommandTypeNames] = {
    {AccessLevelAdministrative, DevicePermissionUndefined, {}},  // 0
    {AccessLevelPassive, CommandPermissionRuleA, {CF_M}},  // 1
    {AccessLevelPassive, CommandPermissionRuleA, {CF_M}},  // 2
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_MediaStreamDestination, CF_Bitrate}},  // 3
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_MediaStreamDestination, CF_FrameRate}},  // 4
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_MediaStreamDestination, CF_Width, CF_Height}},  // 5
    {AccessLevelAdministrative, DevicePermissionNaming, {CF_M, CF_Name}},  // 6
    {AccessLevelAdministrative, DevicePermissionNaming, {CF_Name}},  // 7
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_MediaStreamDestination, CF_Deinterlace}},  // 8
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_SampleRate}},  // 9
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_NumberOfChannels}},  // 10
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_ChannelAttributes, CF_Bitrate, CF_Name, CF_Enable,
        CF_Codec}},  // 11
    {AccessLevelActive, DevicePermissionSetPortValues, {CF_Index, CF_Value}},  // 12
    {AccessLevelActive, CommandPermissionRuleC, {CF_MachineRole, CF_VideoChannel, CF_AudioChannel}},  // 13
    {AccessLevelActive, DevicePermissionModifyRecordings, {CF_MachineRole, CF_Index}},  // 14
    {AccessLevelAdministrative, DevicePermissionNaming, {CF_Index, CF_Name}},  // 15
    {AccessLevelAdministrative, DevicePermissionNaming, {CF_Index, CF_Name}},  // 16
    {AccessLevelAdministrative, DevicePermissionResetDevice, {}},  // 17
    {AccessLevelAdministrative, DevicePermissionEnabling, {CF_M, CF_Enable}},  // 18
    {AccessLevelPassive, CommandPermissionRuleD, {CF_M}},  // 19
    {AccessLevelPassive, CommandPermissionRuleD, {CF_M, CF_MediaStreamDestination}},  // 20
    {AccessLevelActive, DevicePermissionMoveCamera, {CF_Index, CF_Angle, CF_SpeedInt, CF_TimeInMilliseconds}},  // 21
    {AccessLevelActive, DevicePermissionSaveCameraLocation, {CF_Index, CF_LocationIndex}},  // 22
    {AccessLevelActive, DevicePermissionMoveCamera, {CF_Index, CF_LocationIndex}},  // 23
    {AccessLevelActive, DevicePermissionZoomCamera, {CF_Index, CF_ZoomDirection, CF_TimeInMilliseconds}},  // 24
    {AccessLevelActive, DevicePermissionNaming, {CF_Index, CF_LocationIndex, CF_Name}},  // 25
    {AccessLevelActive, DevicePermissionResetCameraLocations, {CF_Index}},  // 26
    {AccessLevelActive, DevicePermissionZoomCamera, {CF_Index, CF_FocusDirection, CF_TimeInMilliseconds}},  // 27
    {AccessLevelActive, DevicePermissionZoomCamera, {CF_Index, CF_IrisDirection, CF_TimeInMilliseconds}},  // 28
    {AccessLevelActive, DevicePermissionResetCameraLocations, {CF_Index}},  // 29
    {AccessLevelActive, DevicePermissionMoveCamera, {CF_Index, CF_Value}},  // 30
    {AccessLevelActive, DevicePermissionNaming, {CF_Index, CF_Value, CF_Name}},  // 31
    {AccessLevelActive, DevicePermissionResetCameraLocations, {CF_Index, CF_Value}},  // 32
    {AccessLevelActive, DevicePermissionResetCameraLocations, {CF_Index}},  // 33
    {AccessLevelActive, DevicePermissionMoveCamera, {CF_Index, CF_LocationIndex, CF_TimeInt}},  // 34
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_StorageSource, CF_Directory,
        CF_ReceiveToken}},  // 35
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_StorageSource, CF_PlaybackType,
        CF_Directory, CF_Name, CF_Position, CF_SendLocations}},  // 36
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index}},  // 37
    {AccessLevelPassive, DevicePermissionPlayback, {CF_ResetBuffer, CF_MachineRole, CF_PlaybackType, CF_Index,
        CF_CommandIndex}},  // 38
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_CommandIndex}},  // 39
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_Position,
        CF_CommandIndex, CF_ResetBuffer}},  // 40
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_CommandIndex}},  // 41
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index}},  // 42
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_Index, CF_FrameRate}},  // 43
    {AccessLevelActive, DevicePermissionModifyRecordings, {CF_MachineRole, CF_StorageSource, CF_Directory,
        CF_Name, CF_NewName, CF_ReceiveToken}},  // 44
    {AccessLevelActive, DevicePermissionModifyRecordings, {CF_MachineRole, CF_StorageSource, CF_Directory,
        CF_Name, CF_ReceiveToken}},  // 45
    {AccessLevelPassive, CommandPermissionRuleA, {CF_MediaType, CF_Indices}},  // 46
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Value}},  // 47
    {AccessLevelAdministrative, DevicePermissionUndefined, {}},  // 48
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Text}},  // 49
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Index, CF_Name, CF_PhoneNumber,
        CF_SendImage}},  // 50
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Index}},  // 51
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 52
    {AccessLevelAware, DevicePermissionUndefined, {}},  // 53
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_TimeText}},  // 54
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_Index, CF_AudioChannel}},  // 55
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_M}},  // 56
    {AccessLevelActive, DevicePermissionModifyRecordings, {CF_MachineRole, CF_StorageSource, CF_Directory}},  // 57
    {AccessLevelAdministrative, CommandPermissionRuleA, {CF_M}},  // 58
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_StorageSource, CF_Directory, CF_Name,
        CF_Position, CF_Size, CF_ReceiveToken}},  // 59
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Index}},  // 60
    {AccessLevelActive, DevicePermissionSetSMSParameters, {CF_Text, CF_PhoneNumber}},  // 61
    {AccessLevelActive, DevicePermissionAddEvents, {CF_Name}},  // 62
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 63
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 64
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 65
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 66
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 67
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_Enable}},  // 68
    {AccessLevelActive, DevicePermissionAddEvents, {CF_EnableGate, CF_Distance}},  // 69
    {AccessLevelActive, DevicePermissionSetVideoParameters, {CF_Index, CF_EnableGate, CF_Rectangle}},  // 70
    {AccessLevelActive, CommandPermissionRuleB, {CF_M, CF_Control, CF_ValueText}},  // 71
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_SpeedDouble}},  // 72
    {AccessLevelActive, DevicePermissionSetSMSParameters, {CF_Index}},  // 73
    {AccessLevelAdministrative, DevicePermissionSetSMSParameters, {CF_TimeInt}},  // 74
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Index, CF_ReceiveToken, CF_Name,
        CF_Position, CF_Size, CF_SendData}},  // 75
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Index, CF_ReceiveToken, CF_Name, CF_Text}},  // 76
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Index, CF_ReceiveToken}},  // 77
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_RestartPeriod}},  // 78
    {AccessLevelActive, DevicePermissionSetSMSParameters, {CF_MachineRole, CF_Name, CF_Text, CF_Publish,
        CF_SourceDeviceID, CF_Timestamp}},  // 79
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Index, CF_Enable, CF_Name, CF_Address,
        CF_UserName, CF_Password, CF_VideoChannel, CF_AudioChannel, CF_TransportProtocol}},  // 80
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Index}},  // 81
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {}},  // 82
    {AccessLevelActive, DevicePermissionSetPortValues, {CF_Index, CF_Value, CF_Name}},  // 83
    {AccessLevelActive, DevicePermissionSetPortValues, {CF_VideoChannel, CF_Index, CF_Value}},  // 84
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Value, CF_OperationLimit}},  // 85
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_TimeText, CF_OperationLimit}},  // 86
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_OperationLimit}},  // 87
    {AccessLevelActive, DevicePermissionSetVideoParameters, {CF_Index, CF_Enable, CF_Value}},  // 88
    {AccessLevelActive, DevicePermissionSetVideoParameters, {CF_Index, CF_Enable, CF_Value}},  // 89
    {AccessLevelActive, DevicePermissionSetVideoParameters, {CF_Index, CF_Enable}},  // 90
    {AccessLevelAdministrative, DevicePermissionUndefined, {CF_VideoChannel, CF_Index, CF_Value}},  // 91
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_Enable, CF_ValueDouble}},  // 92
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_CommandIndex}},  // 93
    {AccessLevelAdministrative, DevicePermissionUndefined, {CF_Enable, CF_Name, CF_Value}},  // 94
    {AccessLevelAdministrative, DevicePermissionUndefined, {CF_Enable, CF_Name, CF_Value}},  // 95
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_TimeInt,
        CF_CommandIndex}},  // 96
    {AccessLevelSearchable, DevicePermissionUndefined, {CF_Enable, CF_Name, CF_SourceDeviceID}},  // 97
    {AccessLevelActive, DevicePermissionUndefined, {CF_Enable, CF_Name, CF_SourceDeviceID}},  // 98
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_PlaybackType, CF_Index, CF_PacketNumber,
        CF_NumPackets}},  // 99
    {AccessLevelActive, CommandPermissionRuleB, {CF_M, CF_MediaStreamDestination, CF_Control, CF_ValueText}},  // 100
    {AccessLevelActive, DevicePermissionPlayback, {CF_MachineRole, CF_SourceDeviceID, CF_TimeText,
        CF_StorageSource, CF_VideoChannel, CF_AudioChannel, CF_Name, CF_Directory, CF_NumberOfSeconds,
        CF_Index, CF_Timestamp}},  // 101
    {AccessLevelActive, DevicePermissionSetVideoParameters, {CF_Index, CF_Value}},  // 102
    {AccessLevelPassive, DevicePermissionPlayback, {CF_MachineRole, CF_SourceDeviceID, CF_TimeText,
        CF_StorageSource, CF_VideoChannel, CF_AudioChannel, CF_NumberOfSeconds, CF_PlaybackType,
        CF_SendLocations, CF_Index}},  // 103
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_Name, CF_Minutes, CF_DST}},  // 104
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_DataSize}},  // 105
    {AccessLevelAdvanced, CommandPermissionRuleB, {CF_M, CF_BaudRate}},  // 106
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_Index, CF_ReceiveToken}},  // 107
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_Index, CF_ReceiveToken}},  // 108
    {AccessLevelActive, DevicePermissionSetMiscParameters, {CF_Index, CF_ReceiveToken, CF_DataSize}},  // 109
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_ReceiveToken}},  // 110
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_ReceiveToken}},  // 111
    {AccessLevelAdministrative, DevicePermissionSetMiscParameters, {CF_ReceiveToken, CF_DataSize}},  // 112
    {AccessLevelPassive, DevicePermissionUndefined, {CF_Hash}},  // 113
    {AccessLevelPassive, DevicePermissionSetMiscParameters, {}},  // 114
};

// Finds the row of a type by using the type as the index, which is why the rows must stay in type
// order without gaps. The pointer leads into the constant table and must not be freed.
const SCommandTypeContent* FindCommandContent(int32_t iType)
{
    // The type may come from received XML or from a caller, so both ends are checked: -1 and
    // g_nCommandTypeNames itself give null. Each caller has its own answer to null: SyncXML stops
    // after the attributes, the access level becomes administrative, and the permission becomes
    // undefined.
    if (iType < 0 || iType >= g_nCommandTypeNames)
        return nullptr;
    return &kCommandTypeContent[iType];
}

// The visit of one record's fields in one direction.
class CCommandSync {
public:
    // Keeps references, so the command and the element must outlive this object; SyncXML creates
    // it on the stack for one call. The result passed in is the starting value, which a type
    // without fields, such as 17, returns unchanged.
    CCommandSync(SCaptureDeviceCommand& command, CXMLElement& element, bool bWrite, bool bResult)
        : m_c(command), m_element(element), m_bWrite(bWrite), m_wszURI(GetSystemXMLNamespaceURI()), m_bResult(bResult)
    {
    }

    // Walks one row's list from the front. For type 5 that gives MediaType and Index from CF_M,
    // then MediaStreamDestination, Width and Height.
    bool Run(const ECommandField* pFields)
    {
        // Two limits end the loop: the CF_End padding in a short row and the array size in a full
        // one. The size is tested first, so no entry past the array is read.
        for (size_t i = 0; i < kMaxCommandFields && pFields[i] != CF_End; ++i) {
            // A false return means that the remaining fields do not apply, not that something
            // failed, and it leaves the result as it was.
            if (!Field(pFields[i]))
                break;
        }
        // This is the result of the last serializer call made, since each call stores its own over
        // the one before.
        return m_bResult;
    }

private:
    // Like the helpers below, it binds one element name to one member. m_bWrite alone decides
    // whether the member goes into the XML or is filled from it, so a field is described once for
    // both directions.
    void Int(const wchar_t* wszName, int32_t& value)
    {
        m_bResult = SerializeIntChild(m_element, wszName, m_wszURI, m_bWrite, value);
    }
    // For positions, sizes and timestamps, which are kept in 64 bits.
    void Int64(const wchar_t* wszName, int64_t& value)
    {
        m_bResult = SerializeInt64Child(m_element, wszName, m_wszURI, m_bWrite, value);
    }
    void Bool(const wchar_t* wszName, bool& value)
    {
        m_bResult = SerializeBoolChild(m_element, wszName, m_wszURI, m_bWrite, value);
    }
    void Text(const wchar_t* wszName, std::wstring& value)
    {
        m_bResult = SerializeStringChild(m_element, wszName, m_wszURI, m_bWrite, value);
    }
    // Serves the playback speed and the fractional form of cvn:Value.
    void Double(const wchar_t* wszName, double& value)
    {
        m_bResult = SerializeDoubleChild(m_element, wszName, m_wszURI, m_bWrite, value);
    }
    // Works on the command element itself instead of a child of it. Only the rectangle of
    // CF_Rectangle uses it.
    void Attribute(const wchar_t* wszName, int32_t& value)
    {
        m_bResult = SerializeIntAttribute(m_element, wszName, m_wszURI, m_bWrite, value);
    }
    // The member holds a number while the rows give the matching names. The row count is deduced
    // from the table, so adding a row needs no change here.
    template <size_t N>
    void Enum(const wchar_t* wszName, int32_t& value, const SEnumNameRow (&rows)[N])
    {
        m_bResult = SerializeEnumChild(m_element, wszName, m_wszURI, m_bWrite, value, rows, Rows(rows));
    }
    // Overload for tables that are passed with a separate count, here the codecs and the transport
    // protocols.
    void Enum(const wchar_t* wszName, int32_t& value, const SEnumNameRow* pRows, int32_t nRows)
    {
        m_bResult = SerializeEnumChild(m_element, wszName, m_wszURI, m_bWrite, value, pRows, nRows);
    }

    // Visits the part of type 11 that differs by media type. The row then goes on with Bitrate,
    // Name, Enable and Codec, which apply to all media types.
    void ChannelAttributes()
    {
        // When reading, this value has just been filled by CF_M. If the group were visited
        // earlier, the branch would depend on whatever the command held before.
        switch (m_c.m_iMediaType) {
        case MediaTypeVideo:
            // The destination sits in this group instead of the row, so type 11 carries it for
            // video but not for audio.
            Enum(L"cvn:MediaStreamDestination", m_c.m_iMediaStreamDestination, g_aStreamDestinationNames);
            Bool(L"cvn:UseSingleEncoder", m_c.m_bUseSingleEncoder);
            Int(L"cvn:FrameRate", m_c.m_iFrameRate);
            Int(L"cvn:Width", m_c.m_iWidth);
            Int(L"cvn:Height", m_c.m_iHeight);
            Bool(L"cvn:Deinterlace", m_c.m_bDeinterlace);
            Bool(L"cvn:DisplayFrameText", m_c.m_bDisplayFrameText);
            Bool(L"cvn:WriteLocation", m_c.m_bWriteLocation);
            Bool(L"cvn:DetectMotion", m_c.m_bDetectMotion);
            Bool(L"cvn:SyncFrames", m_c.m_bSyncFrames);
            break;
        case MediaTypeAudio:
        // Audio out carries the same settings as audio. Video out has no such pairing with video
        // here and falls to the default.
        case MediaTypeAudioOut:
            Int(L"cvn:SampleRate", m_c.m_iSampleRate);
            Int(L"cvn:NumberOfChannels", m_c.m_iNumberOfChannels);
            Bool(L"cvn:FilterNoise", m_c.m_bFilterNoise);
            Bool(L"cvn:EnableParallelInOut", m_c.m_bEnableParallelInOut);
            break;
        // Other media types add no elements and keep the result they came with; the walk continues
        // with the next entry of the row.
        default:
            break;
        }
    }

    // False when the fields after this one are left out.
    bool Field(ECommandField field)
    {
        SCaptureDeviceCommand& c = m_c;
        // There is no default label, so a compiler with switch warnings enabled can point out an
        // ECommandField that has no case. Without a case, a field would be skipped silently and
        // the walk would go on.
        switch (field) {
        // Run stops before it gets here; the case completes the switch.
        case CF_End: return false;
        // The pair is one list entry because many types start with it. MediaType comes first, then
        // Index.
        case CF_M:
            Enum(L"cvn:MediaType", c.m_iMediaType, g_aMediaTypeNames);
            Int(L"cvn:Index", c.m_iIndex);
            break;
        case CF_ChannelAttributes: ChannelAttributes(); break;
        case CF_EnableGate:
            Bool(L"cvn:Enable", c.m_bEnable);
            // The value just written or just read decides. With Enable false, type 69 carries
            // Enable but no Distance, and type 70 carries Index and Enable but no rectangle. A
            // command read this way keeps its earlier distance or rectangle members.
            return c.m_bEnable;
        case CF_Rectangle:
            // These land on the same element as Type and DeviceID, so their names must not clash
            // with the attributes handled in SyncXML.
            Attribute(L"cvn:XStart", c.m_iXStart);
            Attribute(L"cvn:XEnd", c.m_iXEnd);
            Attribute(L"cvn:YStart", c.m_iYStart);
            Attribute(L"cvn:YEnd", c.m_iYEnd);
            break;
        // The media type without Index, for type 46, which carries a list of indices instead of a
        // single one.
        case CF_MediaType: Enum(L"cvn:MediaType", c.m_iMediaType, g_aMediaTypeNames); break;
        case CF_MediaStreamDestination:
            Enum(L"cvn:MediaStreamDestination", c.m_iMediaStreamDestination, g_aStreamDestinationNames);
            break;
        case CF_Index: Int(L"cvn:Index", c.m_iIndex); break;
        case CF_Bitrate: Int(L"cvn:Bitrate", c.m_iBitrate); break;
        // Shares m_iBitrate with CF_Bitrate under another element name. Type 106 therefore leaves
        // its baud rate in the bitrate member.
        case CF_BaudRate: Int(L"cvn:BaudRate", c.m_iBitrate); break;
        case CF_FrameRate: Int(L"cvn:FrameRate", c.m_iFrameRate); break;
        case CF_Width: Int(L"cvn:Width", c.m_iWidth); break;
        case CF_Height: Int(L"cvn:Height", c.m_iHeight); break;
        case CF_Value: Int(L"cvn:Value", c.m_iValue); break;
        // Types 71 and 100 carry the value as text, so it goes to m_valueText and m_iValue stays
        // untouched.
        case CF_ValueText: Text(L"cvn:Value", c.m_valueText); break;
        case CF_ValueDouble: Double(L"cvn:Value", c.m_dValue); break;
        // Kept in m_iValue like CF_Value and CF_Minutes; code that handles type 78 finds its
        // period there.
        case CF_RestartPeriod: Int(L"cvn:RestartPeriod", c.m_iValue); break;
        case CF_Minutes: Int(L"cvn:Minutes", c.m_iValue); break;
        case CF_VideoChannel: Int(L"cvn:VideoChannel", c.m_iVideoChannel); break;
        case CF_AudioChannel: Int(L"cvn:AudioChannel", c.m_iAudioChannel); break;
        case CF_TimeInMilliseconds: Int(L"cvn:TimeInMilliseconds", c.m_iTimeInMilliseconds); break;
        case CF_LocationIndex: Int(L"cvn:LocationIndex", c.m_iLocationIndex); break;
        case CF_SampleRate: Int(L"cvn:SampleRate", c.m_iSampleRate); break;
        case CF_NumberOfChannels: Int(L"cvn:NumberOfChannels", c.m_iNumberOfChannels); break;
        case CF_CommandIndex: Int(L"cvn:CommandIndex", c.m_iCommandIndex); break;
        case CF_ReceiveToken: Int(L"cvn:ReceiveToken", c.m_iReceiveToken); break;
        case CF_Distance: Int(L"cvn:Distance", c.m_iDistance); break;
        case CF_Control: Int(L"cvn:Control", c.m_iControl); break;
        // The numeric form of cvn:Time, for types 34, 74 and 96. Types 54, 86, 101 and 103 use the
        // text form below, which has its own member.
        case CF_TimeInt: Int(L"cvn:Time", c.m_iTime); break;
        case CF_TimeText: Text(L"cvn:Time", c.m_timeText); break;
        // Shares m_iTime with CF_TimeInt. Types 101 and 103 list it together with CF_TimeText,
        // which works because the text form is stored elsewhere.
        case CF_NumberOfSeconds: Int(L"cvn:NumberOfSeconds", c.m_iTime); break;
        case CF_SourceDeviceID: Int(L"cvn:SourceDeviceID", c.m_iSourceDeviceID); break;
        case CF_PacketNumber: Int(L"cvn:PacketNumber", c.m_iPacketNumber); break;
        case CF_NumPackets: Int(L"cvn:NumPackets", c.m_iNumPackets); break;
        case CF_Deinterlace: Bool(L"cvn:Deinterlace", c.m_bDeinterlace); break;
        case CF_Enable: Bool(L"cvn:Enable", c.m_bEnable); break;
        case CF_SendImage: Bool(L"cvn:SendImage", c.m_bSendImage); break;
        case CF_SendLocations: Bool(L"cvn:SendLocations", c.m_bSendLocations); break;
        case CF_Publish: Bool(L"cvn:Publish", c.m_bPublish); break;
        case CF_DST: Bool(L"cvn:DST", c.m_bDST); break;
        case CF_ResetBuffer: Bool(L"cvn:ResetBuffer", c.m_bResetBuffer); break;
        case CF_SendData: Bool(L"cvn:SendData", c.m_bSendData); break;
        case CF_Name: Text(L"cvn:Name", c.m_name); break;
        case CF_NewName: Text(L"cvn:NewName", c.m_newName); break;
        case CF_Text: Text(L"cvn:Text", c.m_text); break;
        case CF_PhoneNumber: Text(L"cvn:PhoneNumber", c.m_phoneNumber); break;
        case CF_Directory: Text(L"cvn:Directory", c.m_directory); break;
        case CF_Address: Text(L"cvn:Address", c.m_address); break;
        case CF_UserName: Text(L"cvn:UserName", c.m_userName); break;
        case CF_Password: Text(L"cvn:Password", c.m_password); break;
        // The one field that goes through the UTF-8 serializer, called directly because no other
        // field needs a helper for it.
        case CF_Hash: m_bResult = SerializeUTF8Child(m_element, L"cvn:Hash", m_wszURI, m_bWrite, c.m_hash); break;
        // Playback speed is fractional and camera speed is an integer. Both use cvn:Speed, so the
        // command type decides which member the element belongs to.
        case CF_SpeedDouble: Double(L"cvn:Speed", c.m_dPlaybackSpeed); break;
        case CF_SpeedInt: Int(L"cvn:Speed", c.m_iCameraSpeed); break;
        case CF_Angle: Int(L"cvn:Angle", c.m_iAngle); break;
        case CF_Position: Int64(L"cvn:Position", c.m_llPosition); break;
        case CF_Size: Int64(L"cvn:Size", c.m_llSize); break;
        case CF_Timestamp: Int64(L"cvn:Timestamp", c.m_llTimestamp); break;
        case CF_Indices:
            // The two names are those of the list and of its entries. The entry name is the one
            // CF_Index uses for a single index, so the two differ by where they stand in the XML.
            m_bResult = SerializeIntList(m_element, L"cvn:Indices", L"cvn:Index", m_wszURI, m_bWrite, c.m_indices);
            break;
        case CF_Codec: Enum(L"cvn:Codec", c.m_iCodec, g_aCodecNames, g_nCodecRows); break;
        case CF_MachineRole: Enum(L"cvn:MachineRole", c.m_iMachineRole, g_aCommandMachineRoleNames); break;
        // Zoom, focus and iris all use cvn:Direction, but each has its own member and name table.
        // "In" is a name for zoom and not for focus, so the right entry must be listed in the row.
        case CF_ZoomDirection: Enum(L"cvn:Direction", c.m_iZoomDirection, g_aCommandZoomDirectionNames); break;
        case CF_FocusDirection: Enum(L"cvn:Direction", c.m_iFocusDirection, g_aCommandFocusDirectionNames); break;
        case CF_IrisDirection: Enum(L"cvn:Direction", c.m_iIrisDirection, g_aCommandIrisDirectionNames); break;
        case CF_PlaybackType: Enum(L"cvn:PlaybackType", c.m_iPlaybackType, g_aCommandPlaybackTypeNames); break;
        case CF_TransportProtocol:
            Enum(L"cvn:TransportProtocol", c.m_iTransportProtocol, g_aTransportProtocolNames,
                 g_nTransportProtocolNames);
            break;
        case CF_StorageSource: Enum(L"cvn:StorageSource", c.m_iStorageSource, g_aCommandStorageSourceNames); break;
        case CF_OperationLimit: Enum(L"cvn:OperationLimit", c.m_iOperationLimit, g_aCommandOperationLimitNames); break;
        case CF_DataSize: Int(L"cvn:DataSize", c.m_iDataSize); break;
        }
        // Reached by every field except CF_End and CF_EnableGate, whatever the serializer
        // returned: a failed field does not stop the walk.
        return true;
    }

    // Not const, because reading fills it; when writing, the same reference serves as the source.
    SCaptureDeviceCommand& m_c;
    CXMLElement& m_element;
    // Fixed for the whole walk, so one object never mixes reading and writing.
    const bool m_bWrite;
    // Fetched once in the constructor and passed with each name.
    const wchar_t* const m_wszURI;
    // Starts as the result of the attributes and is replaced by each serializer call.
    bool m_bResult;
};

// The name under which WriteXML appends the command. ReadXML does not compare it, so the caller
// must pick the right element.
constexpr const wchar_t* kCommandElementName = L"cvn:CaptureDeviceCommand";

// Accepts both ends of the range and relies on the roles having consecutive values.
// CommandMachineRoleNone is the stand-by value for whatever fails this test.
bool IsMachineRole(int32_t iRole)
{
    return iRole >= CommandMachineRoleDevice && iRole <= CommandMachineRoleLocal;
}

} // namespace

// Row i is type i.
const SEnumNameRow g_aCommandTypeNames[g_nCommandTypeNames] = {
    {0, L"Undefined"},
    {1, L"Start Streaming"},
    {2, L"Stop Streaming"},
    {3, L"Set Bit Rate"},
    {4, L"Set Frame Rate"},
    {5, L"Set Image Size"},
    {6, L"Set Channel Name"},
    {7, L"Set Device Name"},
    {8, L"Set Interlace"},
    {9, L"Set Sample Rate"},
    {10, L"Set Number of Channels"},
    {11, L"Set Channel Attributes"},
    {12, L"Set Port Value"},
    {13, L"Start Recording"},
    {14, L"Stop Recording"},
    {15, L"Set Output Port Name"},
    {16, L"Set Input Port Name"},
    {17, L"Restart Machine"},
    {18, L"Enable Channel"},
    {19, L"Restart Channel"},
    {20, L"Refresh Encoder"},
    {21, L"Move Camera"},
    {22, L"Save Camera Location"},
    {23, L"Move Camera To Location"},
    {24, L"Zoom Camera"},
    {25, L"Set Camera Location Name"},
    {26, L"Empty Locations List"},
    {27, L"Focus"},
    {28, L"Set Iris"},
    {29, L"Display Camera Menu"},
    {30, L"Go to preset number"},
    {31, L"Set camera preset name"},
    {32, L"Remove camera preset"},
    {33, L"Empty camera presets list"},
    {34, L"Set default camera location"},
    {35, L"Get Recordings List"},
    {36, L"Initialize Playback"},
    {37, L"Close Playback"},
    {38, L"Start Playback"},
    {39, L"Stop Playback"},
    {40, L"Set Playback Position"},
    {41, L"Pause Playback"},
    {42, L"Playback Set Alive"},
    {43, L"Set Playback Frame Rate"},
    {44, L"Rename Recording"},
    {45, L"Delete Recording"},
    {46, L"Start Streaming Multiple Channels"},
    {47, L"Set Maximal Packet Data Size"},
    {48, L"Restart Controller"},
    {49, L"Set Phone Text Message"},
    {50, L"Set Target Phone Entry"},
    {51, L"Remove Target Phone Entry"},
    {52, L"Enable Sending Phone Text Messages"},
    {53, L"Get Access Level"},
    {54, L"Set Time"},
    {55, L"Attach Audio Channel To Video"},
    {56, L"Set Default Channel Index"},
    {57, L"Delete Directory"},
    {58, L"Send Media Headers"},
    {59, L"Request File Content"},
    {60, L"Request Diagnostic Information"},
    {61, L"Send SMS"},
    {62, L"Add User Event"},
    {63, L"Send SMS On Contact Alarm"},
    {64, L"Send SMS On Motion Detection"},
    {65, L"Send SMS On Location Event"},
    {66, L"Send SMS On Low Battery Event"},
    {67, L"Send SMS On Temperature Event"},
    {68, L"Send SMS On Storage Event"},
    {69, L"Set Distance Trigger"},
    {70, L"Set VMD Rectangle"},
    {71, L"Set Channel Control Value"},
    {72, L"Set Playback Speed"},
    {73, L"Send Image SMS"},
    {74, L"Set minimal time between messages"},
    {75, L"Web Service Get"},
    {76, L"Web Service Post"},
    {77, L"Web Service Continue"},
    {78, L"Set Restart Period"},
    {79, L"Text Message"},
    {80, L"Set Media Output Stream"},
    {81, L"Delete Media Output Stream"},
    {82, L"Delete all media output streams"},
    {83, L"Set Dynamic Port Value"},
    {84, L"Set VMD Output Port"},
    {85, L"Sleep Minutes"},
    {86, L"Sleep Until"},
    {87, L"Sleep Indefinitely"},
    {88, L"Set VMD Spacial Threshold"},
    {89, L"Set VMD Light Threshold"},
    {90, L"Enable VMD"},
    {91, L"Set Camera Power Output Port"},
    {92, L"Set Minimal Partial Battery Power"},
    {93, L"Playback Next Media File"},
    {94, L"Set Minimum Temperature"},
    {95, L"Set Maximum Temperature"},
    {96, L"Set Playback Time"},
    {97, L"Allow User Device Access"},
    {98, L"Call Request"},
    {99, L"Resend playback packet"},
    {100, L"Set Encoder Control Value"},
    {101, L"Clone media section"},
    {102, L"Set video frame rotation"},
    {103, L"Initialize Abstract Playback"},
    {104, L"Set Timezone"},
    {105, L"Set Geo-fences"},
    {106, L"Set baud rate"},
    {107, L"Connect"},
    {108, L"Disconnect"},
    {109, L"Send"},
    {110, L"Connect Control"},
    {111, L"Disconnect Control"},
    {112, L"Send Control"},
    {113, L"Get Self Image Update"},
    {114, L"Stop all streams"},
};

// The names are used in the XML and by FindMediaType, so rewording one changes the format that
// both sides must agree on. The numbers are what m_iMediaType holds.
const SEnumNameRow g_aMediaTypeNames[g_nMediaTypeNames] = {
    {0, L"Undefined"}, {1, L"Video"}, {2, L"Audio"}, {3, L"Playback Video"}, {4, L"Playback Audio"},
    {5, L"Mixed"}, {6, L"Video Out"}, {7, L"Audio Out"}, {8, L"End Of Stream"}, {9, L"ECG Stream"},
    {10, L"Diagnostic Stream"}, {11, L"General"}, {12, L"Temperature"}, {13, L"Serial Port"},
    {14, L"Serial Port Out"},
};
// Zero is a real destination here, not an undefined one: a value of 0 means Broadcast.
const SEnumNameRow g_aStreamDestinationNames[g_nStreamDestinationNames] = {{0, L"Broadcast"}, {1, L"Recording"}};
// The rows start at 1, so a command without a role has no name in this table.
const SEnumNameRow g_aCommandMachineRoleNames[g_nCommandMachineRoleNames] = {
    {1, L"Device"}, {2, L"Server"}, {3, L"Local"}};
// Has no row for 0, unlike the focus and iris tables, which name 0 as Undefined.
const SEnumNameRow g_aCommandZoomDirectionNames[g_nCommandZoomDirectionNames] = {{1, L"In"}, {2, L"Out"}};
const SEnumNameRow g_aCommandFocusDirectionNames[g_nCommandFocusDirectionNames] = {
    {0, L"Undefined"}, {1, L"Near"}, {2, L"Far"}, {3, L"Automatic"}};
const SEnumNameRow g_aCommandIrisDirectionNames[g_nCommandIrisDirectionNames] = {
    {0, L"Undefined"}, {1, L"Open"}, {2, L"Close"}, {3, L"Automatic"}};
const SEnumNameRow g_aCommandStorageSourceNames[g_nCommandStorageSourceNames] = {
    {0, L"Undefined"}, {1, L"Recording"}, {2, L"Software Update"}, {3, L"Downloads"}};
const SEnumNameRow g_aCommandPlaybackTypeNames[g_nCommandPlaybackTypeNames] = {
    {0, L"Undefined"}, {1, L"Media"}, {2, L"Location"}};
const SEnumNameRow g_aCommandOperationLimitNames[g_nCommandOperationLimitNames] = {
    {0, L"Undefined"}, {1, L"Normal Operation"}, {2, L"Complete Shutdown"}, {3, L"Wireless Modems Disabled"}};

// Hands on the lookup result as it is. FindEnumName can return null for an unlisted number, so
// callers must be ready for that.
const wchar_t* GetMediaTypeName(int32_t iMediaType)
{
    return FindEnumName(g_aMediaTypeNames, g_nMediaTypeNames, iMediaType);
}

// The reverse lookup: the return value tells whether the name was found, and the number comes back
// through the reference.
bool FindMediaType(const wchar_t* wszName, int32_t& iMediaType)
{
    return FindEnumValue(g_aMediaTypeNames, g_nMediaTypeNames, wszName, iMediaType);
}

// Never returns null, so the result can go straight into a log or message. "Unknown" stands for a
// number without a row, while type 0 yields "Undefined".
const wchar_t* GetCommandTypeName(int32_t iType)
{
    const wchar_t* wszName = FindEnumName(g_aCommandTypeNames, g_nCommandTypeNames, iType);
    return wszName != nullptr ? wszName : L"Unknown";
}

// Searches the table that also names the cvn:Type attribute. "Unknown" is not a row there, so the
// fallback text of GetCommandTypeName does not lead back to a type.
bool FindCommandType(const wchar_t* wszName, int32_t& iType)
{
    return FindEnumValue(g_aCommandTypeNames, g_nCommandTypeNames, wszName, iType);
}

// Depends on the type alone, so it can be asked before a command exists. A type outside the table
// gets the administrative level, so an unrecognized number is not treated as a low-level command.
AccessLevel GetCommandRequiredAccessLevel(int32_t iType)
{
    const SCommandTypeContent* pContent = FindCommandContent(iType);
    return pContent != nullptr ? static_cast<AccessLevel>(pContent->level) : AccessLevelAdministrative;
}

// Assigns a newly constructed command, so the defaults come from the class definition and a new
// member needs no line here.
void SCaptureDeviceCommand::Reset()
{
    *this = SCaptureDeviceCommand();
}

// Appends the command as a new child of the parent and fills it.
bool SCaptureDeviceCommand::WriteXML(CXMLElement& parent)
{
    CTraceScope scope("CDC::WXML");
    // Tested before the child is appended, so an undefined command leaves the parent unchanged. If
    // a later step gives false, the child stays in the parent.
    if (m_eType == CaptureDeviceCommandUndefined)
        return false;
    CXMLElement element = parent.AppendChild(kCommandElementName, GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

// Takes the command element itself, where WriteXML takes the parent. Only the members listed for
// the type that was read are visited, so an object used a second time keeps older values in the
// others unless Reset is called first.
bool SCaptureDeviceCommand::ReadXML(CXMLElement& element)
{
    CTraceScope scope("CDC::RXML");
    return SyncXML(element, false);
}

// Passes on both m_iDataSize, which types 105, 109 and 112 carry in the XML, and the length of the
// attached buffer. The two can differ after reading, because the size and the buffer arrive by
// separate calls.
int32_t SCaptureDeviceCommand::GetAttachedData(uint8_t*** pppData)
{
    return GetCheckedAttachedData(m_pAttachedData, m_iDataSize, m_iAttachedDataLength, pppData);
}

// Tells this record apart from other XML record kinds.
int32_t SCaptureDeviceCommand::GetKind()
{
    return XMLRecordCaptureDeviceCommand;
}

// The one layout for both directions: three attributes that each command has, then the fields of
// its type.
bool SCaptureDeviceCommand::SyncXML(CXMLElement& element, bool bWrite)
{
    CTraceScope scope("CDC::Sync");
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Comes first because, when reading, it fills m_eType, which picks the row below.
    bool bResult =
        SerializeEnumAttribute(element, L"cvn:Type", wszURI, bWrite, m_eType, g_aCommandTypeNames, g_nCommandTypeNames);
    // Each attribute stores its result over the one before, so the value passed on is that of
    // MonitorsChain.
    bResult = SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, m_iDeviceID);
    bResult = SerializeStringAttribute(element, L"cvn:MonitorsChain", wszURI, bWrite, m_monitorsChain);
    const SCommandTypeContent* pContent = FindCommandContent(m_eType);
    // A type outside the table has no known fields, so the command consists of its attributes
    // alone.
    if (pContent == nullptr)
        return bResult;
    CCommandSync sync(*this, element, bWrite, bResult);
    return sync.Run(pContent->fields);
}

// For the sending side. It passes m_iDataSize to the helper as well, so that the size in the XML
// can go with the buffer.
void SCaptureDeviceCommand::SetAttachedData(uint8_t* pData, int32_t iLength)
{
    SetSentAttachedData(m_pAttachedData, m_iAttachedDataLength, m_iDataSize, pData, iLength);
}

// For the receiving side. m_iDataSize is not passed here, so the size read from the XML remains
// available to GetAttachedData.
void SCaptureDeviceCommand::AttachReceivedData(uint8_t* pData, int32_t iLength)
{
    SetReceivedAttachedData(m_pAttachedData, m_iAttachedDataLength, pData, iLength);
}

const wchar_t* SCaptureDeviceCommand::GetTypeName() const
{
    return GetCommandTypeName(m_eType);
}

AccessLevel SCaptureDeviceCommand::GetRequiredAccessLevel() const
{
    return GetCommandRequiredAccessLevel(m_eType);
}

// Starts from the row of the type and, for the four rules, also looks at the media type or
// channels. Those members must be filled before the call, so ask after ReadXML or after setting up
// the command.
EDevicePermission SCaptureDeviceCommand::GetRequiredPermission() const
{
    const SCommandTypeContent* pContent = FindCommandContent(m_eType);
    if (pContent == nullptr)
        return DevicePermissionUndefined;
    switch (pContent->permission) {
    case CommandPermissionRuleA:
        // For example, type 1 with media type audio needs DevicePermissionHearAudio, but with
        // audio out it needs DevicePermissionBroadcastAudio.
        switch (m_iMediaType) {
        case MediaTypeVideo:
        case MediaTypeDiagnosticStream: return DevicePermissionWatchVideo;
        case MediaTypeAudio:
        case MediaTypeECGStream:
        case MediaTypeTemperature:
        case MediaTypeSerialPort: return DevicePermissionHearAudio;
        case MediaTypeVideoOut: return DevicePermissionBroadcastVideo;
        case MediaTypeAudioOut: return DevicePermissionBroadcastAudio;
        // Takes in media types without a case of their own, such as playback video, mixed and an
        // undefined type.
        default: return DevicePermissionSetMiscParameters;
        }
    case CommandPermissionRuleB:
        // Input and output share a permission here, unlike in rule A, because the command changes
        // settings instead of carrying media.
        switch (m_iMediaType) {
        case MediaTypeVideo:
        case MediaTypeVideoOut: return DevicePermissionSetVideoParameters;
        case MediaTypeAudio:
        case MediaTypeAudioOut: return DevicePermissionSetAudioParameters;
        default: return DevicePermissionSetMiscParameters;
        }
    case CommandPermissionRuleC:
        // A negative number means no channel, and 0 is a valid one. Video is tested first: video
        // channel 2 with audio channel 3 needs the video permission alone, and video -1 with audio
        // 0 needs the audio one. With both negative the result is undefined.
        if (m_iVideoChannel >= 0)
            return DevicePermissionRecordVideo;
        return m_iAudioChannel >= 0 ? DevicePermissionRecordAudio : DevicePermissionUndefined;
    case CommandPermissionRuleD:
        // Only the inputs have a reset permission of their own; video out and audio out take the
        // default.
        switch (m_iMediaType) {
        case MediaTypeVideo: return DevicePermissionResetVideo;
        case MediaTypeAudio: return DevicePermissionResetAudio;
        default: return DevicePermissionSetMiscParameters;
        }
    default:
        // The stored value is a permission, including DevicePermissionUndefined for rows that name
        // none.
        return static_cast<EDevicePermission>(pContent->permission);
    }
}

// A value outside the known roles becomes CommandMachineRoleNone instead of being kept or refused.
void SCaptureDeviceCommand::SetMachineRole(int32_t iRole)
{
    m_iMachineRole = IsMachineRole(iRole) ? iRole : CommandMachineRoleNone;
}

// Checks again, because reading XML fills m_iMachineRole directly and bypasses SetMachineRole.
int32_t SCaptureDeviceCommand::GetMachineRole() const
{
    return IsMachineRole(m_iMachineRole) ? m_iMachineRole : CommandMachineRoleNone;
}

// Starting and stopping a recording do not count as server commands even when their role is the
// server, so callers must handle those two apart.
bool SCaptureDeviceCommand::IsServerCommand() const
{
    return GetMachineRole() == CommandMachineRoleServer && m_eType != CaptureDeviceCommandStartRecording &&
           m_eType != CaptureDeviceCommandStopRecording;
}

// True for each type but the file content request, numbers outside the table included.
bool SCaptureDeviceCommand::IsNotFileContentRequest(int32_t iType)
{
    return iType != CaptureDeviceCommandRequestFileContent;
}

// Puts the new identifier in front, so the chain runs from the latest monitor to the earliest.
// Adding 3 to "5,7" gives "3,5,7"; adding 3 to an empty chain gives "3" without a comma.
void SCaptureDeviceCommand::AddMonitorToChain(int32_t iMonitorID)
{
    std::wstring id = std::to_wstring(iMonitorID);
    if (!m_monitorsChain.empty())
        id += L',';
    m_monitorsChain.insert(0, id);
}

// Reads the monitor that AddMonitorToChain added last. "3,5,7" gives 3, because parsing ends at
// the comma. An empty chain, or one that does not start with a number, gives 0, which cannot be
// told apart from a real identifier of 0.
int32_t SCaptureDeviceCommand::GetFirstMonitorInChain() const
{
    // Like strtol on the leading part: blanks, a sign, then digits up to the
    // first other character, clamped to the 32-bit range.
    size_t i = 0;
    const size_t n = m_monitorsChain.size();
    while (i < n && (m_monitorsChain[i] == L' ' || m_monitorsChain[i] == L'\t'))
        ++i;
    bool bNegative = false;
    // The sign is compared before the index moves on, so one step both records and skips it. A
    // second sign ends the number, giving 0.
    if (i < n && (m_monitorsChain[i] == L'+' || m_monitorsChain[i] == L'-'))
        bNegative = m_monitorsChain[i++] == L'-';
    // Wider than the result, so that a value can pass the 32-bit limit for one step before it is
    // cut back.
    int64_t llValue = 0;
    for (; i < n && m_monitorsChain[i] >= L'0' && m_monitorsChain[i] <= L'9'; ++i) {
        llValue = llValue * 10 + (m_monitorsChain[i] - L'0');
        // The limit is 2147483648, one above INT32_MAX, because that is the size of the lowest
        // negative value. Cutting at each digit keeps the next multiplication far inside 64 bits,
        // however long the number is, and further digits cannot bring it below the limit again.
        if (llValue > static_cast<int64_t>(INT32_MAX) + 1)
            llValue = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (bNegative)
        llValue = -llValue;
    // Needed for positive numbers alone: 2147483648 becomes 2147483647, while -2147483648 already
    // fits and passes unchanged.
    if (llValue > INT32_MAX)
        llValue = INT32_MAX;
    return static_cast<int32_t>(llValue);
}

// Gives the texts for the four command types that cause a notification, and false for the others.
// On false, icon, sound and commandID have already been overwritten while body is untouched, so
// the strings should be used only after true.
bool SCaptureDeviceCommand::GetPushNotificationTexts(std::wstring& body, std::wstring& icon, std::wstring& sound,
                                                     std::wstring& commandID) const
{
    // Defaults that the cases below replace where they have something more specific.
    icon = L"icon";
    sound = L"notification";
    // The type number as decimal text, so a start of streaming gives "1".
    commandID = std::to_wstring(static_cast<int32_t>(m_eType));
    switch (m_eType) {
    case CaptureDeviceCommandStartStreaming:
        // Only plain video and audio have their own text and icon. Other media types get the
        // general wording and keep the default icon.
        if (m_iMediaType == MediaTypeVideo) {
            body = L"Video request";
            icon = L"video_on";
        } else if (m_iMediaType == MediaTypeAudio) {
            body = L"Audio request";
            icon = L"mic_on";
        } else {
            body = L"Media request";
        }
        return true;
    case CaptureDeviceCommandStopStreaming:
        // A stop command is presented as a failed request, the counterpart of the request
        // announced by the start command.
        if (m_iMediaType == MediaTypeVideo) {
            body = L"Video request failed";
            icon = L"video_off";
        } else if (m_iMediaType == MediaTypeAudio) {
            body = L"Audio request failed";
            icon = L"mic";
        } else {
            body = L"Media request failed";
        }
        return true;
    case CaptureDeviceCommandTextMessage:
        body = L"Text message";
        icon = L"text_message";
        return true;
    case CaptureDeviceCommandCallRequest:
        icon = L"call";
        // Enable tells a call from its failure. A call rings with "ringtone", while a failed one
        // keeps the ordinary notification sound; the icon is the same for both.
        if (m_bEnable) {
            body = L"Call request";
            sound = L"ringtone";
        } else {
            body = L"Call request failed";
        }
        return true;
    default:
        return false;
    }
}
