"""Soil and trunk microwave models against independent double-precision references.

The reference functions at the top are also imported by the C++ cylinder tests.
"""
import math

import numpy as np
import pytest
from scipy import special

C_LIGHT = 2.998e8
SOIL_MESSAGE = "soil parameters must be a 1D array with 12 values"
TRUNK_MESSAGE = "trunk parameters must be a 1D array with 7 values"
COSINES_MESSAGE = "cosines must be a 1D array"
GEOMETRY_MESSAGE = "direction and normal arrays must all have shape (N, 3)"


# ---------------------------------------------------------------------------
# References (float64 / complex128, scipy Bessel functions)
# ---------------------------------------------------------------------------

def fresnel(mu, eps):
    """Power reflectivities (R_H, R_V) of a half-space of permittivity eps."""
    eps = complex(eps)
    s = np.sqrt(eps - (1 - mu * mu) + 0j)
    r_h = (mu - s) / (mu + s)
    r_v = (eps * mu - s) / (eps * mu + s)
    return abs(r_h) ** 2, abs(r_v) ** 2


def mironov(f, clay, mv):
    """Mironov et al. (2009): refractive indices mixed linearly in moisture."""
    omega = 2 * math.pi * f
    nd = 1.634 - 0.539 * clay + 0.2748 * clay ** 2
    kd = 0.03952 - 0.04038 * clay
    mvt = 0.02863 + 0.30673 * clay
    eps0 = 8.854e-12
    db = 79.8 - 85.4 * clay + 32.7 * clay ** 2 - 4.9
    tb = 1.062e-11 + 3.45e-12 * clay
    eps_b = 4.9 + db / (1 - 1j * omega * tb) + 1j * (0.3112 + 0.467 * clay) / (omega * eps0)
    eps_u = 4.9 + 95.1 / (1 - 1j * omega * 8.837e-12)
    nb, nu = np.sqrt(eps_b), np.sqrt(eps_u)
    bound, free = min(mv, mvt), max(mv - mvt, 0.0)
    n = nd + (nb.real - 1) * bound + (nu.real - 1) * free
    k = kd + nb.imag * bound + nu.imag * free
    eps = (n + 1j * k) ** 2
    return eps.real, eps.imag


def dobson(f, sand, clay, mv, temperature):
    """Dobson et al. (1985), alpha = 0.65, with the engine's water term and a
    free-water loss that never goes negative."""
    t = temperature - 273.15
    relax = (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t ** 2 - 5.096e-16 * t ** 3) * (
        1 + 2.282e-5 * t * 0.65 - 0.00049646996 - 3.2785997e-6 + 3.034606e-9)
    static = (87.134 - 0.1949 * t - 0.01276 * t ** 2 + 0.0002491 * t ** 3) * (
        1 + 1.613e-5 * t * 0.65 - 0.0023764 + 1.35622495e-5 - 1.16221294e-7)
    x = f * relax
    delta = static - 4.9
    sigma = 0.83692 - 2.256 * sand + 1.594 * clay
    fw_real = 4.9 + delta / (1 + x * x)
    fw_loss = x * delta / (1 + x * x) + sigma * (2.66 - 1.28) / (2 * math.pi * f * 8.854e-12 * 2.66 * mv)
    fw_loss = max(fw_loss, 0.0)
    b1 = 1.275 - 0.519 * sand - 0.152 * clay
    b2 = 1.338 - 0.603 * sand - 0.166 * clay
    real = (1.833173 + mv ** b1 * (fw_real ** 0.65 - 1) - mv) ** (1 / 0.65)
    loss = (mv ** b2 * fw_loss ** 0.65) ** (1 / 0.65)
    return real, loss


HALLIKAINEN_GHZ = [1.4, 4, 6, 8, 10, 12, 14, 16, 18]
HALLIKAINEN_REAL = np.array([
    [2.862, -0.012, 0.001, 3.803, 0.462, -0.341, 119.006, -0.5, 0.633],
    [2.927, -0.012, -0.001, 5.505, 0.371, 0.062, 114.826, -0.389, -0.547],
    [1.993, 0.002, 0.015, 38.086, -0.176, -0.633, 10.72, 1.256, 1.522],
    [1.997, 0.002, 0.018, 25.579, -0.17, -0.412, 39.793, 0.723, 0.941],
    [2.502, -0.003, -0.003, 10.101, 0.221, -0.004, 77.482, -0.061, -0.135],
    [2.2, -0.001, 0.012, 26.473, 0.013, -0.523, 34.333, 0.284, 1.062],
    [2.301, 0.001, 0.009, 17.918, 0.084, -0.282, 50.149, 0.012, 0.387],
    [2.237, 0.002, 0.009, 15.505, 0.076, -0.217, 48.26, 0.168, 0.289],
    [1.912, 0.007, 0.021, 29.123, -0.19, -0.545, 6.96, 0.822, 1.195]])
HALLIKAINEN_LOSS = np.array([
    [0.356, -0.003, -0.008, 5.507, 0.044, -0.002, 17.753, -0.313, 0.206],
    [0.004, 0.001, 0.002, 0.951, 0.005, -0.01, 16.759, 0.192, 0.29],
    [-0.123, 0.002, 0.003, 7.502, -0.058, -0.116, 2.942, 0.452, 0.543],
    [-0.201, 0.003, 0.003, 11.266, -0.085, -0.155, 0.194, 0.584, 0.581],
    [-0.07, 0, 0.001, 6.62, 0.015, -0.081, 21.578, 0.293, 0.332],
    [-0.142, 0.001, 0.003, 11.868, -0.059, -0.225, 7.817, 0.57, 0.801],
    [-0.096, 0.001, 0.002, 8.583, -0.005, -0.153, 28.707, 0.297, 0.357],
    [-0.027, -0.001, 0.003, 6.179, 0.074, -0.086, 34.126, 0.143, 0.206],
    [-0.071, 0, 0.003, 6.938, 0.029, -0.128, 29.945, 0.275, 0.377]])


