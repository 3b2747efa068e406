// List and tree views on the desktop: a QTreeView over a model that reads
// the layer's rows or nodes. A change signals only what it touched; a
// person's pointer and keys in the view go to the layer as the messages
// the view's procedure takes, so the layer's own hit tests decide, the
// same as headless.
#include <QtCore/QAbstractItemModel>
#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTreeView>

#include <unordered_map>

#include "platform/ui/Input.h"
#include "platform/ui/ItemViewState.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

QString ItemText(const std::wstring& text)
{
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

// Each image becomes a QIcon once (per image list change).
QIcon ImageIcon(HIMAGELIST hImages, int image)
{
    static std::unordered_map<uint64_t, QIcon> icons;
    uint64_t serial = 0;
    // This first call asks for the serial alone, which is the cache key; the pixels are fetched
    // only when the serial has no icon yet.
    if (!UiImageListPixels(hImages, image, nullptr, nullptr, nullptr, &serial))
        return QIcon();
    const auto it = icons.find(serial);
    if (it != icons.end())
        return it->second;
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    UiImageListPixels(hImages, image, &pixels, &width, &height, nullptr);
    const QImage picture(reinterpret_cast<const uchar*>(pixels.data()), width, height, width * 4,
                         QImage::Format_ARGB32_Premultiplied);
    // QImage only wraps the vector's memory, so the copy gives the picture pixels of its own
    // before the vector goes. A row is width * 4 bytes: 64 for an image 16 wide.
    const QIcon icon(QPixmap::fromImage(picture.copy()));
    // This bounds the cache: it can reach 4097 icons, and the next new image empties it before
    // being added. Icons already handed out are shared copies and stay valid.
    if (icons.size() > 4096)
        icons.clear();
    icons.emplace(serial, icon);
    return icon;
}

// A list view's rows and columns.
class CListViewModel final : public QAbstractTableModel {
public:
    CListViewModel(HWND hWnd, QObject* pParent) : QAbstractTableModel(pParent), m_hWnd(hWnd) {}
    int rowCount(const QModelIndex& parent) const override
    {
        // A valid parent is a cell, and cells have no children; the tree view asks for them all
        // the same. When the window's state is gone the model simply reads as empty.
        const SListViewState* pState = UiFindListViewState(m_hWnd);
        return parent.isValid() || pState == nullptr ? 0 : static_cast<int>(pState->rows.size());
    }
    int columnCount(const QModelIndex& parent) const override
    {
        const SListViewState* pState = UiFindListViewState(m_hWnd);
        return parent.isValid() || pState == nullptr ? 0 : static_cast<int>(pState->columns.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const SListViewState* pState = UiFindListViewState(m_hWnd);
        // Rows are read live from the layer and not held here, so an index made before a change
        // may point past the end; it then gets an empty value.
        if (pState == nullptr || index.row() < 0 || static_cast<size_t>(index.row()) >= pState->rows.size())
            return QVariant();
        if (role == Qt::DisplayRole)
            return ItemText(UiListViewCellText(m_hWnd, index.row(), index.column()));
        if (role == Qt::DecorationRole && index.column() == 0)
            return ImageIcon(pState->hImages[LVSIL_SMALL], pState->rows[static_cast<size_t>(index.row())].image);
        return QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        const SListViewState* pState = UiFindListViewState(m_hWnd);
        if (pState == nullptr || orientation != Qt::Horizontal || section < 0 ||
            static_cast<size_t>(section) >= pState->columns.size())
            return QVariant();
        const SListColumn& column = pState->columns[static_cast<size_t>(section)];
        if (role == Qt::DisplayRole)
            return ItemText(column.text);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignVCenter) |
                                       (column.fmt == LVCFMT_CENTER ? Qt::AlignHCenter
                                        : column.fmt == LVCFMT_RIGHT ? Qt::AlignRight : Qt::AlignLeft));
        return QVariant();
    }
    // The layer has changed already; the view hears only what moved.
    void Inserted(int first, int last)
    {
        beginInsertRows(QModelIndex(), first, last);
        endInsertRows();
    }
    // Opens a removal that Removed closes. The two form a pair around the layer's own erasing, and
    // no other model change may come between them.
    void Removing(int first, int last) { beginRemoveRows(QModelIndex(), first, last); }
    void Removed() { endRemoveRows(); }
    void Reset()
    {
        beginResetModel();
        endResetModel();
    }
    void Changed(int first, int last)
    {
        Q_EMIT dataChanged(index(first, 0), index(last, std::max(columnCount(QModelIndex()) - 1, 0)));
    }
    void Columns(int count)
    {
        // A new column count needs a full reset, because the header makes its sections from the
        // model's count; with the same count only the titles are announced. m_columns starts at 0,
        // so the first column to appear causes a reset.
        if (count != m_columns) {
            m_columns = count;
            Reset();
            return;
        }
        Q_EMIT headerDataChanged(Qt::Horizontal, 0, std::max(count - 1, 0));
    }

private:
    HWND m_hWnd;
    int m_columns = 0;
};

