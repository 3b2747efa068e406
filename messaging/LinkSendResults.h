#pragma once
// What a link's sends complete with when they fail (0 is success), and the
// header bytes its traffic counters add to each packet.
constexpr int kFormatCannotCarry = -784;
constexpr int kNotOpen = -785;
constexpr int kSendTaskNotScheduled = -786;
constexpr int kNoRoom = -789;
constexpr int kNoMemory = -790;
constexpr int kRefused = -793;
constexpr int kNoConnection = -798;
constexpr int kSendFailed = -800;

constexpr int kTcpOverhead = 40;
constexpr int kDatagramOverhead = 28;