def hallikainen(f, sand, clay, mv):
    """Hallikainen et al. (1985): piecewise-linear in frequency, flat above 18 GHz."""
    ghz = min(f / 1e9, 18.0)
    seg = 0 if ghz <= 4 else int(np.searchsorted(HALLIKAINEN_GHZ, ghz)) - 1
    t = (ghz - HALLIKAINEN_GHZ[seg]) / (HALLIKAINEN_GHZ[seg + 1] - HALLIKAINEN_GHZ[seg]) if ghz < 18 else 1.0
    seg = min(seg, 7)
    s, c = 100 * sand, 100 * clay

    def poly(table):
        a = table[seg] + t * (table[seg + 1] - table[seg])
        return (a[0] + a[1] * s + a[2] * c) + (a[3] + a[4] * s + a[5] * c) * mv + (a[6] + a[7] * s + a[8] * c) * mv ** 2

    return poly(HALLIKAINEN_REAL), max(poly(HALLIKAINEN_LOSS), 0.0)


def trunk_wood(f, moisture, temperature):
    """Debye bound and free water in a dry host of permittivity 1.5."""
    water = 0.5 * moisture
    bound, free = min(water, 0.12), max(water - 0.12, 0.0)
    t = temperature - 273.15
    static = 88.045 - 0.4147 * t + 0.0006295 * t ** 2 + 1.075e-5 * t ** 3
    tau2pi = 1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t ** 2 - 5.096e-16 * t ** 3
    eps_free = 4.9 + (static - 4.9) / (1 - 1j * f * tau2pi)
    eps_bound = 4.9 + 52.8 / (1 - 1j * 2 * math.pi * f * 4e-11)
    eps = 1.5 + bound * (eps_bound - 1.5) + free * (eps_free - 1)
    return eps.real, eps.imag


def cylinder_amplitudes(frequency, radius, eps_r, eps_i, psi, phi, modes=31):
    """Mode series (orders 0..modes-1) of an infinite dielectric cylinder with
    scipy's Bessel functions; returns (T_0, T_1, T_2) as complex numbers."""
    c, s = math.cos(psi), math.sin(psi)
    if abs(c) < 1e-6:
        return 0j, 0j, 0j
    k0a = 2 * math.pi * frequency / C_LIGHT * radius
    x = k0a * c
    eps = complex(eps_r, abs(eps_i))
    big_n = np.sqrt(eps - s * s)
    z = k0a * big_n
    n = np.arange(modes)
    j, dj = special.jv(n, x), special.jvp(n, x)
    h = j + 1j * special.yv(n, x)
    dh = dj + 1j * special.yvp(n, x)
    u, du = special.jv(n, z), special.jvp(n, z)
    q = n * (s / k0a) * (1 / big_n ** 2 - 1 / c ** 2)
    a = h * du / big_n - dh * u / c
    b = eps * h * du / big_n - dh * u / c
    d = a * b - (q * h * u) ** 2
    a_j = j * du / big_n - dj * u / c
    b_j = eps * j * du / big_n - dj * u / c
    p = q ** 2 * j * h * u ** 2
    e_n = (p - b_j * a) / d
    h_n = (p - a_j * b) / d
    x_n = 1j * 2 / (math.pi * x) * q * u ** 2 / (c * d)
    w = np.where(n == 0, 1.0, 2.0) * (-1.0) ** n
    return (complex(np.sum(w * np.cos(n * phi) * e_n)), complex(np.sum(w * np.cos(n * phi) * h_n)),
            complex(np.sum(w * 1j * np.sin(n * phi) * x_n)))


def normal_incidence_coefficients(x, eps, modes=31):
    """Textbook coefficients of a cylinder lit normally to its axis (field along
    and across the axis), from m = sqrt(eps)."""
    m = np.sqrt(complex(eps))
    n = np.arange(modes)
    j, dj = special.jv(n, x), special.jvp(n, x)
    h, dh = special.hankel1(n, x), special.h1vp(n, x)
    jm, djm = special.jv(n, m * x), special.jvp(n, m * x)
    along = (m * j * djm - dj * jm) / (m * h * djm - dh * jm)
    across = (j * djm - m * dj * jm) / (h * djm - m * dh * jm)
    return along, across


def _angles(direction):
    theta = math.acos(max(-1.0, min(1.0, direction[2])))
    phi = math.atan2(direction[1], direction[0])
    return theta, phi


def _polarised(direction):
    theta, phi = _angles(direction)
    st, ct, sp, cp = math.sin(theta), math.cos(theta), math.sin(phi), math.cos(phi)
    return np.array([st * cp, st * sp, ct]), np.array([ct * cp, ct * sp, -st]), np.array([-sp, cp, 0.0])


