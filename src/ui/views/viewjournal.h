// The "Журнал изменений" tab: the register book's writes, newest first, filtered by register,
// table, period, source and text, read a page at a time (JournalModel); the rows of the filter
// saved to a CSV file; the chosen rows' earlier values put back through the restore tab
// («Вернуть прежние значения», handed to whoever opened the tab: OnRevert).
//
// Threads: GUI thread only; the book's queries are short (a page, a count).
#pragma once

#include "dialogs/dialogservice.h"
#include "journal.h"

#include <QWidget>

#include <functional>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QToolBar;

namespace kelmo {

class JournalModel;

class ViewJournal : public QWidget {
    Q_OBJECT
public:
    explicit ViewJournal(QWidget* parent = nullptr);

    // The book shown; the filters' lists are filled from it and the newest writes shown.
    // EKelmo1Fdb when it cannot be opened.
    void SetJournal(Journal* journal);
    // Called with the chosen writes by «Вернуть прежние значения».
    std::function<void(const std::vector<BookWrite>&)> OnRevert;

    // ---- Components ----
    QToolBar* tbMain() const { return tbMain_; }
    QAction* aRefresh() const { return aRefresh_; } // applies the filters
    QAction* aExportCsv() const { return aExportCsv_; }
    QAction* aRevert() const { return aRevert_; }
    QAction* aClosesView() const { return aClosesView_; }
    QComboBox* cbRegister() const { return cbRegister_; } // "" (all) or a serial number
    QLineEdit* edTable() const { return edTable_; }
    QLineEdit* edSince() const { return edSince_; }
    QLineEdit* edUntil() const { return edUntil_; }
    QComboBox* cbSource() const { return cbSource_; } // data: a BookSource code, "" for all
    QLineEdit* edText() const { return edText_; }
    QTableView* tvWrites() const { return tvWrites_; }
    JournalModel* mdWrites() const { return mdWrites_; }
    QLabel* lblCount() const { return lblCount_; }
    FileDialogOptions dgSave;

    // ---- Handlers ----
    void aRefreshExecute(QAction* Sender);
    void aExportCsvExecute(QAction* Sender);
    void aRevertExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    void UpdateActions();

    // The filters as the operator set them. EKelmo1Fdb for a table or date that cannot be read.
    WriteFilter CurrentFilter() const;

private:
    RegisterBook& Book();

    QToolBar* tbMain_ = nullptr;
    QAction* aRefresh_ = nullptr;
    QAction* aExportCsv_ = nullptr;
    QAction* aRevert_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QComboBox* cbRegister_ = nullptr;
    QLineEdit* edTable_ = nullptr;
    QLineEdit* edSince_ = nullptr;
    QLineEdit* edUntil_ = nullptr;
    QComboBox* cbSource_ = nullptr;
    QLineEdit* edText_ = nullptr;
    QTableView* tvWrites_ = nullptr;
    JournalModel* mdWrites_ = nullptr;
    QLabel* lblCount_ = nullptr;

    Journal* Journal_ = nullptr;
};

} // namespace kelmo
