#pragma once
// The local serial device of a serial-port tunnel. The operator names it
// in the console settings: the absolute path of a terminal device, or
// "COMn" for /dev/ttyS(n-1). It is a device of the operator's choice, not
// a file under a root, so it does not go through the path helper; what
// guards it is that it must exist and be a terminal.
#include <string>

// The device path for the name; false for any other form of name.
bool ResolveSerialTerminalPath(const std::wstring& name, std::string& path);

// Opens the terminal read-write, non-blocking, without making it the
// controlling terminal, and takes it exclusively. Raw mode always; with a
// baud rate above 0 also that speed (an unknown rate keeps the port's own),
// 8 data bits, no parity, one stop bit and no flow control. The descriptor,
// or -1 with the errno in iError (ENOTTY for a file that is no terminal,
// ENOENT for a name of another form).
int OpenSerialTerminal(const std::wstring& name, int iBaudRate, int& iError);

// The termios speed constant of a rate; 0 when the rate has none.
unsigned int SerialTerminalSpeed(int iBaudRate);
