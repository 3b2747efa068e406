#pragma once
// The one send a push device makes on the live link of a device that has
// just connected: one record as a message, with the send path's flags.
#include "core/xml/XMLAble.h"

class IXmlRecordSender {
public:
    virtual bool SendXmlRecord(IXMLAble& record, int iFlags) = 0;

protected:
    ~IXmlRecordSender() = default;
};
