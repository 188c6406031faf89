/*
 * Turns a radiation request and the resident sample pool into the flat arrays a leaf ray tracer
 * consumes, then folds the irradiance it returns into per-sample state. The two preparations share
 * the owner overlap lists and the medium optics table: one writes the lists out for each sample,
 * the other keeps one list per owner and only counts the expanded size. Assembly follows tracing
 * and needs the same resident and request, because samples are matched by pool position and the
 * optics are read again from the request.
 */
#include "turbid/turbid_radiation_transport.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/checks.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid/turbid_state_items.hpp"

namespace qaro::backend {

namespace {

// The largest signed 32-bit value. Both preparations hold the number of per-sample active entries
// to it.
constexpr uint64_t kNativeIndexLimit = 2147483647u;

[[noreturn]] void overflow() { throw std::overflow_error("Turbid radiation active-medium index overflow"); }

// Owner o first, then every overlapping owner once, in order of first appearance;
// a medium id shared by two owners maps to the first.
std::vector<std::vector<uint64_t>> active_owner_lists(const TurbidDomainStorage::Resident& resident,
                                                      const OwnedTurbidRadiationRequest& r) {
    std::unordered_map<uint64_t, uint64_t> owner_of_medium;
    // emplace leaves an existing key alone, which is what lets the first owner win; plain
    // assignment would hand a shared id to the last. The key is the request's medium_id, the id
    // space of the descriptor's overlap lists, not the transport medium id.
    for (uint64_t o = 0; o < r.owner_count; ++o) owner_of_medium.emplace(r.owners[o].medium_id, o);
    const TurbidDomainDescriptor& d = resident.descriptor();
    std::vector<std::vector<uint64_t>> lists(r.owner_count);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        std::vector<uint64_t>& list = lists[o];
        list.push_back(o);
        for (uint64_t k = d.overlap_offsets[o]; k < d.overlap_offsets[o + 1]; ++k) {
            const auto found = owner_of_medium.find(d.overlap_medium_ids[k]);
            if (found == owner_of_medium.end())
                throw std::invalid_argument("Turbid radiation overlap references an unknown owner");
            // The list already starts with o, so an overlap that leads back to o adds nothing. For
            // owner 0 with overlaps resolving to owners 2, 0, 2 the list ends as 0, 2.
            if (std::find(list.begin(), list.end(), found->second) == list.end()) list.push_back(found->second);
        }
    }
    return lists;
}

// Three medium-major tables of media times bands values. A row that no owner refers to stays zero.
struct MediumOptics {
    std::vector<float> reflectance, back_reflectance, transmittance;
};

// Each owner's optics in the row of its transport medium; owners sharing a
// medium must agree band by band (NaN never agrees).
MediumOptics medium_optics(const OwnedTurbidRadiationRequest& r, uint64_t media) {
    const uint64_t bands = r.band_count;
    const size_t size = checked_element_count({media, bands}, "Turbid radiation medium optics");
    MediumOptics t{std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f)};
    // Marks the media whose row is filled: the first owner of a medium writes the row, later
    // owners are only compared with it.
    std::vector<bool> written(media, false);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const int32_t m = r.owners[o].transport_medium_id;
        if (m < 0 || static_cast<uint64_t>(m) >= media)
            throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
        for (uint64_t b = 0; b < bands; ++b) {
            // The source is indexed by owner, the target by medium: with 4 bands, owner 2 on
            // medium 1 copies band 3 from index 11 to index 7.
            const uint64_t from = o * bands + b, to = static_cast<uint64_t>(m) * bands + b;
            const float values[3] = {r.reflectance[from], r.back_reflectance[from], r.transmittance[from]};
            float* rows[3] = {&t.reflectance[to], &t.back_reflectance[to], &t.transmittance[to]};
            for (int k = 0; k < 3; ++k) {
                if (!written[m]) *rows[k] = values[k];
                else if (!(*rows[k] == values[k]))
                    throw std::invalid_argument("shared Turbid transport medium has conflicting optics");
            }
        }
        // Set only after the whole row is done. Set inside the band loop, it would make the first
        // owner's second band compare against the zero fill and be reported as a conflict.
        written[m] = true;
    }
    return t;
}

