// GridFindBar: the find bar above a table tab's grid (Ctrl+F). The text, the column («Все
// столбцы» or one), Enter or F3 for the next match and Shift+F3 for the previous one, Esc to
// close; a line saying what was found («Не найдено», «Поиск продолжен с начала»); in a table
// loaded by ranges, that only the records loaded are searched, and «Загрузить всё».
// The bar only asks: the tab finds (GridSearch) and moves the grid's current cell.
//
// GUI thread only.
#pragma once

#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kelmo {

class GridFindBar : public QWidget {
    Q_OBJECT
public:
    explicit GridFindBar(QWidget* parent = nullptr);

    // The tab's part: find forwards or backwards with the bar's text and column (-1: every
    // column); «Загрузить всё» pressed.
    std::function<void(bool forward)> OnFind;
    std::function<void()> OnLoadAll;
    // After the bar closed with the keyboard in it: the keyboard goes back to the grid.
    std::function<void()> OnClosed;

    // Opens the bar (the text selected, the keyboard in it) with the grid's column captions.
    void Open(const QStringList& columns);
    // The column captions again (another binding), keeping the chosen one where it still is.
    void SetColumns(const QStringList& columns);
    void Close();
    QString Text() const;
    int Column() const; // -1: «Все столбцы»
    void SetColumn(int column);
    void SetText(const QString& text);
    // What the last search found, shown in the bar.
    void SetResult(const QString& text);
    QString Result() const;
    // The note of a table loaded by ranges, with «Загрузить всё» (enabled when it may run).
    void SetPartial(bool partial, bool loadAllEnabled);

    QLineEdit* edFind() const { return edFind_; }
    QComboBox* cbFindColumn() const { return cbFindColumn_; }
    QLabel* lblFindPartial() const { return lblPartial_; }
    QPushButton* btFindLoadAll() const { return btLoadAll_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edFind_ = nullptr;
    QComboBox* cbFindColumn_ = nullptr;
    QToolButton* btNext_ = nullptr;
    QToolButton* btPrevious_ = nullptr;
    QToolButton* btClose_ = nullptr;
    QLabel* lblResult_ = nullptr;
    QLabel* lblPartial_ = nullptr;
    QPushButton* btLoadAll_ = nullptr;
};

} // namespace kelmo
