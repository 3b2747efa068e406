#pragma once
// The calling thread's return addresses with their symbols, one line each:
// "0x%p - %s\r\n", or "0x%p\r\n" for an address without a symbol ("%p"
// gives all 16 upper-case hex digits). Symbols come from the dynamic symbol
// tables, so programs link with -rdynamic. Safe in a fault handler once the
// unwinder has been loaded (the signal set-up does that).

// Returns the bytes written into the room (no terminating NUL; a line is
// added only when it and one byte more fit). "No backtrace:\r\n" when no
// address could be captured.
int WriteBackTrace(char* buffer, int room);
