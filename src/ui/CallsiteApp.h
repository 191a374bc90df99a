#pragma once

#include <string>
#include <vector>

#include "ui/AboutU.h"
#include "ui/MainU.h"
#include "ui/SymU.h"

class QApplication;
class TFileDialogs;
class TMessageBoxes;

// Gives the application its title and icon.
void SetUpApplication(QApplication& app);

// The three windows, created in this order: the main window, the about window, the symbol
// editor. The main window is shown; the other two wait until their commands show them.
// `arguments` are the program's command-line arguments after its name: when there is one, the
// shown window opens it as Open ROM opens the file chosen in its dialog (a file manager's "Open
// with" and `callsite64 game.z64`). Any other count of them opens nothing.
class TCallsiteApp {
public:
    TCallsiteApp(TFileDialogs& dialogs, TMessageBoxes& messages,
                 const std::vector<std::string>& arguments = {});

    TMainF MainF;
    TAboutF AboutF;
    TSymF SymF;
};
