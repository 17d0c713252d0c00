// HelpCommands: the window's «Справка»: the help file in the tab "htmlHelp" (aHtmlHelpExecute,
// read again each time) and the program's name, version and purpose (aAboutExecute).
//
// The window binds its actions to the handlers here. GUI thread only.
#pragma once

class QAction;

namespace kelmo {

class CommandWindow;

class HelpCommands {
public:
    explicit HelpCommands(CommandWindow& window) : Window_(window) {}
    HelpCommands(const HelpCommands&) = delete;
    HelpCommands& operator=(const HelpCommands&) = delete;

    void aHtmlHelpExecute(QAction* Sender);
    void aAboutExecute(QAction* Sender);

private:
    CommandWindow& Window_;
};

} // namespace kelmo
