/*
 * Turns a table into a paged A4 PDF. AddModel flattens an item model into header texts and a flat
 * row list, where a parent row comes just before its children. Render then measures all texts with
 * the fonts it will draw them in, fixes the column widths, derives row heights from those widths,
 * splits the rows into pages and only then paints. Each stage uses the numbers of the one before,
 * so their order matters, and measuring and painting must keep the same fonts, padding and wrap
 * flags. Write renders everything in memory before passing the bytes to the file writer.
 */
#include "base/pdfreport.h"

#include "fileio.h"

#include <QAbstractItemModel>
#include <QBuffer>
#include <QDateTime>
#include <QFontMetrics>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>

namespace kelmo {

// Headers are replaced, but rows are appended to those already in Rows.
void PdfReport::AddModel(const QAbstractItemModel& model)
{
    Headers.clear();
    for (int c = 0; c < model.columnCount(); ++c)
        Headers << model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    AddRows(model, QModelIndex());
}

// Walks the tree depth first and recurses for a row whose first-column index has children. Nesting
// depth is not kept: a group inside a group becomes one more group line in the same flat list.
void PdfReport::AddRows(const QAbstractItemModel& model, const QModelIndex& parent)
{
    for (int r = 0; r < model.rowCount(parent); ++r) {
        const QModelIndex first = model.index(r, 0, parent);
        Row row;
        for (int c = 0; c < model.columnCount(parent); ++c)
            row.Cells << model.data(model.index(r, c, parent), Qt::DisplayRole).toString();
        if (model.hasChildren(first)) {
            row.Group = true;
            // Empty cells go, so the join in Render leaves no dangling dashes: "A", "", "B" prints
            // as "A — B".
            row.Cells.removeAll(QString());
            Rows.push_back(row);
            AddRows(model, first);
        } else {
            Rows.push_back(row);
        }
    }
}

namespace {

constexpr int kDpi = 300;

// Converts millimetres to device pixels at kDpi, cutting the fraction: mm(0.8) is 9.4, so 9.
int mm(double millimetres)
{
    return int(millimetres * kDpi / 25.4);
}

} // namespace

QByteArray PdfReport::Render() const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(kDpi);
    writer.setTitle(Title);
    writer.setCreator(QStringLiteral("Kelmo 1Ф"));
    // At least one column, because the widths below divide by this number even when there are no
    // headers.
    const int columns = std::max<int>(int(Headers.size()), 1);
    // Set before the painter starts, so that the first page already has this layout and the
    // viewport gives its size.
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4),
                                     columns > 5 ? QPageLayout::Landscape : QPageLayout::Portrait,
                                     QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter));
    QPainter painter(&writer);
    const QRect page = painter.viewport();
    const int width = page.width();

    QFont body(QStringLiteral("DejaVu Sans"));
    body.setStyleHint(QFont::SansSerif);
    body.setPointSizeF(columns > 8 ? 7 : 8.5);
    QFont bold = body;
    bold.setBold(true);
    QFont title = body;
    title.setPointSizeF(13);
    title.setBold(true);
    // Metrics are taken for the writer, not the screen, so that text widths come out in the same
    // 300 dpi pixels as the page.
    const QFontMetrics bodyMetrics(body, &writer);
    const QFontMetrics boldMetrics(bold, &writer);
    const int pad = mm(0.8);

    // Column widths: by the longest text of each column (header included), the page's width
    // shared out in that proportion, no column narrower than a share of its own.
    std::vector<int> want(static_cast<size_t>(columns), 1);
    // One cell counts for at most half the page width, so a single long text cannot take the room
    // of the other columns; it wraps instead. Cells beyond the header count are ignored.
    auto measure = [&](const QStringList& cells, const QFontMetrics& metrics) {
        for (int c = 0; c < cells.size() && c < columns; ++c)
            want[size_t(c)] = std::max(want[size_t(c)], std::min(metrics.horizontalAdvance(cells[c]), width / 2));
    };
    measure(Headers, boldMetrics);
    for (const Row& row : Rows)
        if (!row.Group)
            measure(row.Cells, bodyMetrics);
    long long total = 0;
    for (int w : want)
        total += w + 2 * pad;
    std::vector<int> widths(static_cast<size_t>(columns));
    // A third of an equal share. Raising narrow columns to it can push the sum over the page: with
    // width 2400 and padded wants 1000, 1000, 50, 50 the shares are 1142, 1142, 57, 57; the last
    // two become 200 and the sum is 2684.
    const int minimum = width / (columns * 3);
    for (int c = 0; c < columns; ++c)
        widths[size_t(c)] = std::max(minimum, int((want[size_t(c)] + 2 * pad) * double(width) / double(total)));
    int sum = 0;
    for (int w : widths)
        sum += w;
    // Shrink the widest columns until the table fits the page.
    while (sum > width) {
        // Each pass takes a tenth of the widest column, at least 1 and no more than the excess, so
        // the loop ends exactly at the page width. In the example above the cuts are 114, 114 and
        // 56, leaving 972, 1028, 200, 200.
        auto widest = std::max_element(widths.begin(), widths.end());
        const int cut = std::min(sum - width, std::max(1, *widest / 10));
        *widest -= cut;
        sum -= cut;
    }

    // Height of the tallest wrapped cell plus padding. The inner width and wrap flags must match
    // drawCells, or text would be cut; the height of 100000 just leaves wrapping unlimited.
    auto rowHeight = [&](const QStringList& cells, const QFontMetrics& metrics) {
        int h = metrics.height();
        for (int c = 0; c < cells.size() && c < columns; ++c) {
            const QRect r = metrics.boundingRect(QRect(0, 0, widths[size_t(c)] - 2 * pad, 100000),
                                                 Qt::TextWordWrap | Qt::TextWrapAnywhere, cells[c]);
            h = std::max(h, r.height());
        }
        return h + 2 * pad;
    };

    // The caption block on the first page, the header row on every page, the footer's line.
    const QString made =
        Made.isEmpty() ? QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) : Made;
    QStringList heading = Lines;
    heading << QStringLiteral("Дата и время: %1").arg(made);
    const QFontMetrics titleMetrics(title, &writer);
    // Must equal what the first page's caption block adds to y below, otherwise the rows run into
    // the footer or leave a gap.
    const int titleHeight = titleMetrics.height() + int(heading.size()) * bodyMetrics.height() + mm(3);
    const int headerHeight = rowHeight(Headers, boldMetrics);
    const int footerHeight = bodyMetrics.height() + mm(2);

    // Pages: the rows that fit on each.
    std::vector<int> heights;
    // Runs parallel to Rows: heights[r] belongs to Rows[r]. A group line is not wrapped, so it
    // gets one bold line.
    heights.reserve(Rows.size());
    for (const Row& row : Rows)
        heights.push_back(row.Group ? boldMetrics.height() + 2 * pad : rowHeight(row.Cells, bodyMetrics));
    std::vector<std::pair<size_t, size_t>> pages; // [first, end) of rows
    {
        size_t first = 0;
        bool firstPage = true;
        // Runs at least once, so a report without rows still gets a page with its caption. The end
        // == first test puts one row on a page even if it is too tall, since otherwise first would
        // never advance. With room 1000 and three rows of 400, two fit and the third opens the
        // next page.
        do {
            int room = page.height() - footerHeight - headerHeight - (firstPage ? titleHeight : 0);
            size_t end = first;
            while (end < Rows.size() && (heights[end] <= room || end == first)) {
                room -= heights[end];
                ++end;
            }
            pages.emplace_back(first, end);
            first = end;
            firstPage = false;
        } while (first < Rows.size());
    }

    const int pageCount = int(pages.size());
    for (int p = 0; p < pageCount; ++p) {
        if (p > 0)
            writer.newPage();
        int y = 0;
        if (p == 0) {
            painter.setFont(title);
            painter.drawText(QRect(0, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, Title);
            y += titleMetrics.height();
            painter.setFont(body);
            for (const QString& line : heading) {
                painter.drawText(QRect(0, y, width, bodyMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
                y += bodyMetrics.height();
            }
            y += mm(3);
        }
        // Draws a box for every column, also where the row has fewer cells, and moves y down by
        // the row's height.
        auto drawCells = [&](const QStringList& cells, int height, const QFont& font) {
            painter.setFont(font);
            int x = 0;
            for (int c = 0; c < columns; ++c) {
                const QRect cell(x, y, widths[size_t(c)], height);
                painter.drawRect(cell);
                if (c < cells.size())
                    painter.drawText(cell.adjusted(pad, pad, -pad, -pad),
                                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextWrapAnywhere, cells[c]);
                x += widths[size_t(c)];
            }
            y += height;
        };
        if (!Headers.isEmpty()) {
            // The fill comes first, as it would cover the header texts if painted after them. It
            // uses sum, the table's real width, which rounding can leave just under the page
            // width.
            painter.fillRect(QRect(0, y, sum, headerHeight), QColor(230, 230, 230));
            drawCells(Headers, headerHeight, bold);
        }
        for (size_t r = pages[size_t(p)].first; r < pages[size_t(p)].second; ++r) {
            const Row& row = Rows[r];
            if (row.Group) {
                painter.setFont(bold);
                const QRect line(0, y, sum, heights[r]);
                painter.drawRect(line);
                painter.drawText(line.adjusted(pad, pad, -pad, -pad), Qt::AlignLeft | Qt::AlignVCenter,
                                 row.Cells.join(QStringLiteral(" — ")));
                y += heights[r];
            } else {
                drawCells(row.Cells, heights[r], body);
            }
        }
        painter.setFont(body);
        painter.drawText(QRect(0, page.height() - bodyMetrics.height(), width, bodyMetrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter,
                         QStringLiteral("%1 — страница %2 из %3").arg(Title).arg(p + 1).arg(pageCount));
    }
    // Finishes the PDF; the document's closing part reaches the buffer only here, so bytes must
    // not be returned earlier.
    painter.end();
    return bytes;
}

void PdfReport::Write(const std::string& fileName) const
{
    const QByteArray bytes = Render();
    // The size is passed explicitly because PDF data may contain zero bytes.
    SafeFileWriter::writeFile(fileName, std::string_view(bytes.constData(), size_t(bytes.size())));
}

} // namespace kelmo
