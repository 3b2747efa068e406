#pragma once
// The bytes of the resolver's two small protocols: a DNS query for the
// address (type A) of a dotted name, and a NetBIOS name query (type NB) for
// a name without dots; and the reading of their answers. Pure coding: the
// resolver owns the buffer, the sending and the status. All 16-bit fields
// are big-endian.
#include <cstdint>
#include <string>

constexpr int NAME_QUERY_BUFFER_SIZE = 272;
constexpr int DNS_SERVER_PORT = 53;
constexpr int NETBIOS_NAME_SERVICE_PORT = 137;
constexpr uint16_t DNS_TYPE_A = 0x0001;
constexpr uint16_t DNS_TYPE_NB = 0x0020;
constexpr uint16_t DNS_CLASS_IN = 0x0001;
// Shorter datagrams are never read as answers.
constexpr int NAME_ANSWER_LENGTH_MIN = 26;
// Compression pointers that reading one DNS name follows at most.
constexpr int DNS_NAME_POINTER_HOPS_MAX = 32;
// The longest dotted text a DNS name expands to.
constexpr size_t DNS_NAME_TEXT_MAX = 255;

// Zeroes the buffer and builds the query for the address of the name: each
// '.'-separated part as a length byte and its bytes, then a 0 byte (the name
// is used as it stands). Returns the length to send, 12 + name + 4, or 0
// when the question would not fit the buffer.
int BuildDNSQuery(uint8_t (&buffer)[NAME_QUERY_BUFFER_SIZE], uint16_t wTransactionId, const char* szHostName);

// Zeroes the buffer and builds the broadcast NetBIOS name query of the name
// (suffix 0x00). Returns the length to send: always the whole buffer.
int BuildNetBIOSQuery(uint8_t (&buffer)[NAME_QUERY_BUFFER_SIZE], uint16_t wTransactionId, const char* szHostName);

// Expands the DNS name at the cursor of the packet into dotted text and
// moves the cursor past it. Zero bytes before the name are skipped. False
// when the name runs past the packet, grows past 255 bytes, or a pointer
// leads outside the packet or round in circles.
bool ParseDNSName(int& iCursor, const uint8_t* pPacket, int iLength, std::string& text);

// Reads an answer to a query. In NetBIOS mode (an answer from port 137) the
// owner names are NetBIOS names and the question section may be absent.
// Returns EResolutionStatusResolved with the address (network byte order)
// of the first address record, else the outcome: 8 empty, 9 too short,
// 10 unexpected or no usable record, 11 no answers, 14 parse error. Never
// reads past the length.
int ReadNameQueryAnswer(const uint8_t* pData, int iLength, bool bNetBIOS, uint32_t& dwAddress);

// The question of a message that carries exactly one: its name, type and
// class. False when the count is not 1 or the question does not parse.
bool ReadDNSQuestion(const uint8_t* pData, int iLength, std::string& name, uint16_t& wType, uint16_t& wClass);