// The medium optics table and the sky of either transport form.
template <typename Transport>
void set_media_and_sky(Transport& t, const OwnedTurbidRadiationRequest& r, uint64_t media) {
    // The tables are moved into the transport and the sky is copied, so the result holds no
    // pointers into the request.
    MediumOptics optics = medium_optics(r, media);
    t.medium_reflectance = std::move(optics.reflectance);
    t.medium_back_reflectance = std::move(optics.back_reflectance);
    t.medium_transmittance = std::move(optics.transmittance);
    t.sky_diffuse_radiance.assign(r.sky_radiance, r.sky_radiance + r.band_count);
}

void require_media(uint64_t media) {
    if (media == 0) throw std::invalid_argument("Turbid radiation requires resident optical media");
}

uint64_t owner_samples(const TurbidSamplingDebugResult& pool, uint64_t o) {
    return pool.owner_offsets[o + 1] - pool.owner_offsets[o];
}

// Absorbed shortwave of one sample summed over bands, per class and face.
void write_class(TurbidStateFieldArrays& arrays, size_t s, const TurbidRadiationClass& c) {
    // The absorbed_sw_direct field takes the sum of both faces for whichever class is passed in,
    // the shaded one included.
    arrays[TurbidStateField::absorbed_sw_top][s] = static_cast<float>(c.top);
    arrays[TurbidStateField::absorbed_sw_bottom][s] = static_cast<float>(c.bottom);
    arrays[TurbidStateField::absorbed_sw_direct][s] = static_cast<float>(c.top + c.bottom);
    arrays[TurbidStateField::apar][s] = static_cast<float>(c.par);
}

// All fields start at zero and write_class later fills four of them. The converged flags start at
// 1, since nothing in this stage iterates.
TurbidStateFieldArrays empty_class(size_t n) {
    TurbidStateFieldArrays arrays;
    for (std::vector<float>& field : arrays.fields) field.assign(n, 0.0f);
    arrays.converged.assign(n, 1);
    return arrays;
}

}  // namespace

TurbidRadiationTransportInput prepare_turbid_radiation_transport(const TurbidDomainStorage::Resident& resident,
                                                                 const OwnedTurbidRadiationRequest& r,
                                                                 uint64_t media) {
    // Validation comes first because the loops below use the request's owner index to read the
    // pool offsets and the descriptor's overlap ranges.
    validate_turbid_radiation_request(r, resident.descriptor());
    require_media(media);
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    const size_t n = pool.samples.size();
    TurbidRadiationTransportInput in;
    in.positions.assign(3 * n, 0.0f);
    in.normals.assign(3 * n, 0.0f);
    in.medium_ids.assign(n, 0);
    in.instance_ids.assign(n, 0);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        for (uint64_t s = pool.owner_offsets[o]; s < pool.owner_offsets[o + 1]; ++s) {
            std::copy(pool.samples[s].position, pool.samples[s].position + 3, &in.positions[3 * s]);
            std::copy(pool.samples[s].normal, pool.samples[s].normal + 3, &in.normals[3 * s]);
            in.medium_ids[s] = r.owners[o].transport_medium_id;
            in.instance_ids[s] = r.owners[o].transport_instance_id;
        }
    }
    // Sample s owns the active entries from offsets[s] up to offsets[s + 1]. Offsets are appended,
    // not indexed, so the owner ranges must cover the samples in order without gaps. If owner 0
    // has 2 samples and a list of 2, and owner 1 has 1 sample and a list of 1, the offsets are 0,
    // 2, 4, 5.
    in.active_medium_offsets.reserve(n + 1);
    in.active_medium_offsets.push_back(0);
    const std::vector<std::vector<uint64_t>> lists = active_owner_lists(resident, r);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        for (uint64_t s = pool.owner_offsets[o]; s < pool.owner_offsets[o + 1]; ++s) {
            for (uint64_t j : lists[o]) {
                in.active_medium_ids.push_back(r.owners[j].transport_medium_id);
                in.active_instance_ids.push_back(r.owners[j].transport_instance_id);
            }
            // Tested before the size is narrowed to uint32_t, so a stored offset cannot have
            // wrapped.
            if (in.active_medium_ids.size() > kNativeIndexLimit) overflow();
            in.active_medium_offsets.push_back(static_cast<uint32_t>(in.active_medium_ids.size()));
        }
    }
    set_media_and_sky(in, r, media);
    return in;
}

