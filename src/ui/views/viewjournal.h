// The "Журнал изменений" tab: the register book's writes, newest first, filtered by register,
// table, period, source, text and operation, read a page at a time (JournalModel); one
// operation's writes together («Записи операции», or a double click), the operation described
// above them; the rows of the filter saved to a CSV file; the chosen rows' earlier values put
// back through the restore tab («Вернуть прежние значения», handed to whoever opened the tab:
// OnRevert); the book's chain checked («Проверить журнал»), its result and head shown.
//
// Threads: GUI thread, but for the check of the chain, which runs as a job (it reads the whole
// book, a page at a time); the other queries are short (a page, a count).
#pragma once

#include "dialogs/dialogservice.h"
#include "jobs/jobthread.h"
#include "journal.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QTimer;
class QToolBar;

namespace kelmo {

class JournalModel;

class ViewJournal : public QWidget {
    Q_OBJECT
public:
    explicit ViewJournal(QWidget* parent = nullptr);

    // The book shown; the filters' lists are filled from it and the newest writes shown.
    // EKelmo1Fdb when it cannot be opened. A book found damaged and moved aside is said (a
    // warning, and above the grid): the history shown starts now.
    void SetJournal(Journal* journal);
    // That warning, for the views that open the book (once per book moved aside).
    static void SayBookNotice(QWidget* parent, Journal* journal, QLabel* shownIn = nullptr);
    // Called with the chosen writes by «Вернуть прежние значения».
    std::function<void(const std::vector<BookWrite>&)> OnRevert;

    // ---- Components ----
    QToolBar* tbMain() const { return tbMain_; }
    QAction* aRefresh() const { return aRefresh_; } // applies the filters
    QAction* aExportCsv() const { return aExportCsv_; }
    QAction* aSavePdf() const { return aSavePdf_; }
    QAction* aRevert() const { return aRevert_; }
    QAction* aShowOperation() const { return aShowOperation_; } // the chosen row's operation alone
    QAction* aVerify() const { return aVerify_; }
    QAction* aClosesView() const { return aClosesView_; }
    QComboBox* cbRegister() const { return cbRegister_; } // "" (all) or a serial number
    QLineEdit* edTable() const { return edTable_; }
    QLineEdit* edSince() const { return edSince_; }
    QLineEdit* edUntil() const { return edUntil_; }
    QComboBox* cbSource() const { return cbSource_; } // data: a BookSource code, "" for all
    QLineEdit* edText() const { return edText_; }
    QLineEdit* edOperation() const { return edOperation_; } // an operation's number, or empty
    QLabel* lblOperation() const { return lblOperation_; }  // that operation, described
    QLabel* lblNotice() const { return lblNotice_; }        // the book moved aside, when it was
    QLabel* lblVerify() const { return lblVerify_; }        // the last check of the chain
    bool VerifyRunning() const { return Jobs_.Running(); }
    QTableView* tvWrites() const { return tvWrites_; }
    JournalModel* mdWrites() const { return mdWrites_; }
    QLabel* lblCount() const { return lblCount_; }
    FileDialogOptions dgSave;

    // ---- Handlers ----
    void aRefreshExecute(QAction* Sender);
    void aExportCsvExecute(QAction* Sender);
    void aSavePdfExecute(QAction* Sender);
    void aRevertExecute(QAction* Sender);
    void aShowOperationExecute(QAction* Sender);
    void aVerifyExecute(QAction* Sender);
    void aClosesViewExecute(QAction* Sender);
    void UpdateActions();

    // The filters as the operator set them. EKelmo1Fdb for a table or date that cannot be read.
    WriteFilter CurrentFilter() const;

private:
    RegisterBook& Book();

    QToolBar* tbMain_ = nullptr;
    QAction* aRefresh_ = nullptr;
    QAction* aExportCsv_ = nullptr;
    QAction* aSavePdf_ = nullptr;
    QAction* aRevert_ = nullptr;
    QAction* aShowOperation_ = nullptr;
    QAction* aVerify_ = nullptr;
    QAction* aClosesView_ = nullptr;
    QComboBox* cbRegister_ = nullptr;
    QLineEdit* edTable_ = nullptr;
    QLineEdit* edSince_ = nullptr;
    QLineEdit* edUntil_ = nullptr;
    QComboBox* cbSource_ = nullptr;
    QLineEdit* edText_ = nullptr;
    QLineEdit* edOperation_ = nullptr;
    QLabel* lblOperation_ = nullptr;
    QLabel* lblNotice_ = nullptr;
    QLabel* lblVerify_ = nullptr;
    QTableView* tvWrites_ = nullptr;
    JournalModel* mdWrites_ = nullptr;
    QLabel* lblCount_ = nullptr;
    QTimer* tmVerify_ = nullptr; // copies the check's progress to lblVerify_

    Journal* Journal_ = nullptr;
    // The check's progress, written by its job, read by tmVerify_.
    struct VerifyProgress {
        std::atomic<int64_t> Done{0};
        std::atomic<int64_t> Total{0};
    };
    std::shared_ptr<VerifyProgress> Verifying_;
    JobRunner Jobs_{this, "Журнал изменений ещё проверяется: дождитесь окончания проверки"};
};

} // namespace kelmo
