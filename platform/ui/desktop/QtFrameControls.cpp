/*
 * Shows a tab control as a QTabBar whose tabs, texts and current tab are copied from the control
 * by messages. A map from window handle to bar joins the two, and the bar must be entered there
 * before the first update, which finds it through the map. When a person picks a tab, the control
 * is told first and the bar is then filled again from the control's answer.
 */
#include <QtCore/QPointer>
#include <QtWidgets/QTabBar>

#include <unordered_map>

#include "platform/ui/PropertySheet.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

std::unordered_map<HWND, QPointer<QTabBar>>& TabViews()
{
    static std::unordered_map<HWND, QPointer<QTabBar>> views;
    return views;
}

} // namespace

QWidget* CQtBackend::CreateFrameControlView(HWND hWnd, const std::wstring& className, QWidget* pParent)
{
    if (className != WC_TABCONTROL)
        return nullptr;
    auto* pTabs = new QTabBar(pParent);
    pTabs->setDrawBase(true);
    pTabs->setExpanding(false);
    pTabs->setAutoFillBackground(true);
    TabViews()[hWnd] = pTabs;
    // A person's tab is the layer's choice to make: the view goes back to
    // the layer's tab until the layer has taken it.
    QObject::connect(pTabs, &QTabBar::currentChanged, pTabs, [this, hWnd](int index) {
        UiTabChosenByUser(hWnd, index);
        UpdateFrameControlView(hWnd);
    });
    UpdateFrameControlView(hWnd);
    return pTabs;
}

void CQtBackend::UpdateFrameControlView(HWND hWnd)
{
    auto it = TabViews().find(hWnd);
    if (it == TabViews().end())
        return;
    QTabBar* pTabs = it->second;
    if (pTabs == nullptr || !IsWindow(hWnd)) {
        // The QPointer is null once Qt has deleted the bar, so a stale entry goes at the next
        // update.
        TabViews().erase(it);
        return;
    }
    // Without this, the changes below would come back as a person's choice.
    const QSignalBlocker blocker(pTabs);
    const auto count = static_cast<int>(SendMessage(hWnd, TCM_GETITEMCOUNT, 0, 0));
    while (pTabs->count() > count)
        pTabs->removeTab(pTabs->count() - 1);
    for (int i = 0; i < count; ++i) {
        TCITEM item;
        SendMessage(hWnd, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        const QString text = QString::fromWCharArray(item.text.c_str(), static_cast<qsizetype>(item.text.size()));
        if (i < pTabs->count())
            pTabs->setTabText(i, text);
        else
            pTabs->addTab(text);
    }
    pTabs->setCurrentIndex(static_cast<int>(SendMessage(hWnd, TCM_GETCURSEL, 0, 0)));
}