def trunk_ground_reference(frequency, soil_reflectivity, trunk, to_trunk, to_ground, normal, rms_height):
    """Double-bounce backscatter (sigma_HH, sigma_VV) of one geometry. soil_reflectivity
    maps a ground incidence cosine to the smooth (R_H, R_V)."""
    radius, length, moisture, temperature, ax, ay, az = trunk[:7]
    k0 = 2 * math.pi * frequency / C_LIGHT
    cos_g = max(abs(float(np.dot(to_ground, normal))), 0.001)
    sin_g = math.sqrt(max(1 - cos_g ** 2, 0.0))
    r_h, r_v = soil_reflectivity(cos_g)
    coherent = math.exp(-(2 * k0 * rms_height * cos_g) ** 2)
    theta_a = math.acos(max(-1.0, min(1.0, az)))
    phi_a = math.atan2(ay, ax) if math.sqrt(max(1 - az * az, 0.0)) >= 1e-6 else 0.0
    axis = np.array([math.sin(theta_a) * math.cos(phi_a), math.sin(theta_a) * math.sin(phi_a), math.cos(theta_a)])
    theta_hat = np.array([math.cos(theta_a) * math.cos(phi_a), math.cos(theta_a) * math.sin(phi_a), -math.sin(theta_a)])
    phi_hat = np.array([-math.sin(phi_a), math.cos(phi_a), 0.0])
    kt, vt, ht = _polarised(to_trunk)
    kg, vg, hg = _polarised(to_ground)

    def frame(k):
        u = np.cross(axis, k)
        u /= np.linalg.norm(u)
        w = np.cross(u, k)
        return u, w / np.linalg.norm(w)

    ut, wt = frame(kt)
    ug, wg = frame(kg)
    psi_i = math.pi / 2 - math.acos(max(-1.0, min(1.0, -kt @ axis)))
    psi_s = math.pi / 2 - math.acos(max(-1.0, min(1.0, kg @ axis)))
    p_i = np.array([-kt @ theta_hat, -kt @ phi_hat])
    p_s = np.array([kg @ theta_hat, kg @ phi_hat])
    p_i /= np.linalg.norm(p_i)
    p_s /= np.linalg.norm(p_s)
    phi = math.acos(max(-1.0, min(1.0, p_i @ p_s)))
    if p_i[0] * p_s[1] - p_i[1] * p_s[0] < 0:
        phi = -phi
    eps_r, eps_i = trunk_wood(frequency, moisture, temperature)
    t0, t1, t2 = cylinder_amplitudes(frequency, radius, eps_r, eps_i, abs(psi_i), phi)
    cone = math.sin(psi_i) + math.sin(psi_s)
    sinc = 1.0
    if abs(cone) >= 0.01:
        arg = cone * k0 * length / 2
        sinc = math.sin(arg) / arg
    f = -length * math.cos(psi_s) / (math.pi * math.cos(psi_i)) * sinc

    def received(e, o):
        field_w = t0 * (e @ wt) + 1j * t2 * (e @ ut)
        field_u = -1j * t2 * (e @ wt) + t1 * (e @ ut)
        return (o @ wg) * field_w + (o @ ug) * field_u

    area = max(4 * radius ** 2 * cos_g + 2 * radius * length * sin_g, 1e-6)
    return (8 * math.pi / area * f * f * abs(received(ht, hg)) ** 2 * r_h * coherent,
            8 * math.pi / area * f * f * abs(received(vt, vg)) ** 2 * r_v * coherent)


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

MIRONOV, DOBSON, HALLIKAINEN = 0, 1, 2


def soil(sand=0.3, clay=0.2, mv=0.25, h=0.0, nv=0.0, nh=0.0, q=0.0, ts=295.0, td=290.0, model=MIRONOV, s=0.01):
    return np.array([sand, clay, mv, h, nv, nh, q, ts, td, model, s, 0.0], dtype=np.float32)


def trunk(radius=0.15, length=8.0, moisture=0.8, temperature=293.0, axis=(0.0, 0.0, 1.0)):
    return np.array([radius, length, moisture, temperature, *axis], dtype=np.float32)


def reference_soil_eps(f, params, model, temperature):
    sand, clay, mv = (float(v) for v in params[:3])
    if model == MIRONOV:
        return mironov(f, clay, mv)
    if model == HALLIKAINEN:
        return hallikainen(f, sand, clay, mv)
    return dobson(f, sand, clay, mv, temperature)


def unit(v):
    v = np.asarray(v, dtype=np.float64)
    return v / np.linalg.norm(v)


def rows(*vectors):
    return np.array(vectors, dtype=np.float32).reshape(-1, 3)


def effective_temperature(params):
    mv, ts, td = float(params[2]), float(params[7]), float(params[8])
    return td + (ts - td) * min(min(mv / 0.3, 10) ** 0.3, 1)


# ---------------------------------------------------------------------------
# Registration, argument checks, shapes and dtypes
# ---------------------------------------------------------------------------

EVALUATORS = ["_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity",
              "_evaluate_microwave_trunk_ground", "_evaluate_microwave_trunk"]


def test_registered_after_version_and_before_vulkan_in_order(q):
    names = list(vars(q))
    start = names.index("__version__")
    assert names[start + 1:start + 5] == EVALUATORS
    assert names[start + 5] == "HAS_VULKAN"


@pytest.mark.parametrize("name, signature", [
    ("_evaluate_microwave_soil", "(frequency: typing.SupportsFloat"),
    ("_evaluate_microwave_soil", "active: bool = False) -> numpy.typing.NDArray[numpy.float32]"),
    ("_evaluate_microwave_soil_reflectivity", "allow_hallikainen: bool = False)"),
    ("_evaluate_microwave_trunk_ground", "soil_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
                                         "trunk_parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
                                         "directions_to_trunk: "),
    ("_evaluate_microwave_trunk_ground", "directions_to_ground: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], "
                                         "ground_normals: "),
    ("_evaluate_microwave_trunk", "cosines: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) ->"),
])
def test_signatures(q, name, signature):
    assert signature in getattr(q, name).__doc__


def call_soil(q, params, cos=(0.5,)):
    return q._evaluate_microwave_soil(1.4e9, params, cos)


def call_reflectivity(q, params, cos=(0.5,)):
    return q._evaluate_microwave_soil_reflectivity(1.4e9, params, cos)


def call_trunk(q, params, cos=(0.5,)):
    return q._evaluate_microwave_trunk(1.4e9, params, cos)


def call_trunk_ground(q, soil_params=None, trunk_params=None, kt=None, kg=None, n=None):
    one = rows((0.6, 0.0, -0.8))
    return q._evaluate_microwave_trunk_ground(
        1.4e9, soil() if soil_params is None else soil_params, trunk() if trunk_params is None else trunk_params,
        one if kt is None else kt, rows((-0.6, 0.0, -0.8)) if kg is None else kg, rows((0, 0, 1)) if n is None else n)


