// How many cores the server may run on, which its pools are sized by.
#pragma once

// The cores of the process's affinity mask (a taskset, a container's CPU set), or the
// machine's when the mask cannot be read; at least 1.
int usable_cores();
