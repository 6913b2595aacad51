"""One BLAS in the process: the module computes with the OpenBLAS NumPy has
loaded and maps no second one."""
import numpy as np

from conftest import run_py

ONE_BLAS = """
import numpy as np, qorvel as q
from fixtures import pack_codes, random_codes

def openblas_images():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "/" in line}
    return sorted(p for p in paths if "openblas" in p.rsplit("/", 1)[-1].lower())

numpy_images = openblas_images()
rng = np.random.default_rng(3)
a = rng.normal(size=(300, 300)); a = a + a.T
w, v = q.native_eigh_from_array_f64(a)[:2]
assert np.allclose(w, np.linalg.eigvalsh(a), rtol=1e-9, atol=1e-9)
codes = random_codes(rng, 2000, 300, p_missing=0.05)
g = q.grm_packed_f32(pack_codes(codes), 300, np.zeros(2000, bool), np.full(2000, 0.3, np.float32), threads=3)
assert g.shape == (300, 300) and np.isfinite(g).all()
print(numpy_images)
print(openblas_images())
"""


def test_eigen_decomposition_and_relationship_matrix_map_only_numpys_openblas():
    out = run_py(ONE_BLAS).stdout.splitlines()
    before, after = eval(out[0]), eval(out[1])
    assert len(before) == 1 and "numpy" in before[0], before
    assert after == before
