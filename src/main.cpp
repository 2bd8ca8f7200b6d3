/*
 * Hands control to the host; main returns 0 afterwards.
 */
#include "host/run.hpp"

int main() { murvek::host::run(); }
