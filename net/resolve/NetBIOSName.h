#pragma once
// NetBIOS names of name queries (RFC 1001/1002): the name record, its padded
// 16-byte form and the first-level encoding that carries it on the wire.
#include <cstdint>

struct SNetBIOSName {
    char name[16];   // NUL-padded, at most 15 bytes of text
    char scope[64];  // dotted and NUL-terminated; empty when there is none
    int32_t suffix;  // the 16th byte of the name, the service suffix
};

// Pointer hops that reading one encoded name follows at most.
constexpr int NETBIOS_NAME_POINTER_HOPS_MAX = 10;
// Labels that the scope of a read name may have at most.
constexpr int NETBIOS_SCOPE_LABELS_MAX = 10;

// The first 15 bytes of the host name with ASCII letters upper-cased, no
// scope, the suffix.
void MakeNetBIOSName(SNetBIOSName& record, const char* szHostName, int iSuffix);

// At most 15 bytes of the name, the rest of the first 15 bytes filled with
// the pad character, the suffix in byte 16.
void PadNetBIOSName(uint8_t (&padded)[16], const char* szName, char chPad, int iSuffix);

// Writes the encoded name at the offset of the buffer; with a null buffer it
// only computes the length. The name is padded with spaces, or with zero
// bytes when it is "*". 34 bytes without a scope.
int EncodeNetBIOSName(int iOffset, uint8_t* pBuffer, const SNetBIOSName& record);

// Reads the encoded name at the offset of the packet into the record.
// Returns the bytes the name occupies at the offset (a pointer counts 2 and
// ends the count), 0 when it does not decode.
int ParseNetBIOSName(const uint8_t* pPacket, int iLength, int iOffset, SNetBIOSName& record);

// From the offset, follows compression pointers until a byte that is not one.
// Returns that byte's offset, or -1 when a pointer is cut off, points past
// iLength - 2, or the hops (counted in iHops, across calls) pass the limit.
int FollowNetBIOSNamePointers(const uint8_t* pPacket, int iLength, int iOffset, int& iHops);
