/*
 * Turns the layer's menus into Qt ones: a window's menu becomes a QMenuBar across its top, and a
 * tracked menu becomes a QMenu run modally at a point. Both read their items with UiMenuItems and
 * build them through PopupOf and ActionOf, while FillMenu and PopupOf call each other for nested
 * popups. The bBar flag carries the one difference down the tree: a bar's action sends its command
 * when triggered, while a tracked menu's action comes back from exec and its id becomes the
 * result.
 */
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

const char* const kMenuBarName = "corvane-menu-bar";

QString MenuText(const std::wstring& text)
{
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

// Keeps the bar across the top of its window as the window's size changes.
class CMenuBarKeeper final : public QObject {
public:
    // The bar is the keeper's parent, so deleting the bar ends the filter too. The bar must
    // already have a parent widget, since it is used here at once.
    CMenuBarKeeper(QMenuBar* pBar) : QObject(pBar), m_pBar(pBar) { pBar->parentWidget()->installEventFilter(this); }

    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        if (pEvent->type() == QEvent::Resize && pWatched == m_pBar->parentWidget())
            m_pBar->setGeometry(0, 0, m_pBar->parentWidget()->width(), kMenuBarHeight);
        // False lets the resize travel on to the window, which still has to handle it.
        return false;
    }

private:
    QMenuBar* m_pBar;
};

// A popup that holds one of its own menus is shown this deep at most.
constexpr int kMenuDepthMaximum = 16;

void FillMenu(QMenu* pMenu, HMENU hMenu, HWND hWndOwner, bool bBar, int iDepth);

// A popup's items are the layer's as they are when it opens, after its
// owner heard WM_INITMENUPOPUP.
QMenu* PopupOf(QWidget* pParent, const SMenuItemView& item, int iPos, HWND hWndOwner, bool bBar, int iDepth)
{
    auto* pPopup = new QMenu(MenuText(item.text), pParent);
    const HMENU hPopup = item.hPopup;
    // The values are captured by copy because item refers into a vector that is gone by the time
    // the popup opens. With pPopup as context, the connection ends with the popup.
    QObject::connect(pPopup, &QMenu::aboutToShow, pPopup, [pPopup, hPopup, iPos, hWndOwner, bBar, iDepth] {
        UiInitMenuPopup(hWndOwner, hPopup, iPos);
        FillMenu(pPopup, hPopup, hWndOwner, bBar, iDepth);
    });
    // Filled now as well as on opening, so the whole tree is built before anything shows. A menu
    // that holds itself would recurse here without end but for the depth limit: FillMenu at depth
    // 16 skips further popups.
    FillMenu(pPopup, hPopup, hWndOwner, bBar, iDepth);
    return pPopup;
}

QAction* ActionOf(QObject* pParent, const SMenuItemView& item, HWND hWndOwner, bool bBar)
{
    auto* pAction = new QAction(MenuText(item.text), pParent);
    pAction->setData(item.uID);
    pAction->setEnabled(item.bEnabled);
    pAction->setCheckable(item.bChecked);
    pAction->setChecked(item.bChecked);
    // A bar's command goes to the window's queue; a popup of TrackPopupMenu
    // gives its choice back from exec.
    if (bBar) {
        // Copied, as item does not outlive the caller's loop.
        const UINT uID = item.uID;
        QObject::connect(pAction, &QAction::triggered, pAction, [hWndOwner, uID] { UiMenuBarCommand(hWndOwner, uID); });
    }
    return pAction;
}

void FillMenu(QMenu* pMenu, HMENU hMenu, HWND hWndOwner, bool bBar, int iDepth)
{
    // Old actions and popups go later: one of them may be what runs now.
    for (QAction* pAction : pMenu->actions()) {
        pMenu->removeAction(pAction);
        // A submenu's action belongs to the submenu, not to pMenu, so it is spared here and goes
        // with its menu in the next loop.
        if (pAction->parent() == pMenu)
            pAction->deleteLater();
    }
    for (QMenu* pChild : pMenu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
        pChild->deleteLater();
    const std::vector<SMenuItemView> items = UiMenuItems(hMenu);
    // The index counts separators too, so a popup hears its position in the layer's menu and not
    // its place among the popups.
    for (size_t i = 0; i < items.size(); ++i) {
        const SMenuItemView& item = items[i];
        if (item.bSeparator)
            pMenu->addSeparator();
        else if (item.hPopup != nullptr && iDepth < kMenuDepthMaximum)
            pMenu->addMenu(PopupOf(pMenu, item, static_cast<int>(i), hWndOwner, bBar, iDepth + 1))->setEnabled(item.bEnabled);
        else if (item.hPopup != nullptr)
            continue;
        else
            pMenu->addAction(ActionOf(pMenu, item, hWndOwner, bBar));
    }
}

// Looks at this menu's own items only, not into submenus. With duplicate ids the first one wins.
QAction* FindAction(QMenu* pMenu, UINT uID)
{
    for (QAction* pAction : pMenu->actions())
        if (pAction->menu() == nullptr && !pAction->isSeparator() && pAction->data().toUInt() == uID)
            return pAction;
    return nullptr;
}

} // namespace

