#pragma once
// The browser host on Qt WebEngine: a QWebEngineView inside the host's
// window, on the desktop backend (any Qt platform, off-screen included).
// The engine is for trusted content only: a page loads nothing but Qt's
// own resources, files under the page folder and the http(s) hosts named
// here. Nothing outside this folder sees Qt.
#include <string>
#include <vector>

struct SWebEngineBrowserSettings {
    // Written pages resolve their relative addresses here; empty: the
    // folder "pages" of the program folder.
    std::string pageFolder;
    // "host" (any port) or "host:port"; http and https only. Empty: none.
    std::vector<std::string> allowedHosts;
    // A script call that has not finished by then gives false.
    int scriptCallTimeoutMs = 10000;
    // Create and Clear give false when no empty document came by then.
    int emptyDocumentTimeoutMs = 5000;
};

// In the program's main, before the layer starts its backend (the engine
// needs Qt's shared GL contexts from the start); again to change the
// settings for later requests and calls.
void RegisterWebEngineBrowserHost(const SWebEngineBrowserSettings& settings = SWebEngineBrowserSettings());
