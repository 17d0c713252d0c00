// Where the program's file dialogs start and what they propose: each kind of file in the folder
// last used for it (kept in the settings file across a restart), the first time in the
// operator's documents, never in the folder the program was started from; a name of its own kind
// in Latin letters and digits; the chosen name in the system's spelling.
#include "test_service_fixture.h"

#include <QAction>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kelmo::uitest {
namespace {

class FileDialogFolders : public ServiceTest {
protected:
    // What the last file dialog started with: its folder and proposed name.
    QString lastStart() const
    {
        return dialogs_->shown().empty() ? QString() : dialogs_->shown().back().options.FileName;
    }
    static QString native(const QString& path) { return QDir::toNativeSeparators(path); }
};

TEST_F(FileDialogFolders, EachKindStartsInTheFolderLastUsedForItAndTheFirstTimeInTheDocuments)
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(QDir().mkpath(documents));
    const QString backups = tempPath(QStringLiteral("резервные копии"));
    ASSERT_TRUE(QDir().mkpath(backups));
    // Started from its install folder, as the Start menu's shortcut once did: never proposed.
    const QString installFolder = tempPath(QStringLiteral("Programs/Kelmo1Fdb"));
    ASSERT_TRUE(QDir().mkpath(installFolder));
    const QString startedIn = QDir::currentPath();
    QDir::setCurrent(installFolder);
    struct Restore {
        QString folder;
        ~Restore() { QDir::setCurrent(folder); }
    } restore{startedIn};

    const QString day = QDate::currentDate().toString(Qt::ISODate);
    {
        auto w = connectedWindow(tinyRegister());
        // The first backup: in the documents, named by the register's serial number and the day.
        dialogs_->expectSaveFile(backups + QStringLiteral("/kkt-first.xml"));
        w->aBackupTables()->trigger();
        EXPECT_EQ(lastStart(), native(documents + QStringLiteral("/kkt-123456-%1.xml").arg(day)));
        ASSERT_TRUE(waitIdle(*w));
        ASSERT_TRUE(QFileInfo::exists(backups + QStringLiteral("/kkt-first.xml")));

        // The sales report: a name of its own kind, not the backup's; in the documents (its kind
        // was never used), so Enter cannot replace the backup.
        dialogs_->expectSaveFile(QString());
        w->a1CSaveSale()->trigger();
        EXPECT_EQ(lastStart(), native(documents + QStringLiteral("/sales-123456-%1.xml").arg(day)));

        // A backup to restore is looked for where the backups went.
        dialogs_->expectOpenFile(QString());
        w->aRestoreTables()->trigger();
        EXPECT_EQ(lastStart(), native(backups) + QDir::separator());

        // A dump in the documents, named in Latin letters too.
        dialogs_->expectSaveFile(QString());
        w->aDeviceDump0x04nvram()->trigger();
        EXPECT_EQ(lastStart(), native(documents + QStringLiteral("/nvram-123456-%1.bin").arg(day)));
        EXPECT_EQ(dialogs_->pending(), 0);
    }
    for (const ScriptedDialogs::Shown& shown : dialogs_->shown())
        EXPECT_FALSE(shown.options.FileName.startsWith(native(installFolder))) << shown.options.FileName.toStdString();

    // Started again: the backups' folder is kept in the settings; once it is gone, the documents.
    TVioPasIO::closeAll(); // as the program does at its end
    {
        auto w = makeWindow();
        ASSERT_TRUE(connectWindow(*w));
        dialogs_->expectSaveFile(QString());
        w->aBackupTables()->trigger();
        EXPECT_EQ(lastStart(), native(backups + QStringLiteral("/kkt-123456-%1.xml").arg(day)));
        ASSERT_TRUE(QDir(backups).removeRecursively());
        dialogs_->expectSaveFile(QString());
        w->aBackupTables()->trigger();
        EXPECT_EQ(lastStart(), native(documents + QStringLiteral("/kkt-123456-%1.xml").arg(day)));
    }
}

TEST_F(FileDialogFolders, TheChosenNameIsTheSystemsSpellingAndTheCsvFilterSaysItsSeparator)
{
    FileDialogOptions options;
    options.Prepare(kCsvFilter, ".csv", "csv");
    EXPECT_EQ(options.Filter, QStringLiteral("CSV, разделитель «;» (*.csv *.CSV)"));
    dialogs_->expectSaveFile(tempPath(QStringLiteral("Товары/goods")));
    const QString chosen = DialogService::instance().getSaveFileName(nullptr, options);
    EXPECT_EQ(chosen, native(tempPath(QStringLiteral("Товары/goods.csv"))));
    // Another kind of file is not proposed the name chosen for this one.
    options.Prepare(kXmlFilter, ".XML", "catalogue");
    EXPECT_TRUE(options.FileName.isEmpty());
    EXPECT_EQ(proposedFileName("kkt", 0, "xml"),
              QStringLiteral("kkt-%1.xml").arg(QDate::currentDate().toString(Qt::ISODate)));
}

} // namespace
} // namespace kelmo::uitest
