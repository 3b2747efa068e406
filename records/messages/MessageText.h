#pragma once
// The text of one message: a cvn:Message document (no XML declaration) whose
// only child is the record, and the bytes a link sends for it.
#include <string>

class CMemBlockPtr;
class IXMLAble;
class IXMLLogger;

void BuildMessageText(IXMLAble& record, std::string& text);

// Fills the text and points at what to send: the text itself, or, for a
// record with attached data, the block holding the text, one zero byte and
// the data. False only when that block could not be allocated (logged at
// level 3 when the logger's level allows).
bool PrepareMessage(IXMLAble& record, std::string& text, CMemBlockPtr& block, const void*& pBuffer, int& iLength,
                    IXMLLogger* pLogger);
