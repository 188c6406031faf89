// The OptiX joint thermo-physiology stager, its staged object and the
// executor's commit-or-restore step. Every check that can fail runs before the
// scene is touched; from the moment the initial thermal inputs are applied the
// staged object holds copies of the scene's previous ones.
#include "optix/joint_staging.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "optix/scene_manager.hpp"
#include "optix/simulator.hpp"
#include "optix/turbid_energy_balance_tables.hpp"

namespace qaro::optix {

using backend::JointThermoPhysiologyState;
using backend::OwnedJointThermoPhysiologyRequest;
using physiology::JointRepresentation;

namespace {

// Emissivities for primitives and instances that no element of the request claims;
// initial_thermal_inputs overwrites them wherever an element has its own value.
constexpr float kBackgroundPrimitiveEmissivity = 0.96f;
constexpr float kBackgroundInstanceEmissivity = 0.98f;

bool is(const physiology::JointElementDescriptor& e, JointRepresentation r) {
    return e.representation == static_cast<uint8_t>(r);
}

// Device buffers of one solve, freed when it ends unless taken out.
class JointAllocations {
public:
    // Keeps a reference to the API table, which must outlive this object because the destructor
    // frees through it.
    explicit JointAllocations(const DeviceApi& api) : api_(api) {}
    ~JointAllocations() {
        // Runs on normal exit and during unwinding alike. Zero entries are buffers that take()
        // handed to another owner.
        for (DevicePtr p : buffers_)
            if (p != 0) api_.free(p);
    }
    // A copy would hold the same addresses and free them a second time.
    JointAllocations(const JointAllocations&) = delete;
    JointAllocations& operator=(const JointAllocations&) = delete;

