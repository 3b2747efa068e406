/*
 * Maps the channel encoding records to and from XML with one routine per record, where bWrite
 * picks the direction, so reading and writing share the same names. A derived SyncXML runs the
 * base one on the same element first and then handles its own fields. WriteXML and ReadXML settle
 * which element under the parent belongs to the channel and hand it to SyncXML.
 */
#include "records/device/ChannelParameters.h"

#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordSync.h"
#include "records/xml/SharedEnumerations.h"

void SChannelParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringChild(element, L"cvn:Name", wszURI, bWrite, Name);
    SerializeIntChild(element, L"cvn:Bitrate", wszURI, bWrite, Bitrate);
    SerializeEnumChild(element, L"cvn:CompressionAlgorithm", wszURI, bWrite, CompressionAlgorithm, g_aCodecNames,
                       g_nCodecRows);
    SerializeIntAttribute(element, L"cvn:Index", wszURI, bWrite, Index);
}

// Hides the base SyncXML instead of overriding it, as neither is virtual: a call through an
// SChannelParameters reference would handle the base fields alone.
void SVideoChannelParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SChannelParameters::SyncXML(element, bWrite);
    // The size lives only on its own child; reading never creates it.
    CXMLElement size = bWrite ? element.FindOrCreateChild(L"cvn:ImageSize", wszURI, true) : element.FindChild(L"cvn:ImageSize");
    // When reading finds no size element, Width and Height keep the values they had.
    if (size.IsValid()) {
        SerializeIntAttribute(size, L"cvn:Width", wszURI, bWrite, Width);
        SerializeIntAttribute(size, L"cvn:Height", wszURI, bWrite, Height);
    }
    SerializeIntChild(element, L"cvn:FrameRate", wszURI, bWrite, FrameRate);
    SerializeBoolChild(element, L"cvn:Deinterlace", wszURI, bWrite, Deinterlace);
    SerializeIntAttribute(element, L"cvn:Rotation", wszURI, bWrite, Rotation);
}

void SVideoChannelParameters::WriteXML(CXMLElement& parent)
{
    // Appends without looking for an existing element, so a second call on the same parent adds a
    // second one, while ReadXML goes on taking the first.
    CXMLElement element = parent.AppendChild(L"cvn:VideoChannel", GetSystemXMLNamespaceURI());
    if (element.IsValid())
        SyncXML(element, true);
}

bool SVideoChannelParameters::ReadXML(CXMLElement& parent)
{
    CXMLElement element = parent.FindChild(L"cvn:VideoChannel");
    if (!element.IsValid())
        return false;
    SyncXML(element, false);
    return true;
}

void SAudioChannelParameters::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SChannelParameters::SyncXML(element, bWrite);
    SerializeIntChild(element, L"cvn:SampleRate", wszURI, bWrite, SampleRate);
    SerializeIntChild(element, L"cvn:NumberOfChannels", wszURI, bWrite, NumberOfChannels);
    SerializeIntChild(element, L"cvn:ChannelSampleSize", wszURI, bWrite, ChannelSampleSize);
}

void SAudioChannelParameters::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:AudioChannel", GetSystemXMLNamespaceURI());
    if (element.IsValid())
        SyncXML(element, true);
}

bool SAudioChannelParameters::ReadXML(CXMLElement& parent)
{
    CXMLElement element = parent.FindChild(L"cvn:AudioChannel");
    if (!element.IsValid())
        return false;
    // SyncXML returns nothing, so the true below says that the element was found, not that each
    // field was present in it.
    SyncXML(element, false);
    return true;
}
