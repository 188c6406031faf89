/*
 * Averages per-sample emission spectra into the cells and orientation bins of a field that already
 * has its cell tree. The two builders each wrap their emission formula in a callback and pass it
 * to bin_sample_spectra, which walks the sample pool owner by owner, adds weighted spectra in
 * double precision and writes the two float source arrays at the end. State arrays are read with
 * the pool's sample index, so the state must belong to the same pool as the resident domain.
 */
#include "turbid/turbid_field_spectra.hpp"

#include <functional>
#include <stdexcept>
#include <vector>

#include "core/checks.hpp"
#include "core/sensor.hpp"
#include "turbid/turbid_field_items.hpp"
#include "turbid/turbid_field_layout.hpp"

namespace qaro::backend {

namespace {

// Front and back emission of pool sample i, one value per emission band.
using SampleSpectra = std::function<void(size_t i, std::vector<double>& front, std::vector<double>& back)>;

// The callback must fill all bands on each call, because its two buffers are reused from sample to
// sample. The field is written only after the whole pool has been read, so a zero normal or a
// throwing callback leaves the old spectra in place.
void bin_sample_spectra(OwnedTurbidField& field, const TurbidDomainStorage::Resident& resident,
                        const SampleSpectra& spectra) {
    const uint64_t cells = field.cells.size(), bands = field.observation_wavelengths.size();
    // The product is checked before anything is allocated. The layout is ((cell x 32) + bin) x
    // bands + band: with 3 bands, cell 2, bin 5, band 1 is element 69 x 3 + 1 = 208.
    const size_t n = checked_element_count({cells, kTurbidFieldBinCount, bands}, "Turbid spectral field");
    require_native_index(n, "Turbid spectral field");
    std::vector<double> front(n, 0.0), back(n, 0.0), weight(cells * kTurbidFieldBinCount, 0.0);
    std::vector<double> e_front(bands), e_back(bands);
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    for (size_t k = 0; k < field.owners.size(); ++k) {
        const TurbidFieldOwnerBounds& bounds = field.owner_bounds[k];
        for (uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
            const turbid::TurbidLeafAreaSample& sample = pool.samples[s];
            const int32_t bin = turbid_field_orientation_bin_or_none(sample.normal[0], sample.normal[1], sample.normal[2]);
            if (bin < 0) throw std::invalid_argument("Turbid field lookup normal is zero");
            spectra(s, e_front, e_back);
            const double w = sample.weight;
            const TurbidFieldSteps q = turbid_field_steps(sample.position, bounds.bounds_min, bounds.bounds_max);
            // Only the sample's own owner is searched, since paths are relative to that owner's
            // bounds and repeat between owners.
            for (uint64_t c = field.owner_cell_offsets[k]; c < field.owner_cell_offsets[k + 1]; ++c) {
                // A sample counts in every cell on its way down, not just in the leaf, so a parent
                // holds the mean of its whole subtree. With three bits per level, a sample with
                // path 101011 at depth 2 also matches path 101 at depth 1.
                if (turbid_field_path(q, field.cells[c].depth) != field.cells[c].path) continue;
                const uint64_t cell_bin = c * kTurbidFieldBinCount + static_cast<uint64_t>(bin);
                weight[cell_bin] += w;
                for (uint64_t j = 0; j < bands; ++j) {
                    front[cell_bin * bands + j] += e_front[j] * w;
                    back[cell_bin * bands + j] += e_back[j] * w;
                }
            }
        }
    }
    field.spectral_source_front.assign(n, 0.0f);
    field.spectral_source_back.assign(n, 0.0f);
    for (uint64_t cb = 0; cb < weight.size(); ++cb) {
        // A bin without leaf area keeps its zeros; dividing there would give NaN.
        if (!(weight[cb] > 0.0)) continue;
        for (uint64_t j = 0; j < bands; ++j) {
            field.spectral_source_front[cb * bands + j] = static_cast<float>(front[cb * bands + j] / weight[cb]);
            field.spectral_source_back[cb * bands + j] = static_cast<float>(back[cb * bands + j] / weight[cb]);
        }
    }
}

}  // namespace

void build_turbid_thermal_spectral_field(OwnedTurbidField& field, const TurbidDomainStorage::Resident& resident,
                                         const OwnedTurbidState& state) {
    const std::vector<float>& lambda_nm = field.observation_wavelengths;
    const std::vector<float>& eps = field.emissivity;
    const std::vector<float>& sunlit = state.sunlit[TurbidStateField::temperature];
    const std::vector<float>& shaded = state.shaded[TurbidStateField::temperature];
    bin_sample_spectra(field, resident, [&](size_t i, std::vector<double>& front, std::vector<double>& back) {
        // One emissivity value serves all bands; otherwise band j reads its own entry. Both sides
        // get the same result.
        const double p = state.p_sun[i];
        for (size_t j = 0; j < lambda_nm.size(); ++j)
            front[j] = back[j] =
                turbid_thermal_emission(p, sunlit[i], shaded[i], lambda_nm[j], eps.size() == 1 ? eps[0] : eps[j]);
    });
}

void build_turbid_sif_spectral_field(OwnedTurbidField& field, const TurbidDomainStorage::Resident& resident,
                                     const OwnedTurbidState& state, uint64_t excitation_bands) {
    const std::vector<float>& fs = state.sunlit[TurbidStateField::phi_f];
    const std::vector<float>& fh = state.shaded[TurbidStateField::phi_f];
    const std::vector<float>& direct = state.spectrum.direct_spectrum;
    const std::vector<float>& diffuse = state.spectrum.diffuse_spectrum;
    const std::vector<float>& F = field.sif_forward_matrix;
    const std::vector<float>& B = field.sif_backward_matrix;
    const size_t X = excitation_bands, W = field.observation_wavelengths.size();
    // The callback below passes raw pointers into these arrays, X values per sample, so their
    // length is checked first: 1000 samples with 10 excitation bands need 10000 values each.
    if (direct.size() < state.p_sun.size() * X || diffuse.size() < state.p_sun.size() * X)
        throw std::out_of_range("Turbid SIF source spectrum is shorter than its samples");
    bin_sample_spectra(field, resident, [&](size_t i, std::vector<double>& front, std::vector<double>& back) {
        const double p = state.p_sun[i];
        for (size_t j = 0; j < W; ++j) {
            // Row j of a matrix starts at j x X, and both sides share the excitation and differ
            // only in the matrix.
            front[j] = turbid_sif_emission(p, fs[i], fh[i], direct.data() + i * X, diffuse.data() + i * X,
                                           F.data() + j * X, X);
            back[j] = turbid_sif_emission(p, fs[i], fh[i], direct.data() + i * X, diffuse.data() + i * X,
                                          B.data() + j * X, X);
        }
    });
}

}  // namespace qaro::backend
