#pragma once
// Copying a stream into a writer: on a thread of its own from a safe stream
// buffer, or in the calling thread from any reader.
#include <cstdint>

#include "core/SimpleThread.h"
#include "core/StickyHolder.h"
#include "core/io/StreamReader.h"
#include "core/io/StreamWriter.h"

class CSafeStreamBuffer;

// Holds a reference to the buffer and to the writer; the thread body copies
// until the buffer's stream ends and then deletes the object.
class CCopyStreamThread : public CSimpleThread {
public:
    CCopyStreamThread(CSafeStreamBuffer* pReader, IStreamWriter* pWriter);
    ~CCopyStreamThread() override;

    int ThreadMain(uintptr_t param) override;

private:
    CStickyPtr<CSafeStreamBuffer> m_psrReader;
    CStickyPtr<IStreamWriter> m_pswWriter;
};

// Reads up to iChunkSize bytes at a time (at least iMinimum per read, and at
// least 1, so that an empty reader blocks rather than spins) and writes what
// was read, until a read returns nothing and the reader is no longer
// readable; then ends the writer's stream.
void CopyStream(IStreamReader* pReader, IStreamWriter* pWriter, int iMinimum, int iChunkSize);
