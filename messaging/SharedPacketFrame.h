#pragma once
// One binary packet as the own protocol's stream links carry it (frame
// header, the packet, its trailing buffers), or one message text as they
// carry it (frame header, the deflated text), built for the first link of
// a fan-out that takes it and then shared by reference with the others.
// Used by one thread, for the length of one fan-out.
#include "net/SharedBlock.h"

struct SBinaryPacketFields;

class CSharedPacketFrame {
public:
    explicit CSharedPacketFrame(SBinaryPacketFields* pPacket) : m_pPacket(pPacket) {}
    CSharedPacketFrame(const CSharedPacketFrame&) = delete;
    CSharedPacketFrame& operator=(const CSharedPacketFrame&) = delete;

    SBinaryPacketFields* Packet() const { return m_pPacket; }
    // The framed bytes; null when the packet has no bytes or memory is
    // short (the links then frame it each on their own).
    CSharedBlock* Get();
    // How often the bytes were built (0 or 1).
    int BuildCount() const { return m_bBuilt ? 1 : 0; }

private:
    SBinaryPacketFields* m_pPacket;
    CSharedBlockRef m_block;
    bool m_bBuilt = false;
};

class CSharedMessageFrame {
public:
    // The text stays the caller's for the frame's life.
    CSharedMessageFrame(const void* pText, int iLength) : m_pText(pText), m_iLength(iLength) {}
    CSharedMessageFrame(const CSharedMessageFrame&) = delete;
    CSharedMessageFrame& operator=(const CSharedMessageFrame&) = delete;

    const void* Text() const { return m_pText; }
    int Length() const { return m_iLength; }
    // The framed, deflated text (the text itself when it does not deflate);
    // null when memory is short (the links then compress it each on their
    // own).
    CSharedBlock* Get();
    int BuildCount() const { return m_bBuilt ? 1 : 0; }

private:
    const void* m_pText;
    int m_iLength;
    CSharedBlockRef m_block;
    bool m_bBuilt = false;
};
