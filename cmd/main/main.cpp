/*
 * Hands the arguments to Run and exits with its result.
 */
#include "cmd/run.h"

int main(int argc, char** argv) { return fernwick::cmd::Run(argc, argv); }
