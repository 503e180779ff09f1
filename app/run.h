// The run of the report maker: command line, result file, report, exit code.
#pragma once

// Runs the program once on its arguments (argv[0] is the program) and returns the exit code.
int draviklog_run(int argc, char** argv);