@pytest.mark.parametrize("call, kwargs, message", [
    (call_soil, dict(params=soil()[:11]), SOIL_MESSAGE),
    (call_soil, dict(params=soil().reshape(12, 1)), SOIL_MESSAGE),
    (call_soil, dict(params=np.float32(1.0)), SOIL_MESSAGE),
    (call_soil, dict(params=soil(), cos=[[0.5]]), COSINES_MESSAGE),
    (call_soil, dict(params=soil()[:5], cos=[[0.5]]), SOIL_MESSAGE),
    (call_reflectivity, dict(params=soil()[:11]), SOIL_MESSAGE),
    (call_reflectivity, dict(params=soil(), cos=np.zeros((2, 2))), COSINES_MESSAGE),
    (call_trunk, dict(params=trunk()[:6]), TRUNK_MESSAGE),
    (call_trunk, dict(params=trunk().reshape(7, 1)), TRUNK_MESSAGE),
    (call_trunk, dict(params=trunk(), cos=np.zeros((1, 3))), COSINES_MESSAGE),
    (call_trunk_ground, dict(soil_params=soil()[:11], trunk_params=trunk()[:6]), SOIL_MESSAGE),
    (call_trunk_ground, dict(trunk_params=trunk()[:6]), TRUNK_MESSAGE),
    (call_trunk_ground, dict(kt=np.zeros((1, 4), np.float32)), GEOMETRY_MESSAGE),
    (call_trunk_ground, dict(kt=np.zeros(3, np.float32)), GEOMETRY_MESSAGE),
    (call_trunk_ground, dict(kg=np.zeros((2, 3), np.float32)), GEOMETRY_MESSAGE),
    (call_trunk_ground, dict(n=np.zeros((1, 3, 1), np.float32)), GEOMETRY_MESSAGE),
    (call_trunk_ground, dict(n=np.zeros((1, 4), np.float32)), GEOMETRY_MESSAGE),
])
def test_argument_checks(q, call, kwargs, message):
    with pytest.raises(ValueError) as err:
        call(q, **kwargs)
    assert str(err.value) == message


def test_unconvertible_arguments_are_type_errors(q):
    with pytest.raises(TypeError):
        q._evaluate_microwave_soil("1.4e9", soil(), [0.5])
    with pytest.raises(TypeError):
        q._evaluate_microwave_trunk(1.4e9, trunk(), ["a"])


@pytest.mark.parametrize("name, args, columns", [
    ("_evaluate_microwave_soil", (soil(),), 4),
    ("_evaluate_microwave_soil_reflectivity", (soil(),), 2),
    ("_evaluate_microwave_trunk", (trunk(),), 4),
])
@pytest.mark.parametrize("count", [0, 1, 7])
def test_cosine_evaluators_return_float32_rows(q, name, args, columns, count):
    cos = np.linspace(-1, 1, count)  # float64 is cast
    out = getattr(q, name)(1.4e9, *args, cos)
    assert out.shape == (count, columns) and out.dtype == np.float32 and out.flags.c_contiguous
    assert np.all(np.isfinite(out))


def test_trunk_ground_shapes(q):
    empty = np.zeros((0, 3), np.float32)
    out = q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(), empty, empty, empty)
    assert out.shape == (0, 2) and out.dtype == np.float32
    kt = rows((0.6, 0, -0.8), (0.0, 0.6, -0.8), (0.3, 0.3, -0.9))
    kg = -kt * np.array([1, 1, -1], np.float32)
    out = q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(), kt, kg, np.tile(rows((0, 0, 1)), (3, 1)))
    assert out.shape == (3, 2) and out.flags.c_contiguous and np.all(out > 0)


def test_keywords_extra_values_and_integer_input(q):
    base = q._evaluate_microwave_soil(1.4e9, soil(), [0.5])
    longer = np.concatenate([soil(), np.float32([7, 8, 9])])
    assert np.array_equal(q._evaluate_microwave_soil(frequency=1.4e9, parameters=longer, cosines=[0.5], active=False),
                          base)
    assert np.array_equal(q._evaluate_microwave_soil_reflectivity(1.4e9, soil(), cosines=[1], allow_hallikainen=False),
                          q._evaluate_microwave_soil_reflectivity(1.4e9, soil(), np.array([1], np.int64)))
    longer_trunk = np.concatenate([trunk(), np.float32([1, 2])])
    assert np.array_equal(q._evaluate_microwave_trunk(1.4e9, longer_trunk, [0.5]),
                          q._evaluate_microwave_trunk(frequency=1.4e9, parameters=trunk(), cosines=[0.5]))
    # Non-contiguous input is copied, not misread.
    strided = np.repeat(soil(), 2)[::2]
    assert np.array_equal(q._evaluate_microwave_soil(1.4e9, strided, [0.5]), base)


@pytest.mark.parametrize("name, args", [
    ("_evaluate_microwave_soil", (soil(),)), ("_evaluate_microwave_soil", (soil(model=DOBSON), [0.5], True)),
    ("_evaluate_microwave_soil_reflectivity", (soil(),)), ("_evaluate_microwave_trunk", (trunk(),)),
])
def test_cosine_sign_dropped_and_grazing_floor(q, name, args):
    params, rest = args[0], args[2:] if len(args) > 2 else ()
    fn = getattr(q, name)
    a = fn(1.4e9, params, [0.5, -0.5, 0.0, 1e-4, -1e-4, 0.001], *rest)
    assert np.array_equal(a[0], a[1])
    for i in (3, 4, 5):
        assert np.array_equal(a[2], a[i])


# ---------------------------------------------------------------------------
# Fresnel reflectivity and permittivities
# ---------------------------------------------------------------------------

