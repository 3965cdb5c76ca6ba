// The screens the state loop runs; each returns the state to serve next.
#pragma once

#include "shell/shell.h"

namespace shell {

AppState ShowMainMenu(Shell& sh);
AppState ChooseArchive(Shell& sh);
AppState SelectMembers(Shell& sh);
AppState OptimizeMembers(Shell& sh);

}  // namespace shell
