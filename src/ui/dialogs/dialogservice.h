// Every message box and file dialog of the program goes through one dialog service, so the
// program can be driven by tests with scripted answers. The default service shows Qt's own
// dialogs; setInstance replaces it (tests) and setInstance(nullptr) restores it.
//
// Also here: how an error reaches the operator (reportError), the program's standard error box
// and the guard every action handler runs in.
#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace kelmo {

// The title of the application, of its error boxes and of the main window's design.
inline constexpr const char* kApplicationTitle = "Kelmo 1Ф";
// Captions of confirmations and of completion messages.
inline constexpr const char* kConfirmCaption = "Подтвердите действие";
inline constexpr const char* kDoneCaption = "Действие завершено!";

// One file dialog's settings, kept by its owner between uses (like a form's dialog component):
// each command sets Filter, DefaultExt and the kind of file right before showing it; FileName
// holds the last choice.
//
// A dialog starts in the folder last used for its kind of file (DialogFolders, kept in the
// settings), the first time in the operator's documents, never in the folder the program was
// started from (the hidden install folder on Windows). A name proposed without a folder is put
// there; a previous choice of another kind is not proposed again.
struct FileDialogOptions {
    QString Title;      // empty: the platform's default title
    QString Filter;     // Qt form: "Значения, разделенные запятой (*.csv *.CSV)"
    QString DefaultExt; // with or without the dot: ".csv"
    QString FileName;   // suggested name; the chosen name after a confirmed dialog
    QString Kind;       // the kind of file ("backup", "sales", ...): which folder it starts in

    // Sets Filter from a filter written as "Описание (*.csv)|*.CSV" (see dialogFilter), DefaultExt
    // and the kind (UTF-8 texts; no kind: the default extension names it). A FileName chosen for
    // another kind is dropped.
    void Prepare(const char* barFilter, const char* defaultExt, const char* kind = nullptr);
    // Prepare, and the name proposed for this file (no folder: the kind's folder is added).
    void Prepare(const char* barFilter, const char* defaultExt, const char* kind, const QString& proposedName);
};

// Where each kind of file dialog starts: the folder last used for that kind, the operator's
// documents before one was used or when it is gone. Kept by a store the program sets (its
// settings file); without one, for this run only. GUI thread only.
class DialogFolders {
public:
    using Reader = std::function<QString(const QString& kind)>;
    using Writer = std::function<void(const QString& kind, const QString& folder)>;
    // Sets the store (empty functions: none).
    static void setStore(Reader read, Writer write);
    // The folder a dialog of the kind starts in (an existing folder).
    static QString folderFor(const QString& kind);
    // Remembers the folder of a file the operator chose for the kind.
    static void remember(const QString& kind, const QString& fileName);
    // The name a dialog proposes: fileName in the kind's folder when it names none.
    static QString startName(const QString& kind, const QString& fileName);
};

// A name the program proposes for a file: Latin letters, digits and dashes only, so that it is
// typed the same by hand whatever the keyboard: "kkt-123456-2027-01-04.xml" (prefix "kkt", the
// register's serial number when known, the day).
QString proposedFileName(const char* prefix, uint32_t serialNumber, const char* extension);

// The filter of the CSV files of tables.
inline constexpr const char* kCsvFilter = "CSV, разделитель «;» (*.csv)|*.CSV";
// The filters of 1C files and backups (XML), and of memory dumps.
inline constexpr const char* kXmlFilter = "Файлы XML (*.xml)|*.XML";
inline constexpr const char* kBinFilter = "Двоичные файлы (*.bin)|*.BIN";

// The Qt filter of a filter written as "Описание (*.csv)|*.CSV" (description, bar, patterns;
// pairs may repeat): "Описание (*.csv *.CSV)". A text without a bar is returned unchanged.
QString dialogFilter(const QString& barFilter);

// The file name with the default extension appended when the name has no extension of its own.
QString withDefaultExt(const QString& fileName, const QString& defaultExt);

class DialogService {
public:
    enum class ErrorChoice {
        Continue,
        EndProgram
    };
    // The answer to "Сохранить изменения ...?": save first, throw the edits away, or go back.
    enum class SaveChoice {
        Save,
        Discard,
        Cancel
    };

    virtual ~DialogService() = default;

