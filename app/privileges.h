#pragma once

// Asks once for administrator rights. On Windows, when the user agrees, an
// elevated copy is started and this process ends with exit code 1; otherwise
// (and on platforms without such a mechanism) it returns and the service goes on.
void enablePrivileges();