void CQtBackend::MenuBarChanged(HWND hWnd)
{
    QWidget* pWidget = WidgetOf(hWnd);
    if (pWidget == nullptr || !pWidget->isWindow())
        return;
    auto* pBar = pWidget->findChild<QMenuBar*>(QString::fromLatin1(kMenuBarName), Qt::FindDirectChildrenOnly);
    const HMENU hMenu = GetMenu(hWnd);
    // Without a menu the bar goes at once; deleting a null pointer does nothing when there was
    // none.
    if (hMenu == nullptr) {
        delete pBar;
        return;
    }
    if (pBar == nullptr) {
        pBar = new QMenuBar(pWidget);
        pBar->setObjectName(QString::fromLatin1(kMenuBarName));
        // Keeps the bar inside the window even on platforms that would move it to a global menu
        // bar.
        pBar->setNativeMenuBar(false);
        pBar->setFixedHeight(kMenuBarHeight);
        new CMenuBarKeeper(pBar);
    }
    // The keeper only answers later resizes, so the first placement has to happen here.
    pBar->setGeometry(0, 0, pWidget->width(), kMenuBarHeight);
    for (QAction* pAction : pBar->actions()) {
        pBar->removeAction(pAction);
        pAction->deleteLater();
    }
    for (QMenu* pChild : pBar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
        pChild->deleteLater();
    const std::vector<SMenuItemView> items = UiMenuItems(hMenu);
    for (size_t i = 0; i < items.size(); ++i) {
        const SMenuItemView& item = items[i];
        if (item.bSeparator)
            continue;
        if (item.hPopup != nullptr)
            pBar->addMenu(PopupOf(pBar, item, static_cast<int>(i), hWnd, true, 1))->setEnabled(item.bEnabled);
        else
            pBar->addAction(ActionOf(pBar, item, hWnd, true));
    }
    pBar->show();
    pBar->raise();
}

int64_t CQtBackend::TrackMenu(HMENU hMenu, POINT screen, HWND hWndOwner)
{
    // The result is -1 when no menu can be shown, 0 when nothing was chosen, and otherwise the
    // chosen item's id.
    UINT uScripted = 0;
    const bool bScripted = UiTakeScriptedMenuChoice(&uScripted);
    if (!bScripted && UiIsHeadless())
        return -1;
    if (m_bQtQuitSet && m_waitLevels.empty())
        ClearQtQuit();
    QWidget* pOwner = WidgetOf(hWndOwner);
    QMenu menu(pOwner != nullptr ? pOwner->window() : nullptr);
    FillMenu(&menu, hMenu, hWndOwner, false, 0);
    // The monitor of the point, else the desktop's work area.
    RECT area = WorkArea();
    if (const QScreen* pScreen = QGuiApplication::screenAt(QPoint(screen.x, screen.y))) {
        const QRect available = pScreen->availableGeometry();
        // Right and bottom lie one past the last pixel in a RECT, while QRect::right() is the last
        // pixel itself. A screen at 0 with width 1920 gives 1920 here, not 1919.
        area = RECT{available.left(), available.top(), available.left() + available.width(), available.top() + available.height()};
    }
    const QSize size = menu.sizeHint();
    const POINT at = UiPlacePopup(screen, size.width(), size.height(), area);
    if (bScripted) {
        // The choice is made in the open menu, as a person's keys make it.
        QMenu* pMenu = &menu;
        // Must be queued before exec: the zero timer fires only once the menu's own event loop
        // runs, when the menu is open.
        QTimer::singleShot(0, pMenu, [pMenu, uScripted] {
            QAction* pAction = FindAction(pMenu, uScripted);
            // A missing or disabled item closes the menu, so exec returns null and the result is
            // 0.
            if (pAction == nullptr || !pAction->isEnabled()) {
                pMenu->close();
                return;
            }
            pMenu->setActiveAction(pAction);
            QTest::keyClick(pMenu, Qt::Key_Return);
        });
    }
    QAction* pChosen = menu.exec(QPoint(at.x, at.y));
    return pChosen != nullptr ? static_cast<int64_t>(pChosen->data().toUInt()) : 0;
}
