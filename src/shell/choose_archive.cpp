// Placeholder until the archive chooser is built: straight back to the main menu.
#include "shell/screens.h"

namespace shell {

AppState ChooseArchive(Shell&) { return AppState::MainMenu; }

}  // namespace shell
