// The program's entry sequence and its three endings: success, failure and fault.
#pragma once

namespace norv {

// The whole program: console, working folder, fault handler, one run, and its ending. Returns
// the exit status (0 after success); the failure and fault endings exit with status 1 themselves.
int updaterMain();

}  // namespace norv