// A tree view's nodes; an index holds its node's handle, so a dead one
// finds nothing.
class CTreeViewModel final : public QAbstractItemModel {
public:
    CTreeViewModel(HWND hWnd, QObject* pParent) : QAbstractItemModel(pParent), m_hWnd(hWnd) {}
    // An invalid index stands for the hidden root, as is usual in Qt models, so top-level nodes
    // are simply the root's children. The result is null when the tree's state is gone or the
    // handle no longer names a node.
    STreeNode* Node(const QModelIndex& index) const
    {
        if (!index.isValid()) {
            STreeViewState* pState = UiFindTreeViewState(m_hWnd);
            return pState != nullptr ? &pState->root : nullptr;
        }
        return UiTreeNode(m_hWnd, static_cast<HTREEITEM>(index.internalPointer()));
    }
    // Finds the row by searching the parent's children, so the cost grows with the number of
    // siblings; the third child gets row 2. The root has no parent and gives an invalid index,
    // which is how Qt names the top level.
    QModelIndex IndexOf(const STreeNode* pNode) const
    {
        if (pNode == nullptr || pNode->pParent == nullptr)
            return QModelIndex();
        const auto& siblings = pNode->pParent->children;
        for (size_t i = 0; i < siblings.size(); ++i)
            if (siblings[i].get() == pNode)
                return createIndex(static_cast<int>(i), 0, pNode->hItem);
        return QModelIndex();
    }
    QModelIndex index(int row, int column, const QModelIndex& parent) const override
    {
        const STreeNode* pParent = Node(parent);
        if (pParent == nullptr || column != 0 || row < 0 || static_cast<size_t>(row) >= pParent->children.size())
            return QModelIndex();
        return createIndex(row, 0, pParent->children[static_cast<size_t>(row)]->hItem);
    }
    QModelIndex parent(const QModelIndex& child) const override
    {
        const STreeNode* pNode = child.isValid() ? Node(child) : nullptr;
        // For a top-level node pParent is the root, which IndexOf turns into the invalid index
        // that Qt expects here.
        return pNode != nullptr ? IndexOf(pNode->pParent) : QModelIndex();
    }
    int rowCount(const QModelIndex& parent) const override
    {
        const STreeNode* pNode = Node(parent);
        return pNode != nullptr ? static_cast<int>(pNode->children.size()) : 0;
    }
    int columnCount(const QModelIndex&) const override { return 1; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const STreeNode* pNode = index.isValid() ? Node(index) : nullptr;
        const STreeViewState* pState = UiFindTreeViewState(m_hWnd);
        if (pNode == nullptr || pState == nullptr)
            return QVariant();
        if (role == Qt::DisplayRole)
            return ItemText(pNode->text);
        if (role == Qt::DecorationRole)
            return ImageIcon(pState->hImages, (pNode->state & TVIS_SELECTED) != 0 ? pNode->selectedImage : pNode->image);
        return QVariant();
    }
    void Inserted(const STreeNode* pNode)
    {
        // The row is the node's place among its siblings, so the node must already be linked under
        // its parent when this runs.
        const QModelIndex at = IndexOf(pNode);
        beginInsertRows(IndexOf(pNode->pParent), at.row(), at.row());
        endInsertRows();
    }
    void Removing(const STreeNode* pNode)
    {
        // The node must still be linked under its parent here, or its row could not be found.
        // Removed takes no node because Qt keeps the range given now.
        const QModelIndex at = IndexOf(pNode);
        beginRemoveRows(IndexOf(pNode->pParent), at.row(), at.row());
    }
    void Removed() { endRemoveRows(); }
    void Reset()
    {
        beginResetModel();
        endResetModel();
    }
    void Changed(const STreeNode* pNode)
    {
        const QModelIndex at = IndexOf(pNode);
        Q_EMIT dataChanged(at, at);
    }

private:
    HWND m_hWnd;
};