    // The check comes before the address is recorded, so a failed allocation throws and leaves no
    // entry to free.
    DevicePtr alloc(size_t bytes, const char* label) {
        DevicePtr p = 0;
        check_joint(api_, api_.malloc(&p, bytes), label);
        buffers_.push_back(p);
        return p;
    }
    // A new buffer holding `bytes` of `data` (allocated but not copied when empty).
    DevicePtr upload(const void* data, size_t bytes, const char* label) {
        // The buffer is registered before the copy, so if the copy fails the destructor still
        // frees it.
        const DevicePtr p = alloc(bytes, label);
        if (bytes != 0) check_joint(api_, api_.copy_to_device(p, data, bytes), label);
        return p;
    }
    template <typename T>
    DevicePtr upload(const std::vector<T>& values, const char* label) {
        return upload(values.data(), values.size() * sizeof(T), label);
    }
    // The buffer is no longer freed here.
    void take(DevicePtr p) {
        // The entry is zeroed rather than erased, which leaves the other entries in place and
        // makes the destructor skip it. An address that is not in the list changes nothing.
        for (DevicePtr& b : buffers_)
            if (b == p) b = 0;
    }

private:
    const DeviceApi& api_;
    std::vector<DevicePtr> buffers_;
};

DevicePtr device_alloc_tracked(JointAllocations& tracker, const std::vector<float>& values, const char* label) {
    return tracker.upload(values, label);
}

// The one resident Turbid domain the request's Turbid elements name.
uint64_t joint_turbid_domain(const OwnedJointThermoPhysiologyRequest& r) {
    // Zero stands for "none found yet", so it cannot serve as a domain id. Turbid elements with
    // ids 7 and 7 yield 7, while 7 and 9 throw; mesh and terrain elements are not looked at.
    uint64_t domain_id = 0;
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        if (!is(r.element_list[i], JointRepresentation::turbid)) continue;
        const uint64_t id = r.domain_ids[i];
        if (domain_id != 0 && id != domain_id)
            throw std::runtime_error(
                "OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was "
                "performed.");
        if (id != 0) domain_id = id;
    }
    if (domain_id == 0)
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.");
    return domain_id;
}

// The thermal inputs the solve starts from: the air temperature with the
// background emissivities everywhere, then the elements' own values.
JointSceneThermalInputs initial_thermal_inputs(const OwnedJointThermoPhysiologyRequest& r, size_t primitives,
                                               size_t instances) {
    // Builds host vectors alone and leaves the scene untouched, so an index error thrown here
    // needs no restore. Vector sizes follow the scene, not the request: one entry per primitive or
    // per instance.
    JointSceneThermalInputs in;
    in.primitive_temperatures.assign(primitives, r.air_temperature);
    in.primitive_emissivities.assign(primitives, kBackgroundPrimitiveEmissivity);
    in.temperature_sunlit.assign(instances, r.air_temperature);
    in.temperature_shaded.assign(instances, r.air_temperature);
    in.sunlit_fraction.assign(instances, 1.0f);
    in.emissivity.assign(instances, kBackgroundInstanceEmissivity);
    const size_t n = r.element_list.size();
    for (size_t i = 0; i < n; ++i) {
        const physiology::JointElementDescriptor& e = r.element_list[i];
        if (is(e, JointRepresentation::mesh)) {
            if (e.local_index >= primitives)
                throw std::out_of_range("OptiX joint Mesh primitive index is outside the scene");
            // A mesh element starts from its single initial temperature; from the first pass on,
            // the publish kernel replaces it with the radiative temperature of the sunlit and
            // shaded classes.
            in.primitive_temperatures[e.local_index] = r.initial_temperature[i];
            in.primitive_emissivities[e.local_index] = r.emissivity[i];
        } else if (is(e, JointRepresentation::turbid)) {
            const int32_t j = r.transport_instance_ids[i];
            // The transport instance id is signed, so a negative id is rejected before it can be
            // used as an index.
            if (j < 0 || static_cast<size_t>(j) >= instances)
                throw std::invalid_argument("OptiX joint Turbid instance is outside the scene");
            in.temperature_sunlit[j] = r.initial_temperature_sunlit[i];
            in.temperature_shaded[j] = r.initial_temperature_shaded[i];
            in.sunlit_fraction[j] = r.sunlit_fraction[i];
            in.emissivity[j] = r.emissivity[i];
        }
    }
    // Runs after the element loop, so a primitive named by both a mesh element and the terrain
    // list ends up with the terrain's values.
    for (size_t t = 0; t < n; ++t) {
        if (!is(r.element_list[t], JointRepresentation::terrain)) continue;
        for (uint32_t p : r.terrain_primitive_indices) {
            if (p >= primitives) throw std::out_of_range("OptiX joint terrain primitive index is outside the scene");
            in.primitive_temperatures[p] = r.initial_temperature[t];
            in.primitive_emissivities[p] = r.emissivity[t];
        }
        // The publish kernel makes the same choice through joint_first_terrain, so the starting
        // state and later passes agree on which element speaks for the terrain.
        break;  // the first terrain element stands for the terrain
    }
    return in;
}

// The leaf-RRT tables of the domain's owners: each Turbid element's transport
// medium and instance at its owner, one active entry per owner with a medium,
// and the leaves' longwave optics per optical medium.
ThermalLeafRunTables joint_owner_tables(const OwnedJointThermoPhysiologyRequest& r,
                                        const backend::TurbidSamplingDebugResult& pool, size_t media) {
    // Owners are counted from the domain's sample pool, not from the request, so an owner without
    // a Turbid element keeps -1 and gets no active entry below.
    const size_t owners = pool.owners.size();
    ThermalLeafRunTables t;
    t.owner_medium_ids.assign(owners, -1);
    t.owner_instance_ids.assign(owners, -1);
    t.reflectance.assign(media, 0.0f);
    t.transmittance.assign(media, 0.0f);
    for (size_t i = 0; i < r.element_list.size(); ++i) {
        const physiology::JointElementDescriptor& e = r.element_list[i];
        if (!is(e, JointRepresentation::turbid)) continue;
        // For a Turbid element local_index is the owner index. It is checked before it indexes the
        // tables here, and the solve kernel later uses it unchecked to look up the owner's sample
        // range.
        if (e.local_index >= owners) throw std::out_of_range("OptiX joint Turbid owner index is outside the domain");
        t.owner_medium_ids[e.local_index] = r.transport_medium_ids[i];
        t.owner_instance_ids[e.local_index] = r.transport_instance_ids[i];
        const int32_t m = r.transport_medium_ids[i];
        if (m < 0 || static_cast<size_t>(m) >= media)
            throw std::out_of_range("OptiX joint Turbid medium is outside the optical table");
        // Transmittance stays 0, so what a leaf does not absorb it reflects: emissivity 0.98 gives
        // reflectance 0.02. If several elements share a medium, the last one in request order sets
        // its value.
        t.reflectance[m] = 1.0f - r.emissivity[i];
    }
    // The offsets have one entry more than there are owners, and equal neighbours mark an inactive
    // owner. Owner media 4, -1, 2 give active media 4, 2 and offsets 0, 1, 1, 2.
    t.active_offsets.push_back(0);
    for (size_t o = 0; o < owners; ++o) {
        if (t.owner_medium_ids[o] >= 0) {
            t.active_medium_ids.push_back(t.owner_medium_ids[o]);
            t.active_instance_ids.push_back(t.owner_instance_ids[o]);
            // Adds the owner's number of samples. With sample offsets 0, 3, 5, 9 and owners 0 and
            // 2 active, the count is 3 + 4 = 7.
            t.expanded_active_count += pool.owner_offsets[o + 1] - pool.owner_offsets[o];
        }
        t.active_offsets.push_back(static_cast<int32_t>(t.active_medium_ids.size()));
    }
    return t;
}

// Goes through the scene's setters one after the other, so a failure midway leaves a mixture of
// old and new inputs. The caller must already hold a staged object, whose destructor puts the
// previous ones back.
void apply_thermal_inputs(SceneManager& scene, const JointSceneThermalInputs& in) {
    scene.set_primitive_temperatures(in.primitive_temperatures);
    scene.set_primitive_emissivities(in.primitive_emissivities);
    scene.set_instance_turbid_thermal_state(in.temperature_sunlit, in.temperature_shaded, in.sunlit_fraction,
                                            in.emissivity);
}

// The values of the scene's device thermal inputs as the last publish left them.
JointSceneThermalInputs published_thermal_inputs(const SceneManager& scene) {
    // The publish kernel writes straight to the device arrays, so the scene's host vectors are out
    // of date after a solve and the values have to be read back from the device.
    const DeviceApi& api = scene.context().api();
    const auto download = [&](const DeviceArray& array, size_t count, const char* label) {
        // An absent device array gives an empty vector, and no copy is attempted for it.
        std::vector<float> values(array.ptr != 0 ? count : 0);
        if (!values.empty()) check_joint(api, api.copy_to_host(values.data(), array.ptr, 4 * count), label);
        return values;
    };
    JointSceneThermalInputs out;
    out.primitive_temperatures = download(scene.d_primitive_temperatures, scene.primitive_temperatures.size(),
                                          "joint published primitive temperature download");
    out.primitive_emissivities = scene.primitive_emissivities;  // not published; the solve's own
    const size_t instances = scene.instance_temperature_sunlit.size();
    out.temperature_sunlit = download(scene.d_instance_turbid[0], instances, "joint published sunlit temperature download");
    out.temperature_shaded = download(scene.d_instance_turbid[1], instances, "joint published shaded temperature download");
    out.sunlit_fraction = download(scene.d_instance_turbid[2], instances, "joint published sunlit fraction download");
    out.emissivity = download(scene.d_instance_turbid[3], instances, "joint published emissivity download");
    return out;
}

// Swapping allocates nothing and cannot throw, which is why this can run after the commit. The
// device already holds these values, so nothing is uploaded; the old host vectors end up in the
// argument and die with the caller's local.
void adopt_host_thermal_inputs(SceneManager& scene, JointSceneThermalInputs&& in) noexcept {
    scene.primitive_temperatures.swap(in.primitive_temperatures);
    scene.primitive_emissivities.swap(in.primitive_emissivities);
    scene.instance_temperature_sunlit.swap(in.temperature_sunlit);
    scene.instance_temperature_shaded.swap(in.temperature_shaded);
    scene.instance_sunlit_fraction.swap(in.sunlit_fraction);
    scene.instance_emissivity.swap(in.emissivity);
}

// Everything one solve keeps on the device and the transports it alternates.
class JointSolve {
public:
    // Holds the request, domain view, owner tables and tracker by reference, so they must outlive
    // this object; the stager keeps them in the enclosing scopes. The buffers it creates belong to
    // the tracker.
    JointSolve(Simulator& simulator, SceneManager& scene, const OwnedJointThermoPhysiologyRequest& r,
               const TurbidDomainDeviceView& domain, const ThermalLeafRunTables& owners, JointAllocations& tracker)
        : simulator_(simulator), scene_(scene), r_(r), domain_(domain), owners_(owners), tracker_(tracker),
          device_(scene.turbid_device()) {}