LOSSLESS = [
    # (function, parameters, frequency, eps): dry wood is 1.5; dry clay-free soil in
    # the Hallikainen polynomials has no loss at 10 GHz (its loss part, -0.07, is clamped).
    ("_evaluate_microwave_trunk", trunk(moisture=0.0), 5.4e9, 1.5),
    ("_evaluate_microwave_soil_reflectivity", soil(sand=0.4, clay=0.0, mv=0.0, model=HALLIKAINEN), 10e9,
     2.502 - 0.003 * 40),
]


@pytest.mark.parametrize("name, params, f, eps", LOSSLESS)
def test_fresnel_normal_incidence_and_brewster_angle(q, name, params, f, eps):
    extra = (True,) if "soil" in name else ()
    brewster = 1 / math.sqrt(1 + eps)
    out = getattr(q, name)(f, params, [1.0, brewster, 0.5], *extra)
    r = out[:, -2:]
    normal = ((1 - math.sqrt(eps)) / (1 + math.sqrt(eps))) ** 2
    assert r[0] == pytest.approx([normal, normal], rel=1e-5)
    assert r[1, 1] < 1e-7 and r[1, 0] == pytest.approx(fresnel(brewster, eps)[0], rel=1e-5)
    assert r[2] == pytest.approx(fresnel(0.5, eps), rel=1e-5)


SOIL_POINTS = [
    # Mironov: below, at and above the maximum bound water m_vt = 0.02863 + 0.30673 C.
    (MIRONOV, 1.4e9, 0.4, 0.1, 0.02),
    (MIRONOV, 1.4e9, 0.4, 0.1, 0.02863 + 0.030673),
    (MIRONOV, 1.4e9, 0.4, 0.1, 0.3),
    (MIRONOV, 10e9, 0.1, 0.6, 0.45),
    (MIRONOV, 0.5e9, 0.2, 0.0, 0.05),
    # Dobson over textures, moistures and frequencies.
    (DOBSON, 1.4e9, 0.3, 0.2, 0.25),
    (DOBSON, 5.4e9, 0.1, 0.5, 0.4),
    (DOBSON, 18e9, 0.6, 0.1, 0.1),
    (DOBSON, 0.6e9, 0.2, 0.3, 0.02),
    # Hallikainen: extrapolated below 1.4 GHz, at nodes, between nodes, flat above 18 GHz.
    (HALLIKAINEN, 1.2e9, 0.3, 0.2, 0.25),
    (HALLIKAINEN, 1.4e9, 0.3, 0.2, 0.25),
    (HALLIKAINEN, 6e9, 0.5, 0.1, 0.2),
    (HALLIKAINEN, 13e9, 0.2, 0.4, 0.35),
    (HALLIKAINEN, 18e9, 0.3, 0.2, 0.1),
    (HALLIKAINEN, 30e9, 0.3, 0.2, 0.1),
]


@pytest.mark.parametrize("model, f, sand, clay, mv", SOIL_POINTS)
def test_soil_permittivities_through_reflectivity(q, model, f, sand, clay, mv):
    # R_H and R_V at two angles fix both parts of the permittivity.
    params = soil(sand=sand, clay=clay, mv=mv, model=model, ts=288.0)
    cos = [1.0, 0.8, 0.4]
    out = q._evaluate_microwave_soil_reflectivity(f, params, cos, allow_hallikainen=True)
    eps_r, eps_i = reference_soil_eps(f, params, model, 288.0)
    want = [fresnel(mu, complex(eps_r, -eps_i)) for mu in cos]
    assert out == pytest.approx(np.array(want), rel=2e-4)


def test_hallikainen_is_flat_above_18_ghz_and_offered_only_on_request(q):
    params = soil(model=HALLIKAINEN)
    cos = [1.0, 0.5]
    at_18 = q._evaluate_microwave_soil_reflectivity(18e9, params, cos, True)
    assert np.array_equal(q._evaluate_microwave_soil_reflectivity(30e9, params, cos, True), at_18)
    as_dobson = q._evaluate_microwave_soil_reflectivity(5e9, params, cos)
    assert np.array_equal(as_dobson, q._evaluate_microwave_soil_reflectivity(5e9, soil(model=DOBSON), cos))
    assert not np.array_equal(as_dobson, q._evaluate_microwave_soil_reflectivity(5e9, params, cos, True))


def test_mironov_is_continuous_at_the_bound_water_limit(q):
    clay = 0.3
    mvt = 0.02863 + 0.30673 * clay
    below, above = (q._evaluate_microwave_soil_reflectivity(1.4e9, soil(clay=clay, mv=v), [1.0])[0, 0]
                    for v in (mvt - 1e-5, mvt + 1e-5))
    # About 1.3 per unit moisture on either side: no step at the limit.
    assert 0 < above - below < 1e-4


@pytest.mark.parametrize("moisture", [0.0, 0.1, 0.24, 0.3, 0.8, 1.4])
@pytest.mark.parametrize("f", [0.43e9, 1.4e9, 5.4e9, 35e9])
def test_trunk_wood_permittivity_and_emission(q, f, moisture):
    params = trunk(moisture=moisture, temperature=301.0)
    cos = [1.0, 0.6, 0.2]
    out = q._evaluate_microwave_trunk(f, params, cos)
    eps_r, eps_i = trunk_wood(f, moisture, 301.0)
    want = np.array([fresnel(mu, complex(eps_r, -eps_i)) for mu in cos])
    assert out[:, 2:] == pytest.approx(want, rel=2e-4, abs=1e-7)
    # Emission is temperature times emissivity.
    assert out[:, :2] == pytest.approx(301.0 * (1 - out[:, 2:]), rel=1e-6)


