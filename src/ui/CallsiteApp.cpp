/*
 * Sets the application's identity, then builds the windows and connects them: what the symbol
 * editor submits goes to the main window.
 */
#include "ui/CallsiteApp.h"

#include <QApplication>
#include <QIcon>

#include "ui/AppText.h"

void SetUpApplication(QApplication& app) {
    app.setApplicationName(AppTitle);
    app.setApplicationVersion(QStringLiteral(CALLSITE64_VERSION));
    app.setDesktopFileName(QStringLiteral("callsite64"));
    app.setWindowIcon(QIcon(QStringLiteral(":/icons/callsite64.svg")));
}

// The main window is the parent of the other two; as the first member it is destroyed last, after
// they have left it.
TCallsiteApp::TCallsiteApp(TFileDialogs& dialogs, TMessageBoxes& messages,
                           const std::vector<std::string>& arguments)
    : MainF(dialogs, messages), AboutF(&MainF),
      SymF(&MainF, [this](const std::string& offsetText, const std::string& name) {
          MainF.AddSymbol(offsetText, name);
      }) {
    MainF.SetWindows(&AboutF, &SymF);
    MainF.show();
    if (arguments.size() == 1)
        MainF.OpenRom(arguments.front());
}
