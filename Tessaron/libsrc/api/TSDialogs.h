#pragma once
// The dialogs through which the library talks to a user, and their built-in
// forms on the terminal.

class ts_environment;

// Puts the built-in functions into the active slots of a new environment.
void TSInstallBuiltinDialogs(ts_environment* environment);
