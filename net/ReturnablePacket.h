#pragma once
// A packet buffer lent to a datagram receiver by its parser.

class IReturnablePacket {
public:
    // Back to the packet's pool; the receiver calls it when it does not
    // hand the packet on (nothing was received).
    virtual void GiveBack() = 0;

protected:
    ~IReturnablePacket() = default;
};