    // Steps 8 to 10: every request array, the values buffer with its seeds, the
    // instance radiance and the status; returns the values buffer.
    DevicePtr upload() {
        // Fills view_, which pass() hands to both kernels, so this must run once before the first
        // pass.
        const size_t n = r_.element_list.size();
        JointDeviceView& v = view_;
        v.elements = tracker_.upload(r_.element_list, "joint elements");
        v.domain_ids = tracker_.upload(r_.domain_ids, "joint domains");
        v.transport_medium_ids = tracker_.upload(r_.transport_medium_ids, "joint media");
        v.transport_instance_ids = tracker_.upload(r_.transport_instance_ids, "joint instances");
        v.terrain_primitive_indices = tracker_.upload(r_.terrain_primitive_indices, "joint terrain");
        v.primitive_areas = device_alloc_tracked(tracker_, scene_.primitive_areas, "joint primitive areas");
        const struct {
            uint64_t JointDeviceView::*field;
            const std::vector<float>* values;
            const char* label;
        } arrays[] = {
            {&JointDeviceView::emissivity, &r_.emissivity, "joint emissivity"},
            {&JointDeviceView::sidedness, &r_.sidedness, "joint sidedness"},
            {&JointDeviceView::sensible_derivative, &r_.sensible_derivative, "joint sensible_derivative"},
            {&JointDeviceView::latent_coefficient, &r_.latent_coefficient, "joint latent_coefficient"},
            {&JointDeviceView::ground_heat, &r_.ground_heat, "joint ground_heat"},
            {&JointDeviceView::absorbed_shortwave, &r_.absorbed_shortwave, "joint absorbed_shortwave"},
            {&JointDeviceView::absorbed_shortwave_sunlit, &r_.absorbed_shortwave_sunlit,
             "joint absorbed_shortwave_sunlit"},
            {&JointDeviceView::absorbed_shortwave_shaded, &r_.absorbed_shortwave_shaded,
             "joint absorbed_shortwave_shaded"},
            {&JointDeviceView::apar, &r_.apar, "joint apar"},
            {&JointDeviceView::apar_sunlit, &r_.apar_sunlit, "joint apar_sunlit"},
            {&JointDeviceView::apar_shaded, &r_.apar_shaded, "joint apar_shaded"},
            {&JointDeviceView::leaf_width, &r_.leaf_width, "joint leaf_width"},
            {&JointDeviceView::stomata_sides, &r_.stomata_sides, "joint stomata_sides"},
            {&JointDeviceView::vcmax25, &r_.vcmax25, "joint vcmax25"},
            {&JointDeviceView::jmax25, &r_.jmax25, "joint jmax25"},
            {&JointDeviceView::rd25, &r_.rd25, "joint rd25"},
            {&JointDeviceView::ball_berry_slope, &r_.ball_berry_slope, "joint ball_berry_slope"},
            {&JointDeviceView::ball_berry_intercept, &r_.ball_berry_intercept, "joint ball_berry_intercept"},
            {&JointDeviceView::quantum_yield, &r_.quantum_yield, "joint quantum_yield"},
        };
        // The member pointer in each row ties a view field to its request array and label, so a
        // new input needs one row here besides its field in the view.
        for (const auto& a : arrays) v.*a.field = device_alloc_tracked(tracker_, *a.values, a.label);

        const DeviceApi& api = device_.api;
        // Twenty float planes: 100 elements take 4 * 20 * 100 = 8000 bytes.
        v.values = tracker_.alloc(4 * kJointPlaneCount * n, "joint values");
        // The an and gs planes are read as the previous iteration's values, so the first step
        // starts from zero rather than from uninitialised memory. Elements that are not dynamic
        // keep zero in the planes that are neither seeded nor refreshed.
        check_joint(api, device_.kernels.zero_fill(v.values, 4 * kJointPlaneCount * n), "joint values clear");
        const struct {
            JointPlane plane;
            const std::vector<float>* values;
            const char* label;
        } seeds[] = {{kJointTemperature, &r_.initial_temperature, "joint temperature seed"},
                     {kJointSunlitFraction, &r_.sunlit_fraction, "joint sunlit fraction seed"},
                     {kJointTemperatureSunlit, &r_.initial_temperature_sunlit, "joint sunlit temperature seed"},
                     {kJointTemperatureShaded, &r_.initial_temperature_shaded, "joint shaded temperature seed"}};
        // The first publish reads these four planes before any element has been solved, so they
        // need real values. Plane k starts at byte 4 * n * k: with n = 100 the sunlit temperature,
        // plane 8, begins at 3200.
        for (const auto& s : seeds)
            if (n != 0) check_joint(api, api.copy_to_device(v.values + 4 * n * s.plane, s.values->data(), 4 * n), s.label);

        const size_t instances = scene_.instances.size();
        // Not cleared here because each publish zeroes it first.
        v.instance_radiance = tracker_.alloc(4 * instances, "joint instance radiance");
        v.element_count = static_cast<uint32_t>(n);
        v.terrain_primitive_count = static_cast<uint32_t>(r_.terrain_primitive_indices.size());
        v.primitive_count = scene_.n_primitives();
        v.instance_count = static_cast<uint32_t>(instances);
        v.air_temperature = r_.air_temperature;
        v.co2 = r_.co2;
        v.relative_humidity = r_.relative_humidity;
        v.vapor_pressure = r_.vapor_pressure;
        v.pressure = r_.pressure;
        v.wind_speed = r_.wind_speed;
        v.damping = r_.damping;
        status_ = tracker_.alloc(sizeof(JointStatusDevice), "joint status");
        return v.values;
    }

