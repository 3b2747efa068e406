#pragma once
// Anything that offers a fixed list of texts to search by FindTextInList.

class ITextListSource {
public:
    // A null-terminated list of zero-terminated texts, or null when there is
    // none. The list stays valid while the source lives.
    virtual const wchar_t* const* GetTextList() const = 0;

protected:
    ~ITextListSource() = default;
};
