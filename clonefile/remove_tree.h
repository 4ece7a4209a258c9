#pragma once

// Removes `name` in `dir` and, if it is a directory, everything below it, without following symbolic
// links. Best effort: it takes away a clone that failed, whose cause is already known.
void removeTree(int dir, const char* name);