    // Publish, both transports and one element solve; returns the status when updating.
    JointStatusDevice pass(bool update) {
        // Publishing comes first so that both transports emit with the temperatures of the latest
        // step. It writes through the scene's own device addresses, which is why a failed solve
        // has to restore the scene.
        publish_joint_sources_optix(device_, view_, scene_.d_primitive_temperatures.ptr, scene_.d_instance_turbid[0].ptr,
                                    scene_.d_instance_turbid[1].ptr, scene_.d_instance_turbid[2].ptr,
                                    scene_.d_instance_turbid[3].ptr);
        Simulator::EnergyBalanceParams eb;
        eb.band_type = 1;
        eb.n_samples = r_.rays_per_element;
        // Sun and diffuse sky are switched off, leaving the longwave sky radiance as the sky
        // source for this run.
        eb.sun_irradiance = 0.0f;
        eb.sky_diffuse_radiance = 0.0f;
        eb.sky_lw_radiance = r_.sky_lw_radiance;
        eb.sun_dir_x = 0.0f, eb.sun_dir_y = 0.0f, eb.sun_dir_z = 1.0f;
        // Asks for results on both faces; the solve kernel adds the bottom value to the top one
        // for each primitive.
        eb.two_sided = true;
        const Simulator::EnergyBalanceDeviceResult mesh = simulator_.run_energy_balance_device(scene_, eb);
        // Uses the instance radiance published just above and the emissivities in slot 3 of the
        // scene's Turbid arrays. The sky radiance is passed by address into the request, which
        // outlives the call.
        const Simulator::TurbidLeafRRTDeviceResult leaves = simulator_.run_turbid_leaf_rrt_device(
            scene_, thermal_leaf_run(domain_, owners_, static_cast<uint32_t>(r_.rays_per_element),
                                     static_cast<uint32_t>(r_.max_depth), &r_.sky_lw_radiance, view_.instance_radiance,
                                     scene_.d_instance_turbid[3].ptr));
        // Needs the results of both transports from this same pass. They are handed over as device
        // addresses, so the fluxes do not travel through host memory.
        solve_joint_elements_optix(device_, view_, mesh.top, mesh.bottom, leaves.top, leaves.bottom, domain_.samples,
                                   domain_.owner_offsets, status_, update);
        // Without an update the defaults are returned, with all_converged at 0, so the result of
        // such a pass says nothing about convergence.
        JointStatusDevice status;
        if (update)
            check_joint(device_.api, device_.api.copy_to_host(&status, status_, sizeof status), "joint status download");
        return status;
    }

private:
    Simulator& simulator_;
    SceneManager& scene_;
    const OwnedJointThermoPhysiologyRequest& r_;
    const TurbidDomainDeviceView& domain_;
    const ThermalLeafRunTables& owners_;
    JointAllocations& tracker_;
    const TurbidDevice device_;
    JointDeviceView view_;
    DevicePtr status_ = 0;
};

// The flag and the three limits must hold together, and a value equal to its tolerance passes. A
// request without dynamic elements reports the seeded flag and zero maxima, so with non-negative
// tolerances it converges in the first iteration.
bool converged(const JointStatusDevice& s, const OwnedJointThermoPhysiologyRequest& r) {
    // Written so that a NaN maximum fails the test.
    return s.all_converged != 0 && s.max_temperature_change <= r.convergence_tolerance &&
           s.max_energy_residual <= r.energy_tolerance && s.max_physiology_change <= r.physiology_tolerance;
}

}  // namespace

