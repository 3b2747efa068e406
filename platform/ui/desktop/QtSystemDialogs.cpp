/*
 * Runs a request for a colour, folder or file as a modal Qt dialog and writes the answer back into
 * the same request. False means that no dialog was shown, as when headless; true means that one
 * ran, and bOk then tells whether it was accepted. Colours and filters are converted on the way
 * in, and the chosen colour, path and filter index on the way out.
 */
#include <QtWidgets/QColorDialog>
#include <QtWidgets/QFileDialog>

#include "platform/ui/SystemDialogs.h"
#include "platform/ui/desktop/QtBackend.h"

namespace {

QString DialogText(const std::wstring& text)
{
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

// The one place where a COLORREF (red in the low byte) meets a QColor.
QColor ColourOfColorref(COLORREF colour)
{
    return QColor(GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

COLORREF ColorrefOfColour(const QColor& colour)
{
    return RGB(static_cast<BYTE>(colour.red()), static_cast<BYTE>(colour.green()), static_cast<BYTE>(colour.blue()));
}

// "JPEG files (*.jpg)" with "*.jpg" stays as it is; a description without
// its patterns gets them, as Qt reads them from the last parentheses.
QString NameFilter(const std::pair<std::wstring, std::wstring>& filter)
{
    // Patterns come separated by semicolons and Qt wants spaces: "Images" with "*.png;*.bmp"
    // becomes "Images (*.png *.bmp)".
    QString patterns = DialogText(filter.second);
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    const QString description = DialogText(filter.first);
    if (description.endsWith(QStringLiteral("(") + patterns + QStringLiteral(")")))
        return description;
    return description + QStringLiteral(" (") + patterns + QStringLiteral(")");
}

} // namespace

bool CQtBackend::AskSystemDialog(SSystemDialogRequest& request)
{
    if (UiIsHeadless())
        return false;
    if (m_bQtQuitSet && m_waitLevels.empty())
        ClearQtQuit();
    QWidget* pOwner = WidgetOf(request.hWndOwner);
    QWidget* pParent = pOwner != nullptr ? pOwner->window() : nullptr;
    if (request.kind == ESystemDialog::Colour) {
        // Qt keeps its custom colours once for the whole process, so this request's sixteen are
        // loaded before its dialog opens.
        for (int i = 0; i < 16; ++i)
            QColorDialog::setCustomColor(i, ColourOfColorref(request.customColours[static_cast<size_t>(i)]));
        QColorDialog dialog(ColourOfColorref(request.colour), pParent);
        dialog.setOption(QColorDialog::DontUseNativeDialog);
        dialog.setWindowTitle(DialogText(request.caption));
        request.bOk = dialog.exec() == QDialog::Accepted;
        // On cancel the request keeps the colour it came with.
        if (request.bOk)
            request.colour = ColorrefOfColour(dialog.selectedColor());
        // Read back even after a cancel, so custom colours the user defined are not lost with the
        // dialog.
        for (int i = 0; i < 16; ++i)
            request.customColours[static_cast<size_t>(i)] = ColorrefOfColour(QColorDialog::customColor(i));
        return true;
    }
    // Always Qt's own dialog, so that it works the same off screen; the
    // layer asks before replacing a file.
    QFileDialog dialog(pParent, DialogText(request.caption), DialogText(request.initialFolder));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (request.kind == ESystemDialog::Folder) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setAcceptMode(request.kind == ESystemDialog::SaveFile ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // Only an open request with OFN_FILEMUSTEXIST insists on an existing file; otherwise a
        // name typed for a new file is accepted.
        dialog.setFileMode(request.kind == ESystemDialog::OpenFile && (request.flags & OFN_FILEMUSTEXIST) != 0
                               ? QFileDialog::ExistingFile
                               : QFileDialog::AnyFile);
        QStringList filters;
        for (const auto& filter : request.filters)
            filters << NameFilter(filter);
        if (!filters.isEmpty()) {
            dialog.setNameFilters(filters);
            // The index counts from zero, and one outside the list selects the first filter.
            dialog.selectNameFilter(filters.value(request.filterIndex, filters.front()));
        }
        if (!request.initialName.empty())
            dialog.selectFile(DialogText(request.initialName));
    }
    request.bOk = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (request.bOk) {
        request.path = dialog.selectedFiles().front().toStdWString();
        // If two filters read the same, this finds the first of them. A filter that is not in the
        // list gives -1, and the request's index then stays as it was.
        const qsizetype index = dialog.nameFilters().indexOf(dialog.selectedNameFilter());
        request.filterIndex = index >= 0 ? static_cast<int32_t>(index) : request.filterIndex;
    }
    return true;
}