// Rows drawn where the layer's layout puts their parts: the full-row band
// of a selected row, the icon, the text and the grid lines.
class CItemRowDelegate final : public QStyledItemDelegate {
public:
    CItemRowDelegate(HWND hWnd, bool bTree, QObject* pParent) : QStyledItemDelegate(pParent), m_hWnd(hWnd), m_bTree(bTree) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Only the width is Qt's. The height is the layer's constant, so that a pointer position
        // falls on the same row in the view and in the layer's hit test.
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), m_bTree ? kTreeViewRowHeight : kListViewRowHeight);
    }
    void paint(QPainter* pPainter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (m_bTree)
            PaintNode(pPainter, option, index);
        else
            PaintCell(pPainter, option, index);
    }

private:
    void PaintCell(QPainter* pPainter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const SListViewState* pState = UiFindListViewState(m_hWnd);
        if (pState == nullptr || static_cast<size_t>(index.row()) >= pState->rows.size() ||
            static_cast<size_t>(index.column()) >= pState->columns.size())
            return;
        const SListRow& row = pState->rows[static_cast<size_t>(index.row())];
        const bool bFullRow = (pState->exStyle & LVS_EX_FULLROWSELECT) != 0;
        // Selection is read from the layer's row and not from option.state, so what is painted
        // follows the layer even where Qt's selection model differs.
        const bool bSelected = (row.state & LVIS_SELECTED) != 0;
        QRect cell = option.rect;
        int left = cell.left() + 2;
        if (index.column() == 0) {
            const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
            int cx = 0;
            int cy = 0;
            if (ImageList_GetIconSize(pState->hImages[LVSIL_SMALL], &cx, &cy)) {
                const QRect place(cell.left() + kListViewIconMargin, cell.top() + (cell.height() - cy) / 2, cx, cy);
                // The text starts after the icon's place even if this row has no icon, which keeps
                // the texts of a column aligned. QRect::right() is the last pixel inside: a 16
                // wide icon at x 4 ends at 19, so left becomes 20.
                left = place.right() + 1;
                if (!icon.isNull())
                    icon.paint(pPainter, place);
            }
        }
        const QRect band(left, cell.top(), cell.right() - left + 1, cell.height());
        // In column 0 the highlight begins after the icon, while other columns are filled whole,
        // and only with full-row selection. The text colour below repeats this condition and must
        // change along with it, or text could be unreadable on its background.
        if (bSelected && (bFullRow || index.column() == 0))
            pPainter->fillRect(index.column() == 0 ? band : cell, option.palette.highlight());
        const SListColumn& column = pState->columns[static_cast<size_t>(index.column())];
        const Qt::Alignment align = Qt::AlignVCenter | (column.fmt == LVCFMT_CENTER ? Qt::AlignHCenter
                                                        : column.fmt == LVCFMT_RIGHT ? Qt::AlignRight : Qt::AlignLeft);
        const QRect text = band.adjusted(2, 0, -2, 0);
        pPainter->setPen(bSelected && (bFullRow || index.column() == 0) ? option.palette.highlightedText().color()
                                                                        : option.palette.text().color());
        pPainter->drawText(text, static_cast<int>(align),
                           option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
        // Each cell draws just its bottom and right edges; the neighbours above and to the left
        // supply the other two, so no line is doubled.
        if ((pState->exStyle & LVS_EX_GRIDLINES) != 0) {
            pPainter->setPen(QColor(0xD0, 0xD0, 0xD0));
            pPainter->drawLine(cell.bottomLeft(), cell.bottomRight());
            pPainter->drawLine(cell.topRight(), cell.bottomRight());
        }
    }
    void PaintNode(QPainter* pPainter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        const STreeViewState* pState = UiFindTreeViewState(m_hWnd);
        const STreeNode* pNode = UiTreeNode(m_hWnd, static_cast<HTREEITEM>(index.internalPointer()));
        if (pState == nullptr || pNode == nullptr)
            return;
        const QRect cell = option.rect;
        int left = cell.left();
        int cx = 0;
        int cy = 0;
        if (ImageList_GetIconSize(pState->hImages, &cx, &cy)) {
            const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
            const QRect place(left, cell.top() + (cell.height() - cy) / 2, cx, cy);
            if (!icon.isNull())
                icon.paint(pPainter, place);
            // The space is taken even when the node has no icon to draw: with icons 16 wide the
            // label starts 18 pixels into the cell.
            left += cx + 2;
        }
        QFont font = option.font;
        // Bold has to be set before measuring, since bold text is usually wider and the label's
        // width comes from these metrics. A text 50 wide gets a label of 54, drawn 2 pixels in.
        font.setBold((pNode->state & TVIS_BOLD) != 0);
        const QFontMetrics metrics(font);
        const QString text = ItemText(pNode->text);
        const QRect label(left, cell.top(), metrics.horizontalAdvance(text) + 4, cell.height());
        // A drop target is highlighted just like a selected node, though it need not be selected.
        const bool bSelected = (pNode->state & (TVIS_SELECTED | TVIS_DROPHILITED)) != 0;
        if (bSelected)
            pPainter->fillRect(label, option.palette.highlight());
        pPainter->setFont(font);
        pPainter->setPen(bSelected ? option.palette.highlightedText().color() : option.palette.text().color());
        pPainter->drawText(label.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
    }

    HWND m_hWnd;
    bool m_bTree;
};

// The view's pointer and keys become the procedure's messages, at the
// view's own coordinates (its client area); the wheel stays Qt's, whose
// scrolling comes back as the first row shown.
class CItemViewInput final : public QObject {
public:
    CItemViewInput(HWND hWnd, QTreeView* pView) : QObject(pView), m_hWnd(hWnd), m_pView(pView) {}

protected:
    // Returning true keeps an event from the QTreeView, so Qt never selects, expands or moves the
    // caret by itself; the layer decides, and the result comes back through ItemsChanged. Focus
    // and all types not listed pass on to Qt.
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override
    {
        switch (pEvent->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            auto* pMouse = static_cast<QMouseEvent*>(pEvent);
            auto* pWidget = qobject_cast<QWidget*>(pWatched);
            // Events arrive from the rows' viewport, the header's viewport or the view itself, and
            // mapping them to the view gives one coordinate system. Under a header 24 high, a
            // click at y 5 in the rows is sent as y 29.
            const QPoint at = pWidget != nullptr ? pWidget->mapTo(m_pView, pMouse->position().toPoint()) : QPoint();
            const QEvent::Type type = pEvent->type();
            const int iStep = type == QEvent::MouseButtonPress ? 0 : type == QEvent::MouseButtonRelease ? 1 : 2;
            const UINT uMsg = type == QEvent::MouseMove ? WM_MOUSEMOVE : QtButtonMessage(pMouse->button(), iStep);
            // A button without a message gives 0: nothing is posted, but the event is still
            // consumed.
            if (uMsg != 0)
                UiPostMouseInput(m_hWnd, uMsg, QtMouseKeys(pMouse->buttons(), pMouse->modifiers()), POINT{at.x(), at.y()});
            // Setting the focus raises a FocusIn, unless the view has it already, and that event
            // comes through this same filter, where the layer is told.
            if (pEvent->type() == QEvent::MouseButtonPress && m_pView->focusPolicy() != Qt::NoFocus)
                m_pView->setFocus(Qt::MouseFocusReason);
            return true;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            auto* pKey = static_cast<QKeyEvent*>(pEvent);
            if (pKey->key() == Qt::Key_Tab || pKey->key() == Qt::Key_Backtab) {
                // Only the press moves the focus. The release is swallowed without a message, so
                // one stroke of Tab moves one step.
                if (pEvent->type() == QEvent::KeyPress)
                    UiPostDialogTab(m_hWnd, pKey->key() == Qt::Key_Backtab || (pKey->modifiers() & Qt::ShiftModifier));
                return true;
            }
            // While a key is held Qt sends release and press pairs. Dropping the repeated releases
            // leaves the layer a run of presses and one release at the end.
            if (pEvent->type() == QEvent::KeyRelease && pKey->isAutoRepeat())
                return true;
            const QString text = pKey->text();
            // Just a single UTF-16 unit counts as a character. Arrow keys, which have no text, and
            // characters outside the basic plane, which take two units, are sent as 0.
            const wchar_t character = text.size() == 1 ? static_cast<wchar_t>(text.at(0).unicode()) : 0;
            UiPostKeyInput(m_hWnd, QtVirtualKey(pKey->key()), pEvent->type() == QEvent::KeyRelease,
                           (pKey->modifiers() & Qt::AltModifier) != 0, pKey->isAutoRepeat(), character);
            return true;
        }
        case QEvent::FocusIn:
            // When the layer has given this window the focus itself, there is nothing to report;
            // without the test its own change would return as a person's.
            if (GetFocus() != m_hWnd && IsWindow(m_hWnd))
                UiFocusByUser(m_hWnd);
            return false;
        default:
            return false;
        }
    }

private:
    HWND m_hWnd;
    QTreeView* m_pView;
};