// Copies the host vectors, so it must run before the scene's inputs are replaced. An empty vector
// is kept as empty and later means that the input was not set.
StagedJointThermoPhysiology::StagedJointThermoPhysiology(SceneManager& s)
    : scene(&s), api_(&s.context().api()) {
    saved.primitive_temperatures = s.primitive_temperatures;
    saved.primitive_emissivities = s.primitive_emissivities;
    saved.temperature_sunlit = s.instance_temperature_sunlit;
    saved.temperature_shaded = s.instance_temperature_shaded;
    saved.sunlit_fraction = s.instance_sunlit_fraction;
    saved.emissivity = s.instance_emissivity;
}

StagedJointThermoPhysiology::~StagedJointThermoPhysiology() { release(); }

// Frees the values buffer and puts the scene back, as far as this object still owns either. Both
// members are zero afterwards, so a second call does nothing.
void StagedJointThermoPhysiology::release() noexcept {
    if (values != 0 && api_ != nullptr) api_->free(values);
    values = 0;
    if (scene == nullptr) return;
    // restore_scene_inputs can throw, and an exception leaving a noexcept function or a destructor
    // would end the program.
    try {
        restore_scene_inputs();
    } catch (...) {
        // The backstop of an exception already on its way: nothing more to report.
    }
}

