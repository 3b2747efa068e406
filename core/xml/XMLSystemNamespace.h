#pragma once
// The system's XML namespace URI, bound to the prefix cvn: in every document
// and by every peer. A setting: "urn:corvane:cvn" unless the program sets
// another value at start.
#include <string>

// Never null; valid for the life of the process.
const wchar_t* GetSystemXMLNamespaceURI();
// Meant for start-up, before documents are built. A value set earlier stays
// readable, so threads still holding it are safe.
void SetSystemXMLNamespaceURI(const std::wstring& uri);