    // A Yes/No question with a question icon; true for Yes. «Нет» always leaves a line in the
    // status bar of the parent's window (what was declined), so the operator sees that nothing
    // was done; a caller may say more after it.
    bool question(QWidget* parent, const QString& caption, const QString& text);
    // The question itself, as the service shows it (askQuestion is what a service implements).
    virtual bool askQuestion(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A message with an information icon and an OK button.
    virtual void information(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A message with a warning icon and an OK button: an error the operator can act on.
    virtual void warning(QWidget* parent, const QString& caption, const QString& text) = 0;
    // An error message with an error icon; the operator chooses to continue or to end the program.
    virtual ErrorChoice error(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A question with the buttons Yes (save), No (discard) and Cancel; Escape is Cancel.
    virtual SaveChoice askSaveChanges(QWidget* parent, const QString& caption, const QString& text) = 0;
    // The chosen file, or an empty text when the operator cancelled.
    virtual QString askSaveFileName(QWidget* parent, const FileDialogOptions& options) = 0;
    virtual QString askOpenFileName(QWidget* parent, const FileDialogOptions& options) = 0;

    // The dialogs as callers use them: the answer of askSave/askOpen with the default extension
    // added (save only) and stored in options.FileName. Empty when cancelled.
    QString getSaveFileName(QWidget* parent, FileDialogOptions& options);
    QString getOpenFileName(QWidget* parent, FileDialogOptions& options);

    // The service in use (the Qt one unless replaced). Call on the GUI thread only.
    static DialogService& instance();
    // Replaces the service; nullptr restores the Qt one. The caller keeps ownership.
    static void setInstance(DialogService* service);
};

// The message of an error as the error box shows it: a full stop is added when the text does
// not end with one. port, when known, is named where the failure is the port's own («Порт COM99
// не найден»).
QString errorBoxText(const std::exception& error, const std::string& port = std::string());

// The program's standard error box ("Kelmo 1Ф", continue or end). Choosing to end closes
// every top-level window, which ends the event loop the normal way (settings are saved).
void showErrorBox(QWidget* parent, const std::exception& error);

// The operator's own abort (operatorAbort(): an EVioLinkError of the kind Aborted), never a
// register that answered a command with the status 0xFF.
bool isOperatorAbort(const std::exception& error);
// Whether the port behind the error is gone (the device was unplugged or switched off).
bool isLostPort(const std::exception& error);
// One Russian line that says what to try for the error's kind (errorAdvice of the core, the line
// the tool prints too); empty for a kind with nothing to advise.
std::string errorAdvice(const std::exception& error);
// Errors the program expects in its work (the link's, the register's, files, conversions, its
// own checks) as opposed to faults of the program itself.
bool isExpectedError(const std::exception& error);

// Told when an error shows that the port is gone (GUI thread): the main window closes the port,
// goes back to "not connected" and returns the text the operator is shown. port may be empty
// (the error came from no particular port). Empty function: nobody listens.
using PortLostHandler = std::function<QString(const std::string& port, const std::exception& error)>;
void setPortLostHandler(PortLostHandler handler);

// Widens a message box so that its title is whole in its title bar.
void fitTitle(QMessageBox& box);

// Shows the dates of a file dialog of Qt's own as дд.мм.гггг чч:мм and the sizes in Russian
// units, whatever the system's locale.
void showRussianFileDates(QFileDialog& dialog);

// How every error reaches the operator:
//   - the operator's abort: an information message;
//   - a lost port: the port-lost handler runs, then a warning with its text;
//   - an expected error: a warning with the message (full stop added) and, for link and port
//     errors, a line of advice (errorAdvice);
//   - anything else: the standard error box, which offers to end the program.
// port names the port the failed work used (empty when none or unknown). note, when not empty,
// is what the failed work got done before it stopped ("Записано 118 из 300 записей; ..."): a
// line of its own after the message, before the advice.
void reportError(QWidget* parent, const std::exception& error, const std::string& port = std::string(),
                 const QString& note = QString());

// Runs fn; an exception that leaves it goes to reportError. Returns true when fn ended normally.
// Every action handler, timer tick and job end handler runs inside it: nothing is allowed to
// escape into Qt's event loop.
bool runGuarded(QWidget* parent, const std::function<void()>& fn);

} // namespace kelmo
