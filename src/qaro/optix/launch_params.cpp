#include "optix/launch_params.hpp"

#include <cstring>

namespace qaro {

LaunchParams zeroed_launch_params() {
    LaunchParams p;
    std::memset(static_cast<void*>(&p), 0,
                sizeof p);  // padding and reserved bytes included
    return p;
}

}  // namespace qaro