# ---------------------------------------------------------------------------
# Soil emission and backscatter
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("mv", [0.0, 0.05, 0.2, 0.3, 0.45])
def test_smooth_soil_emission_is_temperature_times_emissivity(q, mv):
    params = soil(mv=mv, ts=300.0, td=285.0)  # Mironov: no temperature dependence
    cos = np.array([1.0, 0.7, 0.3, 0.05], np.float32)
    out = q._evaluate_microwave_soil(1.4e9, params, cos)
    smooth = q._evaluate_microwave_soil_reflectivity(1.4e9, params, cos)
    assert np.array_equal(out[:, 2:], smooth)
    t_eff = effective_temperature(params)
    assert out[:, :2] == pytest.approx(t_eff * (1 - smooth), rel=1e-6)
    if mv == 0.0:
        assert t_eff == 285.0
    if mv >= 0.3:
        assert t_eff == 300.0


def test_rough_soil_emission_mixes_and_attenuates(q):
    h, q_mix, nv, nh = 0.4, 0.15, 1.5, 0.5
    params = soil(h=h, q=q_mix, nv=nv, nh=nh, model=DOBSON, mv=0.35)  # T_eff = T_s
    cos = np.array([1.0, 0.5, 0.005], np.float32)
    out = q._evaluate_microwave_soil(1.4e9, params, cos)
    r = q._evaluate_microwave_soil_reflectivity(1.4e9, params, cos).astype(np.float64)
    mu = np.maximum(cos.astype(np.float64), 0.01)
    r_h = ((1 - q_mix) * r[:, 0] + q_mix * r[:, 1]) * np.exp(-h * mu ** nh)
    r_v = ((1 - q_mix) * r[:, 1] + q_mix * r[:, 0]) * np.exp(-h * mu ** nv)
    assert out[:, 2] == pytest.approx(r_h, rel=1e-5) and out[:, 3] == pytest.approx(r_v, rel=1e-5)
    assert out[:, :2] == pytest.approx(295.0 * (1 - out[:, 2:]), rel=1e-6)
    # A negative roughness would push the reflectivity above 1: it stays in [0, 1].
    out = q._evaluate_microwave_soil(1.4e9, soil(h=-5.0, model=DOBSON), cos)
    assert np.all((out[:, 2:] >= 0) & (out[:, 2:] <= 1)) and np.any(out[:, 2:] == 1)


def oh_reference(f, params, cos, reflectivity):
    """Oh et al. (1992) with the engine's mu^4 angular factor."""
    mu = np.maximum(np.abs(np.asarray(cos, np.float64)), 0.001)
    theta = np.arccos(mu)
    r = reflectivity(mu)
    nadir = reflectivity([1.0])[0]
    gamma0 = max(0.5 * (nadir[0] + nadir[1]), 0.001)
    ks = min(max(2 * math.pi * f / C_LIGHT * float(params[10]), 0.1), 6.0)
    sqrt_p = np.clip(1 - (2 * theta / math.pi) ** (1 / (3 * gamma0)) * math.exp(-ks), 0.05, 0.99)
    q_ratio = min(max(0.23 * math.sqrt(gamma0) * (1 - math.exp(-ks)), 0.0), 0.5)
    g = 0.7 * (1 - math.exp(-0.65 * ks ** 1.8))
    vv = mu ** 4 * g * (r[:, 0] + r[:, 1]) / sqrt_p
    return np.stack([sqrt_p ** 2 * vv, q_ratio * vv, q_ratio * vv, vv], axis=1)


@pytest.mark.parametrize("model", [MIRONOV, HALLIKAINEN])
@pytest.mark.parametrize("f, s", [(1.4e9, 0.0), (1.4e9, 0.02), (5.4e9, 0.01), (9.6e9, 0.2)])
def test_soil_backscatter_follows_the_empirical_model(q, model, f, s):
    params = soil(model=model, s=s)
    cos = [1.0, 0.9, 0.6, 0.2, 0.0]
    out = q._evaluate_microwave_soil(f, params, cos, active=True)
    want = oh_reference(f, params, cos,
                        lambda mu: q._evaluate_microwave_soil_reflectivity(f, params, mu, True).astype(np.float64))
    assert out == pytest.approx(want, rel=1e-4, abs=1e-30)
    assert np.array_equal(out[:, 1], out[:, 2])
    p, q_ratio = out[:, 0] / out[:, 3], out[:, 1] / out[:, 3]
    assert np.all((p >= 0.05 ** 2 * 0.9999) & (p <= 0.99 ** 2 * 1.0001))
    assert np.all((q_ratio >= 0) & (q_ratio <= 0.5))


def test_backscatter_roughness_is_clamped(q):
    cos = [0.8, 0.5]
    smooth = [q._evaluate_microwave_soil(5.4e9, soil(s=s), cos, True) for s in (0.0, 1e-4)]
    rough = [q._evaluate_microwave_soil(5.4e9, soil(s=s), cos, True) for s in (0.5, 3.0)]
    assert np.array_equal(*smooth) and np.array_equal(*rough)


# ---------------------------------------------------------------------------
# Model selector
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("selector, model", [
    (0.0, MIRONOV), (0.9, MIRONOV), (-0.5, MIRONOV), (1.0, DOBSON), (1.9, DOBSON), (2.0, HALLIKAINEN),
    (2.7, HALLIKAINEN), (-2.0, DOBSON), (3.0, DOBSON), (float("nan"), DOBSON), (float("inf"), DOBSON),
    (float("-inf"), DOBSON), (1e30, DOBSON), (-3e9, DOBSON), (2147483648.0, DOBSON),
])
def test_model_selector(q, selector, model):
    cos = [1.0, 0.5]
    params = soil(model=selector, mv=0.2)
    chosen = soil(model=model, mv=0.2)
    for active in (False, True):
        got = q._evaluate_microwave_soil(5e9, params, cos, active)
        assert np.all(np.isfinite(got))
        want_model = chosen if (active or model != HALLIKAINEN) else soil(model=DOBSON, mv=0.2)
        assert np.array_equal(got, q._evaluate_microwave_soil(5e9, want_model, cos, active))
    for allow in (False, True):
        got = q._evaluate_microwave_soil_reflectivity(5e9, params, cos, allow)
        want_model = chosen if (allow or model != HALLIKAINEN) else soil(model=DOBSON, mv=0.2)
        assert np.array_equal(got, q._evaluate_microwave_soil_reflectivity(5e9, want_model, cos, allow))


