// This project's OptiX programs, compiled for the host against the device API
// emulation (each program file is built by a one-line wrapper the test build
// generates), and the launch record they read.
#include "optix/programs/launch_params.cuh"
#include "optix/programs/microwave_launch_record.cuh"
#include "optix_emulation/emulator.hpp"

extern "C" {
// C linkage keeps these names unmangled, so each declaration links to its definition by name
// alone. The parameterless void signature is the one ProgramFunction can hold.
void __raygen__backward();
void __raygen__backward_turbid();
void __raygen__forward();
void __raygen__forward_turbid();
void __raygen__flux();
void __raygen__lidar();
void __miss__radiance();
void __miss__shadow();
void __closesthit__radiance();
void __closesthit__shadow();
void __raygen__passive_mw();
void __raygen__active_mw();
void __miss__mw_radiance();
void __closesthit__mw_radiance();
void __raygen__eb_rrt();
void __raygen__eb_rrt_multiband();
void __raygen__turbid_leaf_rrt();
void __miss__eb_rrt();
void __closesthit__eb_rrt();
}


namespace qaro::optix::emulation {

// Builds a new table on each call, but the pointers in it lead to the same global functions and
// launch records, so emulators made from separate tables still share that storage.
ProgramTable project_programs() {
    ProgramTable t;
    // Programs are found by these strings, so a key must repeat the entry name exactly. A program
    // declared above stays unknown to the emulator until it has a row here.
    t.entries = {{"__raygen__backward", &__raygen__backward},
                 {"__raygen__backward_turbid", &__raygen__backward_turbid},
                 {"__raygen__forward", &__raygen__forward},
                 {"__raygen__forward_turbid", &__raygen__forward_turbid},
                 {"__raygen__flux", &__raygen__flux},
                 {"__raygen__lidar", &__raygen__lidar},
                 {"__miss__radiance", &__miss__radiance},
                 {"__miss__shadow", &__miss__shadow},
                 {"__closesthit__radiance", &__closesthit__radiance},
                 {"__closesthit__shadow", &__closesthit__shadow},
                 {"__raygen__passive_mw", &__raygen__passive_mw},
                 {"__raygen__active_mw", &__raygen__active_mw},
                 {"__miss__mw_radiance", &__miss__mw_radiance},
                 {"__closesthit__mw_radiance", &__closesthit__mw_radiance},
                 {"__raygen__eb_rrt", &__raygen__eb_rrt},
                 {"__raygen__eb_rrt_multiband", &__raygen__eb_rrt_multiband},
                 {"__raygen__turbid_leaf_rrt", &__raygen__turbid_leaf_rrt},
                 {"__miss__eb_rrt", &__miss__eb_rrt},
                 {"__closesthit__eb_rrt", &__closesthit__eb_rrt}};
    // The record for ray generations that have no row in raygen_params. The size goes along
    // because the untyped pointer carries none.
    t.params = &::params;
    t.params_bytes = sizeof ::params;
    const ParamsVariable microwave{&::microwave_launch_record, sizeof ::microwave_launch_record};
    // Both microwave ray generations read one variable of a different record type, so their launch
    // bytes must go there and not into params.
    t.raygen_params = {{"__raygen__passive_mw", microwave}, {"__raygen__active_mw", microwave}};
    return t;
}

}  // namespace qaro::optix::emulation