// The QPointer is already null when the view's destroyed signal arrives, so the bare address is
// kept beside it to tell whose entry this is. It is compared and never dereferenced.
struct SItemView {
    QPointer<QTreeView> pView;
    const void* pKey = nullptr;  // the view's address, for its end
    bool bTree = false;
};

std::unordered_map<HWND, SItemView>& ItemViews()
{
    // The map is never freed, so a view that is destroyed while the program's statics are being
    // torn down can still look up its entry.
    static auto* pViews = new std::unordered_map<HWND, SItemView>();
    return *pViews;
}

// Returns null for a window without a live view, and in that case leaves *pbTree untouched.
QTreeView* ViewOf(HWND hWnd, bool* pbTree)
{
    const auto it = ItemViews().find(hWnd);
    if (it == ItemViews().end() || it->second.pView.isNull())
        return nullptr;
    *pbTree = it->second.bTree;
    return it->second.pView.data();
}

void ApplyListColumns(HWND hWnd, QTreeView* pView)
{
    const SListViewState* pState = UiFindListViewState(hWnd);
    if (pState == nullptr)
        return;
    // The count must come first: it may reset the model, and the header has no section to resize
    // until it has seen the new columns.
    static_cast<CListViewModel*>(pView->model())->Columns(static_cast<int>(pState->columns.size()));
    QHeaderView* pHeader = pView->header();
    for (size_t i = 0; i < pState->columns.size(); ++i)
        pHeader->resizeSection(static_cast<int>(i), pState->columns[i].width);
}

