#include "net/OutputPass.h"

#include <cstddef>

namespace {

struct SPassState {
    int iDepth = 0;
    std::vector<IDeferredOutput*> waiting;
};

thread_local SPassState t_pass;

}  // namespace

COutputPass::COutputPass()
{
    ++t_pass.iDepth;
}

COutputPass::~COutputPass()
{
    if (t_pass.iDepth == 1)
        FlushNow();
    --t_pass.iDepth;
}

bool COutputPass::IsOpen()
{
    return t_pass.iDepth > 0;
}

bool COutputPass::Defer(IDeferredOutput* pOutput)
{
    if (t_pass.iDepth == 0 || pOutput == nullptr)
        return false;
    pOutput->AddRef();
    t_pass.waiting.push_back(pOutput);
    return true;
}

void COutputPass::FlushNow()
{
    // A flush may complete blocks whose handlers send again and so defer
    // more: those wait in the list too, and go out in this same loop.
    for (size_t i = 0; i < t_pass.waiting.size(); ++i) {
        IDeferredOutput* pOutput = t_pass.waiting[i];
        pOutput->FlushDeferredOutput();
        pOutput->Release();
    }
    t_pass.waiting.clear();
}
