/*
 * Turns a record into the bytes to send. PrepareMessage first has BuildMessageText render the
 * record under a new root element, then asks the record for attached data. With none, the text
 * alone is the message; otherwise both are joined in the caller's memory block. The result points
 * into the caller's string or block, so these must stay alive and unchanged until the bytes have
 * been used.
 */
#include "records/messages/MessageText.h"

#include <cstdint>
#include <cstring>

#include "core/TraceScope.h"
#include "core/io/MemBlockPtr.h"
#include "core/log/LogLevel.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"

void BuildMessageText(IXMLAble& record, std::string& text)
{
    CTraceScope trace("MPM::CrXMLMessStr");
    CXMLDocument document;
    document.SetWriteDeclaration(false);
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    record.WriteXML(root);
    text.clear();
    document.ToUTF8Text(text);
}

bool PrepareMessage(IXMLAble& record, std::string& text, CMemBlockPtr& block, const void*& pBuffer, int& iLength,
                    IXMLLogger* pLogger)
{
    CTraceScope trace("MPM::PrMe");
    BuildMessageText(record, text);
    uint8_t** ppData = nullptr;
    const int32_t iAttached = record.GetAttachedData(&ppData);
    if (iAttached > 0 && ppData != nullptr && *ppData != nullptr) {
        // Summed in 64 bits because the total may pass INT32_MAX; it then skips Reserve and fails
        // like a refused allocation. A 300-byte text with 50 attached bytes needs 300 + 50 + 1 =
        // 351.
        const int64_t llTotal = static_cast<int64_t>(text.size()) + iAttached + 1;
        uint8_t* pJoined =
            llTotal <= INT32_MAX ? static_cast<uint8_t*>(block.Reserve(static_cast<int>(llTotal))) : nullptr;
        if (pJoined == nullptr) {
            if (pLogger != nullptr && pLogger->GetLogLevel() <= LOG_LEVEL_ERROR) {
                CXMLLogMessage message(L"Failed to allocate memory for message");
                message.AddInt64Parameter(L"Size", llTotal);
                message.Log(pLogger, LOG_LEVEL_ERROR);
            }
            return false;
        }
        std::memcpy(pJoined, text.data(), text.size());
        pJoined[text.size()] = 0;
        std::memcpy(pJoined + text.size() + 1, *ppData, static_cast<size_t>(iAttached));
        pBuffer = pJoined;
        iLength = static_cast<int>(llTotal);
        return true;
    }
    pBuffer = text.data();
    iLength = static_cast<int>(text.size());
    return true;
}
