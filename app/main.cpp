/*
 * Passes the command line to draviklog_run, whose return value becomes the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) {
    return draviklog_run(argc, argv);
}
