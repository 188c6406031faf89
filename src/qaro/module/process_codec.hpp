#pragma once
// The process-request codec of the six leaf processes. Each operation is a
// template over the backend class; a backend's bindings instantiate them.
#include "module/process_codec_energy_balance.hpp"
#include "module/process_codec_physiology.hpp"
#include "module/process_codec_sif.hpp"