void SyncListRows(HWND hWnd, QTreeView* pView, int first, int last)
{
    const SListViewState* pState = UiFindListViewState(hWnd);
    if (pState == nullptr)
        return;
    QItemSelectionModel* pSelection = pView->selectionModel();
    // With its signals blocked the selection model does not make the view repaint, so ListChanged
    // asks for that itself at its end.
    const QSignalBlocker blocker(pSelection);
    QItemSelection select;
    QItemSelection deselect;
    const int columns = std::max<int>(static_cast<int>(pState->columns.size()) - 1, 0);
    // The range is clipped to the rows that exist: with 5 rows, a change of 3 to 9 handles rows 3
    // and 4. Rows outside it keep the selection they had.
    for (int row = std::max(first, 0); row <= last && static_cast<size_t>(row) < pState->rows.size(); ++row) {
        const QItemSelectionRange range(pView->model()->index(row, 0), pView->model()->index(row, columns));
        ((pState->rows[static_cast<size_t>(row)].state & LVIS_SELECTED) != 0 ? select : deselect).append(range);
    }
    pSelection->select(deselect, QItemSelectionModel::Deselect);
    pSelection->select(select, QItemSelectionModel::Select);
}

void SyncScroll(QTreeView* pView, int top)
{
    QScrollBar* pBar = pView->verticalScrollBar();
    // Without the blocker, valueChanged would post the layer's own scroll position back to it as
    // if a person had scrolled.
    const QSignalBlocker blocker(pBar);
    // Qt lays out lazily, so the bar's range may lag behind the layer, and setValue clamps to it.
    // With a maximum of 10 and a top of 12, the view would stop at 10.
    if (pBar->maximum() < top)
        pBar->setMaximum(top);
    pBar->setValue(top);
}