StagedJointThermoPhysiology::StagedJointThermoPhysiology(StagedJointThermoPhysiology&& other) noexcept
    : state(std::move(other.state)),
      values(other.values),
      iteration_dispatches(other.iteration_dispatches),
      scalar_downloads(other.scalar_downloads),
      scene(other.scene),
      saved(std::move(other.saved)),
      api_(other.api_) {
    // The source gives up both the buffer and the duty to restore. Otherwise its destructor would
    // free the buffer again and undo the inputs while the new object still relies on them.
    other.values = 0;
    other.scene = nullptr;
}

StagedJointThermoPhysiology& StagedJointThermoPhysiology::operator=(StagedJointThermoPhysiology&& other) noexcept {
    if (this != &other) {
        // The target first frees its own buffer and restores its own scene, before its members are
        // overwritten and that knowledge is lost.
        release();
        state = std::move(other.state);
        values = other.values;
        iteration_dispatches = other.iteration_dispatches;
        scalar_downloads = other.scalar_downloads;
        scene = other.scene;
        saved = std::move(other.saved);
        api_ = other.api_;
        other.values = 0;
        other.scene = nullptr;
    }
    return *this;
}

void StagedJointThermoPhysiology::restore_scene_inputs() {
    SceneManager* s = scene;
    // Cleared before the work starts, so that if this throws, the destructor does not attempt the
    // restore a second time.
    scene = nullptr;
    if (s == nullptr) return;
    std::string failed;
    // Collects failures instead of stopping at the first, so one setter that throws does not keep
    // the others from being restored. Two failures read "primitive temperatures (text); primitive
    // emissivities (text)".
    const auto attempt = [&](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            failed += (failed.empty() ? "" : "; ") + std::string(what) + " (" + e.what() + ")";
        }
    };
    attempt("primitive temperatures", [&] {
        // Empty means that the input was unset before the solve, so it is cleared rather than set
        // to an empty array.
        if (saved.primitive_temperatures.empty()) s->clear_primitive_temperatures();
        else s->set_primitive_temperatures(saved.primitive_temperatures);
    });
    attempt("primitive emissivities", [&] {
        if (saved.primitive_emissivities.empty()) s->clear_primitive_emissivities();
        else s->set_primitive_emissivities(saved.primitive_emissivities);
    });
    attempt("instance Turbid thermal state", [&] {
        // The four instance arrays are set and cleared in one call, so the first one decides for
        // the group.
        if (saved.temperature_sunlit.empty())
            s->clear_instance_turbid_thermal_state();
        else
            s->set_instance_turbid_thermal_state(saved.temperature_sunlit, saved.temperature_shaded,
                                                 saved.sunlit_fraction, saved.emissivity);
    });
    if (!failed.empty())
        throw std::runtime_error("OptiX joint thermo-physiology could not restore the scene's " + failed);
}

