// dravik: tests a disc, an image or a folder and writes its result file.
#pragma once

int dravik_run(int argc, char** argv);