// Keeps the lists unexpanded, with offsets that count list entries per owner rather than per
// sample. Owner order and list order match the per-sample form, so expanding each list once per
// sample of its owner gives the same active arrays.
TurbidRadiationOwnerTransport prepare_turbid_radiation_owners(const TurbidDomainStorage::Resident& resident,
                                                              const OwnedTurbidRadiationRequest& r, uint64_t media) {
    validate_turbid_radiation_request(r, resident.descriptor());
    require_media(media);
    TurbidRadiationOwnerTransport out;
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        out.owner_medium_ids.push_back(r.owners[o].transport_medium_id);
        out.owner_instance_ids.push_back(r.owners[o].transport_instance_id);
    }
    out.owner_active_offsets.push_back(0);
    const std::vector<std::vector<uint64_t>> lists = active_owner_lists(resident, r);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        for (uint64_t j : lists[o]) {
            out.active_medium_ids.push_back(r.owners[j].transport_medium_id);
            out.active_instance_ids.push_back(r.owners[j].transport_instance_id);
        }
        out.owner_active_offsets.push_back(static_cast<uint32_t>(out.active_medium_ids.size()));
        // Samples times list length is what this owner adds once expanded. Owners with 2 samples
        // and a list of 2, then 1 sample and a list of 1, give 4 + 1 = 5, the length of the
        // per-sample form's active arrays.
        const uint64_t expansion =
            checked_element_count({owner_samples(resident.sample_pool, o), lists[o].size()},
                                  "Turbid radiation expanded active media");
        if (out.expanded_active_count + expansion > kNativeIndexLimit) overflow();
        out.expanded_active_count += expansion;
    }
    set_media_and_sky(out, r, media);
    return out;
}

// Reads the borrowed result only during the call and returns a state that owns its arrays. The
// irradiance arrives band-major, while the spectra written here are sample-major.
TurbidStateSoA assemble_turbid_radiation_state(const TurbidDomainStorage::Resident& resident,
                                               const OwnedTurbidRadiationRequest& r,
                                               const TurbidLeafRRTNativeResultView& v) {
    validate_turbid_radiation_request(r, resident.descriptor());
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    const uint64_t n = pool.samples.size(), bands = r.band_count;
    const size_t values = checked_element_count({n, bands}, "Turbid radiation state");
    // Counts and pointers are checked before anything is read through the view, since the copy of
    // the sunlit probabilities and the sample loop trust them.
    if (v.sample_count != n || v.band_count != bands || v.total_top == nullptr || v.total_bottom == nullptr ||
        v.direct_top == nullptr || v.direct_bottom == nullptr || v.sunlit_probability == nullptr)
        throw std::invalid_argument("native Turbid leaf-RRT result shape mismatch");
    TurbidStateSoA block;
    block.p_sun.assign(v.sunlit_probability, v.sunlit_probability + n);
    block.sunlit = empty_class(n);
    block.shaded = empty_class(n);
    block.spectrum.wavelengths.assign(r.wavelengths, r.wavelengths + bands);
    block.spectrum.band_widths.assign(r.band_widths, r.band_widths + bands);
    block.spectrum.direct_spectrum.assign(values, 0.0f);
    block.spectrum.diffuse_spectrum.assign(values, 0.0f);
    block.stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation);
    block.workflow_revision = r.workflow_revision;
    const TurbidRadiationSampleInputs in{v.total_top,   v.total_bottom,     v.direct_top,      v.direct_bottom,
                                         v.sunlit_probability, r.wavelengths, r.reflectance, r.back_reflectance,
                                         r.transmittance, n, bands};
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        for (uint64_t s = pool.owner_offsets[o]; s < pool.owner_offsets[o + 1]; ++s) {
            // Each sample gets the start of its own spectrum row: with 4 bands, sample 2 starts at
            // index 8. The owner index is passed too because the optics are stored per owner, not
            // per sample.
            const TurbidRadiationSampleValues a =
                turbid_radiation_sample(in, o, s, &block.spectrum.direct_spectrum[s * bands],
                                        &block.spectrum.diffuse_spectrum[s * bands]);
            // Replaces the probability copied from the tracer with the value the sample helper
            // returns, keeping it consistent with the class fluxes from the same call.
            block.p_sun[s] = a.p_sun;
            write_class(block.sunlit, s, a.sunlit);
            write_class(block.shaded, s, a.shaded);
        }
    }
    // Has to stay after the loop, as it checks the filled spectra against the sample count.
    validate_turbid_radiation_spectrum(block.spectrum, n);
    return block;
}

}  // namespace qaro::backend
