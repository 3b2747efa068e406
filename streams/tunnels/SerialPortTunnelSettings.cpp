/*
 * Turns one tunnel record into XML attributes and back through a single routine, so both
 * directions share one attribute list, with the method spelled as a name from the table.
 */
#include "streams/tunnels/SerialPortTunnelSettings.h"

#include "core/xml/XMLSystemNamespace.h"

const SEnumNameRow g_aSerialTunnelMethodNames[g_nSerialTunnelMethodNames] = {
    {SerialTunnelMethodSerialPort, L"Serial Port"},
    {SerialTunnelMethodTCP, L"TCP"},
    {SerialTunnelMethodUDP, L"UDP"},
};

void SSerialPortTunnelSettings::SyncXML(CXMLElement& element, bool bWrite)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeIntAttribute(element, L"cvn:DeviceID", wszURI, bWrite, DeviceID);
    SerializeIntAttribute(element, L"cvn:Index", wszURI, bWrite, Index);
    if (bWrite) {
        // A method without a row in the table leaves the attribute out, so a later read keeps
        // whatever method the record had.
        const wchar_t* wszMethod = FindEnumName(g_aSerialTunnelMethodNames, g_nSerialTunnelMethodNames, Method);
        if (wszMethod != nullptr)
            element.SetAttribute(L"cvn:Method", wszURI, wszMethod);
    } else {
        std::wstring text;
        // The lookup fills a local, so Method changes only when both steps succeed: the text "TCP"
        // gives 2.
        int32_t iMethod = 0;
        if (element.GetAttribute(L"cvn:Method", text) &&
            FindEnumValue(g_aSerialTunnelMethodNames, g_nSerialTunnelMethodNames, text.c_str(), iMethod))
            Method = iMethod;
    }
    SerializeStringAttribute(element, L"cvn:Name", wszURI, bWrite, Name);
    SerializeBoolAttribute(element, L"cvn:IsServer", wszURI, bWrite, IsServer);
    SerializeIntAttribute(element, L"cvn:PortNumber", wszURI, bWrite, PortNumber);
}