// Expansion, the caret and the scroll of the whole tree, after a reset.
void SyncTree(HWND hWnd, QTreeView* pView)
{
    auto* pModel = static_cast<CTreeViewModel*>(pView->model());
    STreeViewState* pState = UiFindTreeViewState(hWnd);
    if (pState == nullptr)
        return;
    const QSignalBlocker blocker(pView);
    std::vector<const STreeNode*> nodes{&pState->root};
    // Walks the tree level by level while the vector grows, hence the index and not an iterator,
    // which push_back could invalidate. With A and B at the top and A1 under A, the order is root,
    // A, B, A1.
    for (size_t i = 0; i < nodes.size(); ++i)
        for (const auto& pChild : nodes[i]->children) {
            pView->setExpanded(pModel->IndexOf(pChild.get()), (pChild->state & TVIS_EXPANDED) != 0);
            nodes.push_back(pChild.get());
        }
    const QSignalBlocker blockSelection(pView->selectionModel());
    pView->selectionModel()->clearSelection();
    // The reset has dropped Qt's selection, so it is set again from the layer; if hSelected names
    // no node it stays empty.
    if (const STreeNode* pSelected = UiTreeNode(hWnd, pState->hSelected))
        pView->selectionModel()->select(pModel->IndexOf(pSelected), QItemSelectionModel::Select);
    SyncScroll(pView, pState->top);
}

void TreeChanged(HWND hWnd, QTreeView* pView, const SItemsChange& change)
{
    auto* pModel = static_cast<CTreeViewModel*>(pView->model());
    // Null when the handle names no node, as for a change that concerns the whole tree; the cases
    // that need a node check for it.
    STreeNode* pNode = UiTreeNode(hWnd, change.hItem);
    switch (change.kind) {
    case EItemsChange::Inserted:
        if (pNode != nullptr)
            pModel->Inserted(pNode);
        break;
    case EItemsChange::Removing:
        if (pNode != nullptr)
            pModel->Removing(pNode);
        break;
    case EItemsChange::Removed:
        pModel->Removed();
        break;
    case EItemsChange::Reset:
    case EItemsChange::Reordered:
        // A reset makes Qt forget expansion, selection and scroll, so SyncTree has to follow each
        // one.
        pModel->Reset();
        SyncTree(hWnd, pView);
        break;
    case EItemsChange::Changed:
        if (pNode != nullptr) {
            const QModelIndex at = pModel->IndexOf(pNode);
            pModel->Changed(pNode);
            {
                const QSignalBlocker blocker(pView);
                pView->setExpanded(at, (pNode->state & TVIS_EXPANDED) != 0);
            }
            const QSignalBlocker blockSelection(pView->selectionModel());
            // Selects or deselects this node alone; the others keep their state in Qt until a
            // change of their own or a SyncTree.
            pView->selectionModel()->select(at, (pNode->state & TVIS_SELECTED) != 0 ? QItemSelectionModel::Select
                                                                                    : QItemSelectionModel::Deselect);
            if (STreeViewState* pState = UiFindTreeViewState(hWnd))
                SyncScroll(pView, pState->top);
        }
        break;
    case EItemsChange::Scrolled:
        if (STreeViewState* pState = UiFindTreeViewState(hWnd))
            SyncScroll(pView, pState->top);
        break;
    case EItemsChange::Columns:
    case EItemsChange::Style:
        pModel->Reset();
        SyncTree(hWnd, pView);
        break;
    }
    // The blockers above also silence the signals by which the view would repaint itself, so the
    // repaint is asked for here.
    pView->viewport()->update();
}

