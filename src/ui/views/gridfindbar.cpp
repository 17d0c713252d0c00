/*
 * Lays out a row of search controls and turns clicks and keys into the callbacks OnFind, OnLoadAll
 * and OnClosed, which the owner sets. It holds the search text, the column and the result text,
 * while the search itself runs behind OnFind. The first entry of the column list stands for all
 * columns, so list positions are one higher than column numbers wherever the two are converted.
 * The bar starts hidden; Open fills the list and shows it, Close hides it again.
 */
#include "views/gridfindbar.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace kelmo {

GridFindBar::GridFindBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pnlFind"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel(QStringLiteral("&Найти:"), this);
    edFind_ = new QLineEdit(this);
    edFind_->setObjectName(QStringLiteral("edFind"));
    edFind_->setClearButtonEnabled(true);
    edFind_->setMinimumWidth(180);
    // The buddy makes the label's Alt mnemonic move the keyboard into the text field.
    label->setBuddy(edFind_);
    cbFindColumn_ = new QComboBox(this);
    cbFindColumn_->setObjectName(QStringLiteral("cbFindColumn"));
    cbFindColumn_->setToolTip(QStringLiteral("Где искать"));
    auto tool = [this](const char* name, const QString& text, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setText(text);
        b->setToolTip(tip);
        return b;
    };
    btNext_ = tool("btFindNext", QStringLiteral("Далее"), QStringLiteral("Следующее совпадение (Enter, F3)"));
    btPrevious_ = tool("btFindPrevious", QStringLiteral("Назад"), QStringLiteral("Предыдущее совпадение (Shift+F3)"));
    btClose_ = tool("btFindClose", QStringLiteral("✕"), QStringLiteral("Закрыть поиск (Esc)"));
    lblResult_ = new QLabel(this);
    lblResult_->setObjectName(QStringLiteral("lblFindResult"));
    lblPartial_ = new QLabel(QStringLiteral("Поиск только среди загруженных записей"), this);
    lblPartial_->setObjectName(QStringLiteral("lblFindPartial"));
    btLoadAll_ = new QPushButton(QStringLiteral("Загрузить всё"), this);
    btLoadAll_->setObjectName(QStringLiteral("btFindLoadAll"));
    layout->addWidget(label);
    layout->addWidget(edFind_);
    layout->addWidget(cbFindColumn_);
    layout->addWidget(btNext_);
    layout->addWidget(btPrevious_);
    layout->addWidget(lblResult_);
    layout->addStretch(1);
    layout->addWidget(lblPartial_);
    layout->addWidget(btLoadAll_);
    layout->addWidget(btClose_);
    lblPartial_->hide();
    btLoadAll_->hide();

    connect(edFind_, &QLineEdit::returnPressed, this, [this] {
        // A callback may be left unset; calling an empty std::function would throw.
        if (OnFind)
            OnFind(true);
    });
    connect(btNext_, &QToolButton::clicked, this, [this] {
        if (OnFind)
            OnFind(true);
    });
    connect(btPrevious_, &QToolButton::clicked, this, [this] {
        if (OnFind)
            OnFind(false);
    });
    connect(btClose_, &QToolButton::clicked, this, [this] { Close(); });
    connect(btLoadAll_, &QPushButton::clicked, this, [this] {
        if (OnLoadAll)
            OnLoadAll();
    });
    // The last result no longer fits an edited text. textEdited fires for the user's typing only,
    // so SetText leaves the result as it is.
    connect(edFind_, &QLineEdit::textEdited, this, [this] { lblResult_->clear(); });
    // Esc closes the bar from its text and its column list before any shortcut of the window
    // sees the key.
    edFind_->installEventFilter(this);
    cbFindColumn_->installEventFilter(this);
    hide();
}

bool GridFindBar::eventFilter(QObject* watched, QEvent* event)
{
    // One press of Esc arrives twice. Accepting ShortcutOverride makes Qt deliver the key here as
    // a KeyPress instead of firing a shortcut, and only that second event closes the bar.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // While the column list is dropped down, Esc is let through so that it closes just the
        // list.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier &&
            !(watched == cbFindColumn_ && cbFindColumn_->view()->isVisible())) {
            event->accept();
            if (event->type() == QEvent::KeyPress)
                Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void GridFindBar::SetColumns(const QStringList& columns)
{
    // Position 0 is the entry for all columns and -1 is an empty list; neither is a caption to
    // look for again.
    const QString chosen = cbFindColumn_->currentIndex() > 0 ? cbFindColumn_->currentText() : QString();
    cbFindColumn_->clear();
    cbFindColumn_->addItem(QStringLiteral("Все столбцы"));
    cbFindColumn_->addItems(columns);
    // Example: B chosen from A, B, C and new captions B, C: indexOf gives 0, so position 1 is
    // selected. A caption that is gone falls back to all columns, and of equal captions the first
    // is taken.
    const int again = chosen.isEmpty() ? -1 : columns.indexOf(chosen);
    cbFindColumn_->setCurrentIndex(again >= 0 ? again + 1 : 0);
}

// May be called on a bar that is already open: the captions are refreshed and the text is selected
// again, so typing replaces it.
void GridFindBar::Open(const QStringList& columns)
{
    SetColumns(columns);
    show();
    edFind_->setFocus(Qt::ShortcutFocusReason);
    edFind_->selectAll();
}

void GridFindBar::Close()
{
    // Asked before hide(), because hiding takes the focus away from the fields. If the keyboard
    // was elsewhere, OnClosed is not called and the focus stays put.
    const bool had = edFind_->hasFocus() || cbFindColumn_->hasFocus();
    hide();
    if (had && OnClosed)
        OnClosed();
}

QString GridFindBar::Text() const
{
    return edFind_->text();
}

void GridFindBar::SetText(const QString& text)
{
    edFind_->setText(text);
}

int GridFindBar::Column() const
{
    // List position 0 gives -1 and position 3 gives column 2. SetColumns must have filled the list
    // first.
    return cbFindColumn_->currentIndex() - 1;
}

void GridFindBar::SetColumn(int column)
{
    // Expects -1 or an index into the captions last given to SetColumns.
    cbFindColumn_->setCurrentIndex(column + 1);
}

void GridFindBar::SetResult(const QString& text)
{
    lblResult_->setText(text);
}

QString GridFindBar::Result() const
{
    return lblResult_->text();
}

void GridFindBar::SetPartial(bool partial, bool loadAllEnabled)
{
    // The note and the button appear and vanish together, so loadAllEnabled shows only while
    // partial is true.
    lblPartial_->setVisible(partial);
    btLoadAll_->setVisible(partial);
    btLoadAll_->setEnabled(loadAllEnabled);
}

} // namespace kelmo