# ---------------------------------------------------------------------------
# Dobson free-water loss and dry soil
# ---------------------------------------------------------------------------

def test_sand_rich_dobson_soil_is_lossless_not_nan(q):
    # The effective conductivity 0.83692 - 2.256 S + 1.594 C is negative here and
    # outweighs the relaxation loss: the free water is taken as lossless.
    f, params = 1.4e9, soil(sand=0.9, clay=0.05, mv=0.1, model=DOBSON, ts=293.0)
    eps_r, eps_i = dobson(f, 0.9, 0.05, 0.1, 293.0)
    assert eps_i == 0.0
    brewster = 1 / math.sqrt(1 + eps_r)
    r = q._evaluate_microwave_soil_reflectivity(f, params, [1.0, brewster])
    assert np.all(np.isfinite(r)) and r[1, 1] < 1e-7
    assert r[0, 0] == pytest.approx(((1 - math.sqrt(eps_r)) / (1 + math.sqrt(eps_r))) ** 2, rel=1e-4)


@pytest.mark.parametrize("sand, clay", [(0.3, 0.2), (0.9, 0.05), (0.0, 0.0)])
def test_dry_dobson_soil_has_no_free_water_loss(q, sand, clay):
    params = soil(sand=sand, clay=clay, mv=0.0, model=DOBSON)
    eps = 1.833173 ** (1 / 0.65)
    out = q._evaluate_microwave_soil_reflectivity(1.4e9, params, [1.0, 1 / math.sqrt(1 + eps)])
    assert out[0] == pytest.approx(fresnel(1.0, eps), rel=1e-5) and out[1, 1] < 1e-7


# ---------------------------------------------------------------------------
# Trunk-ground double bounce
# ---------------------------------------------------------------------------

def double_bounce_geometry(theta, azimuth=0.0):
    """Radar wave at incidence theta reaching the trunk, and the specular path
    from the trunk to the ground back toward the radar."""
    st, ct = math.sin(theta), math.cos(theta)
    ca, sa = math.cos(azimuth), math.sin(azimuth)
    return np.array([st * ca, st * sa, -ct]), np.array([-st * ca, -st * sa, -ct])


TRUNK_GROUND_CASES = [
    # frequency, soil, trunk, geometries (to_trunk, to_ground, normal)
    (1.4e9, soil(model=MIRONOV, s=0.01), trunk(),
     [double_bounce_geometry(math.radians(t)) + (np.array([0, 0, 1.0]),) for t in (20, 40, 60)]),
    (5.4e9, soil(model=DOBSON, mv=0.3, s=0.005), trunk(radius=0.1, length=6.0, moisture=0.6,
                                                        axis=tuple(unit([0.2, -0.1, 1.0]))),
     [double_bounce_geometry(math.radians(35), 0.3) + (unit([0.05, 0.0, 1.0]),),
      (unit([0.5, 0.1, -0.8]), unit([-0.45, -0.2, -0.85]), np.array([0, 0, 1.0]))]),
    (0.43e9, soil(model=HALLIKAINEN, s=0.03), trunk(radius=0.25, length=12.0, moisture=1.0,
                                                     axis=tuple(unit([0.4, 0.3, 1.0]))),
     [(unit([0.7, 0.0, -0.7]), unit([-0.3, 0.6, -0.74]), unit([0.0, 0.1, 1.0])),
      double_bounce_geometry(math.radians(50), 2.0) + (np.array([0, 0, 1.0]),)]),
    (9.6e9, soil(model=MIRONOV, s=0.0), trunk(radius=0.12, length=4.0, moisture=0.9,
                                              axis=tuple(unit([-0.3, 0.2, 1.0]))),
     [double_bounce_geometry(math.radians(30), -0.7) + (np.array([0, 0, 1.0]),)]),
]


@pytest.mark.parametrize("f, soil_params, trunk_params, geometries", TRUNK_GROUND_CASES)
def test_trunk_ground_matches_reference(q, f, soil_params, trunk_params, geometries):
    kt, kg, n = (rows(*[g[i] for g in geometries]) for i in range(3))
    out = q._evaluate_microwave_trunk_ground(f, soil_params, trunk_params, kt, kg, n)

    def soil_r(mu):
        return q._evaluate_microwave_soil_reflectivity(f, soil_params, [mu], True)[0].astype(np.float64)

    for i in range(len(geometries)):
        want = trunk_ground_reference(f, soil_r, trunk_params.astype(np.float64), kt[i].astype(np.float64),
                                      kg[i].astype(np.float64), n[i].astype(np.float64), float(soil_params[10]))
        assert out[i] == pytest.approx(want, rel=2e-3), i
        assert np.all(out[i] > 0)


def test_trunk_ground_is_invariant_under_rotation_about_the_vertical(q):
    base_axis = unit([0.3, 0.1, 1.0])
    kt, kg = unit([0.55, 0.1, -0.83]), unit([-0.5, 0.2, -0.84])
    results = []
    for angle in (0.0, 0.9, 2.4, -1.7):
        c, s = math.cos(angle), math.sin(angle)
        rot = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])
        out = q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(axis=tuple(rot @ base_axis)), rows(rot @ kt),
                                                 rows(rot @ kg), rows((0, 0, 1)))
        results.append(out[0])
    for r in results[1:]:
        assert r == pytest.approx(results[0], rel=1e-3)


