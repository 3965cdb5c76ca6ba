// Placeholder until member selection is built: straight back to the main menu.
#include "shell/screens.h"

namespace shell {

AppState SelectMembers(Shell&) { return AppState::MainMenu; }

}  // namespace shell