void ListChanged(HWND hWnd, QTreeView* pView, const SItemsChange& change)
{
    auto* pModel = static_cast<CListViewModel*>(pView->model());
    // The last row is inclusive, and a count below 1 is taken as one row: first 3 with count 2
    // gives 4, with count 0 gives 3.
    const int last = change.first + std::max(change.count, 1) - 1;
    switch (change.kind) {
    case EItemsChange::Inserted:
        pModel->Inserted(change.first, last);
        SyncListRows(hWnd, pView, change.first, last);
        break;
    case EItemsChange::Removing:
        pModel->Removing(change.first, last);
        break;
    case EItemsChange::Removed:
        pModel->Removed();
        break;
    case EItemsChange::Reset:
        pModel->Reset();
        // Widths are applied again after the reset, along with any change in the number of
        // columns.
        ApplyListColumns(hWnd, pView);
        break;
    case EItemsChange::Changed:
        pModel->Changed(change.first, last);
        SyncListRows(hWnd, pView, change.first, last);
        break;
    case EItemsChange::Columns:
        ApplyListColumns(hWnd, pView);
        break;
    case EItemsChange::Reordered:
    case EItemsChange::Style:
        // Cells are read from the layer by row number, so after a reorder it is enough to announce
        // every row as changed. An empty list is skipped, as its range would run from 0 to -1.
        if (pModel->rowCount(QModelIndex()) > 0)
            pModel->Changed(0, pModel->rowCount(QModelIndex()) - 1);
        break;
    case EItemsChange::Scrolled:
        break;
    }
    // The scroll is matched after every kind of change, which is why Scrolled has nothing of its
    // own to do.
    if (const SListViewState* pState = UiFindListViewState(hWnd))
        SyncScroll(pView, pState->top);
    pView->viewport()->update();
}

} // namespace

QWidget* CQtBackend::CreateItemView(HWND hWnd, const std::wstring& className, DWORD style, QWidget* pParent)
{
    const bool bList = className == WC_LISTVIEW;
    const bool bTree = className == WC_TREEVIEW;
    if (!bList && !bTree)
        return nullptr;
    auto* pView = new QTreeView(pParent);
    // The client area is the widget's: no frame moves the rows.
    pView->setFrameShape(QFrame::NoFrame);
    // Holds because the delegate gives every row of a view the same height, and spares Qt from
    // measuring each one.
    pView->setUniformRowHeights(true);
    // Makes the scroll bar count rows and not pixels, so its value can be exchanged directly with
    // the layer's top row.
    pView->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    pView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    pView->setSelectionMode(QAbstractItemView::MultiSelection);
    // The right button then arrives as ordinary presses and releases, which the input filter
    // passes to the layer.
    pView->setContextMenuPolicy(Qt::PreventContextMenu);
    pView->setItemDelegate(new CItemRowDelegate(hWnd, bTree, pView));
    pView->setFocusPolicy((style & WS_TABSTOP) != 0 ? Qt::StrongFocus : Qt::ClickFocus);
    if (bList) {
        pView->setModel(new CListViewModel(hWnd, pView));
        pView->setRootIsDecorated(false);
        pView->setIndentation(0);
        pView->setSelectionBehavior(QAbstractItemView::SelectRows);
        pView->setAllColumnsShowFocus(true);
        QHeaderView* pHeader = pView->header();
        pHeader->setFixedHeight(kListViewHeaderHeight);
        pHeader->setMinimumSectionSize(0);
        pHeader->setStretchLastSection(false);
        // A person cannot drag the sections; their widths come from the layer through
        // ApplyListColumns.
        pHeader->setSectionResizeMode(QHeaderView::Fixed);
        pHeader->setSectionsClickable(false);
        pHeader->setSectionsMovable(false);
        pHeader->setVisible((style & LVS_NOCOLUMNHEADER) == 0);
        // The header has a viewport of its own, so it needs its own filter for clicks on the
        // titles to reach the layer.
        pHeader->viewport()->installEventFilter(new CItemViewInput(hWnd, pView));
        ApplyListColumns(hWnd, pView);
    } else {
        pView->setModel(new CTreeViewModel(hWnd, pView));
        pView->setHeaderHidden(true);
        pView->setIndentation(kTreeViewIndent);
        pView->setRootIsDecorated((style & TVS_LINESATROOT) != 0);
        // Expansion follows TVIS_EXPANDED alone; setExpanded still works with this switched off.
        pView->setItemsExpandable(false);
        pView->setExpandsOnDoubleClick(false);
    }
    auto* pInput = new CItemViewInput(hWnd, pView);
    // Both objects are watched because mouse events go to the viewport, while keys and focus go to
    // the view.
    pView->viewport()->installEventFilter(pInput);
    pView->installEventFilter(pInput);
    // SyncScroll blocks this signal, so what is posted here is Qt's own scrolling, such as the
    // wheel.
    QObject::connect(pView->verticalScrollBar(), &QScrollBar::valueChanged, pView,
                     [hWnd](int value) { PostMessage(hWnd, kUiItemViewScrolledMessage, static_cast<WPARAM>(value), 0); });
    const void* pKey = pView;
    // From here on ItemsChanged can find the view. An older entry for the same handle is
    // overwritten.
    ItemViews()[hWnd] = SItemView{pView, pKey, bTree};
    // The view is half gone by then: only its address is compared.
    QObject::connect(pView, &QObject::destroyed, [hWnd, pKey] {
        const auto it = ItemViews().find(hWnd);
        // If a newer view has taken over the handle, the address differs and its entry stays.
        if (it != ItemViews().end() && it->second.pKey == pKey)
            ItemViews().erase(it);
    });
    return pView;
}

