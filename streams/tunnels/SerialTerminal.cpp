/*
 * Turns the operator's port name into a device path and opens it as a raw, exclusive terminal.
 * OpenSerialTerminal resolves the name, checks that the device is a terminal, and only then
 * changes its settings. Each failure after the open closes the descriptor, so the caller owns one
 * only when the result is not -1.
 */
#include "streams/tunnels/SerialTerminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

bool ResolveSerialTerminalPath(const std::wstring& name, std::string& path)
{
    if (name.empty())
        return false;
    if (name[0] == L'/') {
        path.clear();
        for (wchar_t c : name) {
            // Device paths are plain ASCII; anything else is not a name we open.
            if (c < 0x20 || c > 0x7E)
                return false;
            path += static_cast<char>(c);
        }
        return true;
    }
    // One to four digits keep the number at 9999 or below, so it cannot overflow. COM3 becomes
    // /dev/ttyS2, while COM0 and COM03 are refused.
    if (name.size() < 4 || name.size() > 7 || name.compare(0, 3, L"COM") != 0)
        return false;
    int iNumber = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < L'0' || name[i] > L'9')
            return false;
        iNumber = iNumber * 10 + (name[i] - L'0');
    }
    if (iNumber < 1 || name[3] == L'0')
        return false;
    path = "/dev/ttyS" + std::to_string(iNumber - 1);
    return true;
}

unsigned int SerialTerminalSpeed(int iBaudRate)
{
    struct SRate {
        int iRate;
        speed_t speed;
    };
    static constexpr SRate kRates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const SRate& rate : kRates)
        if (rate.iRate == iBaudRate)
            return rate.speed;
    // 0 equals B0, which means hang up in termios, so callers must not set it as a speed.
    return 0;
}

int OpenSerialTerminal(const std::wstring& name, int iBaudRate, int& iError)
{
    std::string path;
    if (!ResolveSerialTerminalPath(name, path)) {
        iError = ENOENT;
        return -1;
    }
    // O_NONBLOCK also keeps the open from waiting for a carrier signal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        iError = errno;
        return -1;
    }
    if (!isatty(fd)) {
        iError = ENOTTY;
        close(fd);
        return -1;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        // errno is saved before close, which may overwrite it.
        iError = errno;
        close(fd);
        return -1;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        iError = errno;
        close(fd);
        return -1;
    }
    cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // enables the receiver.
    settings.c_cflag |= CREAD | CLOCAL;
    if (iBaudRate > 0) {
        const speed_t speed = SerialTerminalSpeed(iBaudRate);
        if (speed != 0) {
            cfsetispeed(&settings, speed);
            cfsetospeed(&settings, speed);
        }
        // Stop bits and hardware flow control are not touched by cfmakeraw, so they are cleared
        // here.
        settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8;
        settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        iError = errno;
        close(fd);
        return -1;
    }
    iError = 0;
    return fd;
}
