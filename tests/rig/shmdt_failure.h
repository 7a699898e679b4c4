// A detach of a System V segment that the kernel refuses, on demand.
//
// The rig library defines the C library's shmdt; as it comes before the C library in the
// process's symbol lookup (linked into the test program, or in LD_PRELOAD of a JVM), every
// detach of the code under test passes through here. Normally it goes on to the real shmdt.
// While a test has named an address, a detach of that address fails as the kernel fails one of
// an address where nothing is attached (-1, EINVAL) and detaches nothing: the segment stays
// attached and its memory stays where it is, so neither the process nor an emulator that keeps
// books of the process's mappings sees any mapping change.
#pragma once

namespace norvek::testing {

// From now on every shmdt(address) fails; nullptr ends that.
void fail_shmdt_at(const void* address);
// The detaches refused since fail_shmdt_at last named an address.
int refused_shmdt_calls();

}  // namespace norvek::testing