void CQtBackend::ItemsChanged(HWND hWnd, const SItemsChange& change)
{
    bool bTree = false;
    // A change for a window without a view can be dropped, since the models hold no copy of the
    // rows or nodes that could fall behind.
    QTreeView* pView = ViewOf(hWnd, &bTree);
    if (pView == nullptr)
        return;
    if (bTree)
        TreeChanged(hWnd, pView, change);
    else
        ListChanged(hWnd, pView, change);
}

void CQtBackend::DragImageChanged()
{
    // One small window of its own follows the pointer; it takes no input.
    static QPointer<QLabel> pImage;
    const SUiDragImage drag = UiCurrentDragImage();
    // The end of a drag deletes the window, while a drag that is only hidden keeps it for the next
    // time it is shown.
    if (!drag.bDragging) {
        // Never inside one of its own events: it takes none.
        delete pImage.data();
        return;
    }
    if (!drag.bShown) {
        if (!pImage.isNull())
            pImage->hide();
        return;
    }
    if (pImage.isNull()) {
        pImage = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
        pImage->setObjectName(QStringLiteral("CorvaneDragImage"));
        pImage->setAttribute(Qt::WA_TransparentForMouseEvents);
        pImage->setAttribute(Qt::WA_ShowWithoutActivating);
    }
    std::vector<uint32_t> pixels;
    // The count must match the size exactly, or QImage would read beyond the vector: 32 by 32
    // needs 1024 pixels. On a mismatch the window is left as it was.
    if (!UiDragImagePixels(&pixels) || pixels.size() != static_cast<size_t>(drag.width) * static_cast<size_t>(drag.height))
        return;
    const QImage picture(reinterpret_cast<const uchar*>(pixels.data()), drag.width, drag.height, drag.width * 4,
                         QImage::Format_ARGB32_Premultiplied);
    pImage->setPixmap(QPixmap::fromImage(picture.copy()));
    pImage->resize(drag.width, drag.height);
    POINT origin;
    if (drag.hWndLock != nullptr)
        ClientToScreen(drag.hWndLock, &origin);
    // The hotspot is subtracted so that this point of the picture, not its corner, lies at the
    // drag position: origin 100, position 40 and hotspot 8 put the left edge at 132.
    pImage->move(origin.x + drag.position.x - drag.hotspot.x, origin.y + drag.position.y - drag.hotspot.y);
    pImage->show();
}
