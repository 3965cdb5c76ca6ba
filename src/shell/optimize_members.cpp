// Placeholder until the optimisation run is built: straight back to the main menu.
#include "shell/screens.h"

namespace shell {

AppState OptimizeMembers(Shell&) { return AppState::MainMenu; }

}  // namespace shell
