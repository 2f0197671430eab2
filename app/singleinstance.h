#pragma once

// True when this process now holds the single-instance segment of that key,
// false when a live process holds it. The segment stays held until exit.
bool checkSingleInstance(const char* szKey);
