/*
 * Hands the whole run to norv::updaterMain and exits with its result.
 */
#include "driver/outcome.h"

int main() { return norv::updaterMain(); }
