#pragma once

// Raises the process's soft limit of open descriptors to its hard limit: every
// page's connection needs descriptors, and the usual soft limit of 1024 is a
// few hundred pages. No effect where there is no such limit.
void raiseDescriptorLimit();
