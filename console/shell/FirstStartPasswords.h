#pragma once
// Passwords that a session leaves to the first start. An administrator's
// entry in the session's user password table, or any entry of its device
// password table, that gives neither a password nor a hash would admit the
// empty password; it gets a random one instead. Only
// its hash is kept, in a store of this user's (the access tables' own XML
// form, mode 0600), so later starts of any session that leaves the same
// entry open use the same password and show nothing. The session file
// itself is never written here: the shipped one may sit in a read-only tree.
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"

// A password made now, to be shown once and then forgotten.
struct SFirstStartPassword {
    std::string label;     // "web administrator", "device"
    std::string name;      // the entry's key as its XML text
    std::string password;  // plain; never logged to a file
};

// "web administrator: admin, password: ...", "device: 1, password: ...";
// without the password when bWithPassword is false (for logs that outlive
// the terminal).
std::string FormatFirstStartPassword(const SFirstStartPassword& made, bool bWithPassword);

// Completes the entries of a cvn:AccessPermissionTables element that give no
// password: with the hash the store at storePath keeps for the same key,
// else with a new password whose hash goes into the element and the store.
// The new ones are appended to made. False when a new hash could not be
// stored (no store path, a store that does not parse, a failed write): the
// password then holds for this run only.
bool CompleteFirstStartPasswords(const CXMLElement& tables, const std::wstring& storePath,
                                 std::vector<SFirstStartPassword>& made);
