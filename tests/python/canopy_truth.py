"""Exact BRFs of black-leaf canopies over a Lambertian ground, and standard
errors from batches of one run: a photon's (or sample's) random stream depends
only on its index, so batch k of M is k run(k M) - (k - 1) run((k - 1) M)."""
import math

import numpy as np

G = 0.5  # projection of spherical leaf angles


def black_canopy_brf(rho, sun_zenith, view_zenith, lai):
    """Homogeneous black-leaf layer of leaf area index `lai` over the ground."""
    return rho * math.exp(-G * lai / math.cos(sun_zenith)) * math.exp(-G * lai / math.cos(view_zenith))


def _gap_share(start, slope, height, tile, half_gap):
    """Share of the rise from x = start over `height` at horizontal slope
    `slope` that lies in the gaps |x - k tile| < half_gap between the boxes."""
    if abs(slope) < 1e-12:
        x = np.mod(start + half_gap, tile)
        return (x < 2 * half_gap).astype(float)
    a, b = np.minimum(start, start + slope * height), np.maximum(start, start + slope * height)
    share = np.zeros_like(start)
    for k in range(int(np.floor(a.min() / tile)) - 1, int(np.ceil(b.max() / tile)) + 2):
        lo, hi = k * tile - half_gap, k * tile + half_gap
        share += np.clip(np.minimum(b, hi) - np.maximum(a, lo), 0.0, None)
    return share / (b - a)


def inset_black_box_brf(rho, sun_zenith, view_zenith, lai, height, tile, inset):
    """A black-leaf box of leaf area index `lai` and `height` standing on the
    ground `inset` inside the walls of the periodic tile, sun and view in the
    x-z plane: the strips between neighbouring boxes let light through."""
    return rho * _inset_mean(lambda t: t(sun_zenith) * t(view_zenith), lai, height, tile, inset)


def inset_black_box_sunlit(sun_zenith, lai, height, tile, inset):
    """The share of the ground that sees the sun through the box of inset_black_box_brf."""
    return _inset_mean(lambda t: t(sun_zenith), lai, height, tile, inset)


def _inset_mean(f, lai, height, tile, inset):
    """Mean over the ground of f(transmittance), where transmittance(zenith) is
    along the x-z plane from a ground point through the inset boxes."""
    px = (np.arange(400000) + 0.5) * (tile / 400000)
    lad = lai / height

    def transmittance(zenith):
        inside = 1.0 - _gap_share(px, math.tan(zenith), height, tile, inset)
        return np.exp(-G * lad * height * inside / math.cos(zenith))

    # Sun and view keep y: a ground point in a strip along x sees both unattenuated.
    along_x = 2 * inset / tile
    return along_x + (1 - along_x) * float(np.mean(f(transmittance)))


def batch_estimate(run, batches=8):
    """Mean and standard error of run(k) (a mean over k units of work) from
    `batches` batches of one unit each."""
    totals = [np.asarray(run(k), float) * k for k in range(1, batches + 1)]
    parts = np.array([totals[0]] + [totals[k] - totals[k - 1] for k in range(1, batches)])
    return totals[-1] / batches, parts.std(axis=0, ddof=1) / math.sqrt(batches)
