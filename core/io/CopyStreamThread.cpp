/*
 * Moves stream data into a writer in two ways: a self-deleting thread object leaves the loop to
 * the buffer's own WriteTo, while the free function runs its own read and write loop in the
 * caller's thread.
 */
#include "core/io/CopyStreamThread.h"

#include <vector>

#include "core/TraceScope.h"
#include "core/io/SafeStreamBuffer.h"

CCopyStreamThread::CCopyStreamThread(CSafeStreamBuffer* pReader, IStreamWriter* pWriter)
    : m_psrReader(pReader), m_pswWriter(pWriter)
{
}

CCopyStreamThread::~CCopyStreamThread() = default;

int CCopyStreamThread::ThreadMain(uintptr_t)
{
    CTraceScope scope("CST::thMain");
    CSafeStreamBuffer* pReader = m_psrReader.Get();
    STraceVariable readerVariable;
    InitTraceVariable(&readerVariable, "m_psrReader", &pReader, TracePointer);
    AddTraceVariable(&scope, &readerVariable);
    if (pReader != nullptr)
        pReader->WriteTo(m_pswWriter.Get());
    // Releases both references; the buffer may go with them.
    scope.Leave();
    // The object must have been allocated with new, and nothing may touch a member from here on.
    delete this;
    return 0;
}

void CopyStream(IStreamReader* pReader, IStreamWriter* pWriter, int iMinimum, int iChunkSize)
{
    if (pReader == nullptr || pWriter == nullptr)
        return;
    if (iChunkSize > 0) {
        std::vector<char> chunk(static_cast<size_t>(iChunkSize));
        const int iLeast = iMinimum < 1 ? 1 : iMinimum;
        for (;;) {
            const int iRead = pReader->Read(chunk.data(), iLeast, iChunkSize);
            if (iRead > 0)
                pWriter->Write(chunk.data(), iRead);
            else if (!pReader->IsReadable())
                break;
        }
    }
    // Also reached when iChunkSize is 0 or less, so the writer still gets its end.
    pWriter->EndOfStream();
}
