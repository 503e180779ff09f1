#include "app/run.h"

int draviklog_run(int, char**) { return 0; }
