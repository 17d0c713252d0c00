#include "dialogs/qttexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

#include <cstring>
#include <memory>

namespace kelmo {

namespace {

// The texts Qt's Russian translations lack, by Qt's context and source text.
class MissingQtTexts : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        struct Text {
            const char* context;
            const char* source;
            const char* russian;
        };
        static const Text texts[] = {
            {"QAbstractFileIconProvider", "Folder", "Папка"},   {"QAbstractFileIconProvider", "File", "Файл"},
            {"QAbstractFileIconProvider", "Drive", "Диск"},     {"QAbstractFileIconProvider", "%1 File", "Файл %1"},
            {"QAbstractFileIconProvider", "Shortcut", "Ярлык"}, {"QAbstractFileIconProvider", "Alias", "Псевдоним"},
        };
        if (!context || !source)
            return QString();
        for (const Text& t : texts)
            if (std::strcmp(context, t.context) == 0 && std::strcmp(source, t.source) == 0)
                return QString::fromUtf8(t.russian);
        return QString();
    }
    bool isEmpty() const override { return false; }
};

// The translators, installed for the application's life.
std::unique_ptr<QTranslator> g_missing;
std::unique_ptr<QTranslator> g_qt;

} // namespace

void installQtTexts(QCoreApplication& app)
{
    removeQtTexts(app);
    // The translator installed last is asked first: Qt's own, then the program's table for what
    // Qt's lack.
    g_missing = std::make_unique<MissingQtTexts>();
    app.installTranslator(g_missing.get());
    // Built into the executable where Qt is (Windows), else the system's Qt translations.
    g_qt = std::make_unique<QTranslator>();
    if (g_qt->load(QStringLiteral("qtbase_ru"), QStringLiteral(":/qt/translations")) ||
        g_qt->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(g_qt.get());
    else
        g_qt.reset();
}

void removeQtTexts(QCoreApplication& app)
{
    if (g_qt)
        app.removeTranslator(g_qt.get());
    if (g_missing)
        app.removeTranslator(g_missing.get());
    g_qt.reset();
    g_missing.reset();
}

} // namespace kelmo
