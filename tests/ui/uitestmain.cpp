// The GUI tests' entry: offscreen Qt, one application object, GoogleTest.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QtMessageHandler g_qtHandler = nullptr;

// The offscreen platform says this for every window shown; it tells nothing about the program.
void quietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    g_qtHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    // The tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing of a test run may reach the user's own data folder: each test points
    // XDG_DATA_HOME, KELMO1FDB_DATA_HOME and HOME at its own temporary folder; until then, at
    // this one.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kelmo-ui-tests-XXXXXX"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("KELMO1FDB_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));

    g_qtHandler = qInstallMessageHandler(quietOffscreenNotes);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