def test_trunk_ground_special_geometries(q):
    # Along the trunk axis the cylinder does not scatter.
    out = q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(), rows((0, 0, -1)), rows((-0.6, 0, -0.8)),
                                             rows((0, 0, 1)))
    assert np.array_equal(out, np.zeros((1, 2), np.float32))
    # A vertical axis ignores its x and y components.
    kt, kg, n = rows((0.6, 0, -0.8)), rows((-0.6, 0.1, -0.8)), rows((0, 0, 1))
    vertical = q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(axis=(0, 0, 1)), kt, kg, n)
    assert np.array_equal(q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(axis=(0.4, -0.3, 1)), kt, kg, n),
                          vertical)
    # A ground direction in the ground plane is evaluated at cos = 0.001.
    out = q._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(), kt, rows((-1, 0, 0)), n)
    assert np.all(np.isfinite(out))


def test_trunk_ground_coherent_attenuation(q):
    kt, kg = (rows(v) for v in double_bounce_geometry(math.radians(40)))
    n = rows((0, 0, 1))
    f, s = 5.4e9, 0.01
    smooth = q._evaluate_microwave_trunk_ground(f, soil(s=0.0), trunk(), kt, kg, n)[0]
    rough = q._evaluate_microwave_trunk_ground(f, soil(s=s), trunk(), kt, kg, n)[0]
    chi = math.exp(-(2 * 2 * math.pi * f / C_LIGHT * s * math.cos(math.radians(40))) ** 2)
    assert rough == pytest.approx(smooth * chi, rel=1e-4)


# ---------------------------------------------------------------------------
# Finite everywhere over the physical range
# ---------------------------------------------------------------------------

TEXTURES = [(s, c) for s in np.linspace(0, 1, 5) for c in np.linspace(0, 1, 5) if s + c <= 1.0001]
MOISTURES = [0.0, 0.005, 0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5]
FREQUENCIES = np.geomspace(0.5e9, 40e9, 8)


@pytest.mark.parametrize("model", [MIRONOV, DOBSON, HALLIKAINEN])
def test_soil_results_finite_over_the_physical_range(q, model):
    cos = np.linspace(0, 1, 7)
    for sand, clay in TEXTURES:
        for mv in MOISTURES:
            params = soil(sand=sand, clay=clay, mv=mv, model=model, h=0.2, nv=1, nh=0.5, q=0.1)
            for f in FREQUENCIES:
                for out in (q._evaluate_microwave_soil(f, params, cos),
                            q._evaluate_microwave_soil(f, params, cos, True),
                            q._evaluate_microwave_soil_reflectivity(f, params, cos, True)):
                    assert np.all(np.isfinite(out)), (sand, clay, mv, f)
                r = q._evaluate_microwave_soil_reflectivity(f, params, cos, True)
                assert np.all((r >= 0) & (r <= 1))


@pytest.mark.parametrize("radius, moisture", [(0.02, 0.0), (0.1, 0.5), (0.2, 1.0), (0.35, 1.4)])
def test_trunk_results_finite_over_the_physical_range(q, radius, moisture):
    kt = rows(*[double_bounce_geometry(math.radians(t), a)[0] for t in (10, 35, 60) for a in (0.0, 1.0)])
    kg = rows(*[double_bounce_geometry(math.radians(t), a)[1] for t in (10, 35, 60) for a in (0.0, 1.0)])
    n = np.tile(rows((0, 0, 1)), (len(kt), 1))
    tr = trunk(radius=radius, moisture=moisture, axis=tuple(unit([0.1, 0.05, 1.0])))
    for f in FREQUENCIES:
        assert np.all(np.isfinite(q._evaluate_microwave_trunk(f, tr, np.linspace(0, 1, 5))))
        for model in (MIRONOV, DOBSON, HALLIKAINEN):
            for sand, clay in TEXTURES[::3]:
                for mv in MOISTURES[::2]:
                    out = q._evaluate_microwave_trunk_ground(f, soil(sand=sand, clay=clay, mv=mv, model=model), tr,
                                                             kt, kg, n)
                    assert np.all(np.isfinite(out) & (out >= 0)), (f, model, sand, clay, mv)


@pytest.mark.parametrize("frequency", [float("nan"), float("inf"), -float("inf"), 0.0, -1.0])
def test_frequency_must_be_finite_and_positive(q, frequency):
    message = "^frequency must be finite and > 0"
    with pytest.raises(ValueError, match=message):
        q._evaluate_microwave_soil(frequency, soil(), [0.5])
    with pytest.raises(ValueError, match=message):
        q._evaluate_microwave_soil_reflectivity(frequency, soil(), [0.5], True)
    with pytest.raises(ValueError, match=message):
        q._evaluate_microwave_trunk(frequency, trunk(), [0.5])
    kt, kg, n = (np.float32([[0.6, 0, -0.8]]), np.float32([[0.6, 0, -0.8]]), np.float32([[0, 0, 1]]))
    with pytest.raises(ValueError, match=message):
        q._evaluate_microwave_trunk_ground(frequency, soil(), trunk(), kt, kg, n)


@pytest.mark.parametrize("cosine", [float("nan"), float("inf")])
def test_cosines_must_be_finite(q, cosine):
    for call in (lambda c: q._evaluate_microwave_soil(1.4e9, soil(), c),
                 lambda c: q._evaluate_microwave_soil(1.4e9, soil(), c, True),
                 lambda c: q._evaluate_microwave_soil_reflectivity(1.4e9, soil(), c),
                 lambda c: q._evaluate_microwave_trunk(1.4e9, trunk(), c)):
        with pytest.raises(ValueError, match="^cosines contains a non-finite value$"):
            call([0.5, cosine])


def test_a_non_finite_model_row_raises(q):
    """Parameters outside the models' range give no NaN rows: the evaluator raises."""
    with pytest.raises(RuntimeError, match="^the soil model produced a non-finite value"):
        q._evaluate_microwave_soil(1.4e9, soil(mv=float("nan")), [0.5])
    with pytest.raises(RuntimeError, match="^the trunk model produced a non-finite value"):
        q._evaluate_microwave_trunk(1.4e9, trunk(temperature=float("nan")), [0.5])
