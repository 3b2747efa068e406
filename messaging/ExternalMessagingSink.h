#pragma once
// Where the messages of an external-messaging link go (a mail gateway or
// another channel outside the messaging protocol). Not counted: the owner
// of the sink outlives its links.
class IExternalMessagingSink {
public:
    // One whole message; true when the sink took it.
    virtual bool SendExternalMessage(const void* pData, int iLength) = 0;

protected:
    ~IExternalMessagingSink() = default;
};
