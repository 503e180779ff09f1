/*
 * Hands the command line to dravik_run and exits with its result.
 */
#include "tester/run.h"

int main(int argc, char** argv) {
    return dravik_run(argc, argv);
}
