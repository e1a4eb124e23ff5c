// Placeholder until the task engine lands: keeps the window's workers linkable.
#include "net/task_engine.h"

void task_engine() {}
void heartbeat() {}
