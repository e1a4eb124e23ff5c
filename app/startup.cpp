// Placeholder until start-up lands.
#include "app/startup.h"

int run_startup(int (*open_dialog)()) { return open_dialog(); }