// Validates, prepares the host tables, applies the starting state and then alternates transports
// and element steps. It returns a result even without convergence; finish_joint_thermo_physiology
// decides whether the scene keeps it.
StagedJointThermoPhysiology stage_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                          const OwnedJointThermoPhysiologyRequest& r) {
    backend::validate_joint_thermo_physiology_request(r);
    const size_t instances = scene.instances.size();
    if (!scene.is_built())
        throw std::runtime_error("OptiX joint_thermo_physiology requires a built scene. No fallback was performed.");
    if (scene.lookup_instance_count != instances)
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident instance lookup tables. No fallback was performed.");
    const uint64_t domain_id = joint_turbid_domain(r);
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const TurbidDomainDeviceView domain = scene.turbid_domain_device_view(domain_id);
    const size_t primitives = scene.n_primitives();
    if (scene.primitive_areas.size() != primitives)
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    const JointSceneThermalInputs initial = initial_thermal_inputs(r, primitives, instances);
    const ThermalLeafRunTables owners = joint_owner_tables(r, resident.sample_pool, scene.num_optical_turbid_media());

    // Declared before the inputs are applied, so an exception from here on restores the scene. The
    // tracker comes later and is therefore destroyed first: the work buffers are freed before the
    // scene is put back.
    StagedJointThermoPhysiology staged(scene);
    apply_thermal_inputs(scene, initial);
    JointAllocations tracker(scene.context().api());
    JointSolve solve(simulator, scene, r, domain, owners, tracker);
    const DevicePtr values = solve.upload();

    physiology::CouplingConvergenceHistory& history = staged.state.history;
    history.reserve(static_cast<uint64_t>(r.max_iterations));
    // The count is raised before recording, so history starts at iteration 1. Reaching
    // max_iterations without a break leaves history.converged unset, which is not an error at this
    // point.
    for (uint32_t iterations = 0; iterations < static_cast<uint32_t>(r.max_iterations);) {
        const JointStatusDevice status = solve.pass(/*update=*/true);
        ++staged.iteration_dispatches;
        ++staged.scalar_downloads;
        ++iterations;
        history.record(iterations, status.max_temperature_change, status.max_energy_residual,
                       status.max_physiology_change);
        // Tested after recording, so the converging iteration is part of the history too.
        if (converged(status, r)) {
            history.converged = true;
            break;
        }
    }
    // The last step changed the temperatures after they had been published. This pass publishes
    // the final ones and refreshes the absorbed longwave from them without stepping; it is not
    // counted in iteration_dispatches.
    solve.pass(/*update=*/false);

    const size_t n = r.element_list.size();
    std::vector<float> planes(kJointPlaneCount * n);
    if (n != 0)
        check_joint(scene.context().api(), scene.context().api().copy_to_host(planes.data(), values, 4 * planes.size()),
                    "joint final values download");
    // Expects the plane-major layout of the device buffer, with element i of plane k at k * n + i.
    backend::fill_joint_value_sequences(staged.state, planes, n);
    // Ground heat is an input that the solve does not change and that has no plane, so it is taken
    // from the request.
    staged.state.ground_heat = r.ground_heat;
    staged.state.id = backend::next_joint_state_id();
    // Ownership passes from the tracker to the staged object in these two statements, with no call
    // between them that can fail. Left in both, the buffer would be freed twice; an exception
    // before this point leaves it to the tracker.
    staged.values = values;
    tracker.take(values);
    return staged;
}

// Commits a converged result or restores the scene's previous inputs. In the second case the
// values buffer stays with the staged object, whose destructor frees it.
void finish_joint_thermo_physiology(SceneManager& scene, StagedJointThermoPhysiology&& staged) {
    if (!staged.state.history.converged) {
        staged.restore_scene_inputs();
        return;
    }
    // The host copies follow the device values the solve published.
    JointSceneThermalInputs published = published_thermal_inputs(scene);
    // The downloads, which can fail, are done by now. If the commit throws, the staged object
    // still holds the scene and its destructor restores the inputs.
    scene.commit_joint_thermo_physiology(std::move(staged.state), staged.values, staged.iteration_dispatches,
                                         staged.scalar_downloads);
    // The scene owns the buffer from here, so the staged object must neither free it nor restore
    // the old inputs.
    staged.values = 0;
    staged.scene = nullptr;
    adopt_host_thermal_inputs(scene, std::move(published));
}

}  // namespace qaro::optix
