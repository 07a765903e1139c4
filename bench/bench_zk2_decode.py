"""zk2 dump decoding: `zk2_verdict.bin2npy` (C++, one read per dump into one buffer)
against a NumPy decoder of the same dumps (np.fromfile per file, vectorised layout
reads), measured side by side in one run on a result directory the stand-in chip tool
writes from the reference: 8 tiles (32 NPUs) of fp32 Base-0 neurons, 21 steps, spike and NCU dumps
(about 200 MB). Prints the times, the ratio and the bytes decoded per second.
"""

import json
import os
import tempfile

import numpy as np

from benchkit import seconds
from vexakit import standin
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict
from vexakit._build_files import zk2_run_files

TILES, STEPS, N = 8, 20, 4096


def numpy_decode(ul):
    columns = TILES * 4 * N
    s = np.zeros((STEPS + 1, columns))
    v, u, w1, w2 = (np.zeros_like(s) for _ in range(4))
    for step in range(STEPS + 1):
        for tile in range(TILES):
            for npu in range(4):
                at = tile * 4 * N + npu * N
                raw = np.fromfile(f"{ul}/step{step}/spike_check/tile{tile}_npu{npu}.bin", np.uint8)
                s[step, at:at + N] = (raw[:N].reshape(N // 8, 8).T.ravel() > 0)
                words = np.fromfile(f"{ul}/step{step}/ncu_check/tile{tile}_npu{npu}.bin",
                                    "<f4").reshape(-1, 8)
                w2[step, at:at + N], u[step, at:at + N] = words[:, 2], words[:, 3]
                w1[step, at:at + N], v[step, at:at + N] = words[:, 4], words[:, 5]
    for name, a in (("s", s), ("v", v), ("u", u), ("wacc1", w1), ("wacc2", w2)):
        np.save(f"{ul}/np_{name}.npy", a)
    return s, v


def standin_dumps(root, tiles, per_npu, steps):
    """A result directory the stand-in chip tool writes under root for a zk2 run of
    fp32 Base-0 neurons, per_npu a NPU on tiles tiles, over steps steps: zero images of the
    sizes the tool checks, random reference arrays. Returns (download dir, upload dir)."""
    dl, ul = os.path.join(root, "dl"), os.path.join(root, "ul")
    os.makedirs(dl)
    config = dict(mode=0, nNeuron=tiles * 4 * per_npu, nRow=2, nCol=tiles // 2, nTile=tiles,
                  Is_Y_First=1, Dtype=0, Base=0, Split=0, syn_calcu_tw=1, neu_calcu_len=1,
                  syn_calcu_len=1)
    with open(os.path.join(dl, "config.json"), "w") as f:
        json.dump(config, f)
    for image in zk2_run_files(config):
        path = os.path.join(dl, image.path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(image.size if image.size is not None else image.minimum)
    soft = os.path.join(dl, "soft_data")
    os.makedirs(soft)
    rng = np.random.default_rng(0)
    shape = (steps + 1, tiles * 4 * per_npu)
    np.save(os.path.join(soft, "N_spike.npy"), (rng.random(shape) < 0.1).astype(np.int32))
    np.save(os.path.join(soft, "N_V.npy"), rng.standard_normal(shape).astype(np.float32))
    # The images are zeros, which no chip can run: the dumps come from the reference.
    args = ["--from-reference", dl, ul, "3", "0"] + [str(config[k]) for k in (
        "nRow", "nCol", "nTile", "Is_Y_First", "Dtype", "Base", "Split", "syn_calcu_tw",
        "neu_calcu_len", "syn_calcu_len")] + [str(steps), "1", "1", "0"]
    status = standin.main(args)
    if status != 0:
        raise SystemExit(f"the stand-in chip tool exited {status}")
    return dl, ul


def main():
    with tempfile.TemporaryDirectory() as root:
        dl, ul = standin_dumps(root, TILES, N, STEPS)
        size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(ul) for f in fs)

        checker = zk2_verdict(dl, ul, STEPS)
        # The two decoders take turns: back-to-back runs of one would time the memory
        # allocator's handling of the large results more than the decoding.
        decoded, cpp_times, np_times = {}, [], []
        for _ in range(3):
            cpp_times.append(seconds(
                lambda: decoded.update(cpp=checker.bin2npy(print_log=False)), 1))
            np_times.append(seconds(lambda: decoded.update(np=numpy_decode(ul)), 1))
        best_cpp, best_np = min(cpp_times), min(np_times)
        (hw_s, hw_v), (np_s, np_v) = decoded["cpp"], decoded["np"]
        assert np.array_equal(hw_s, np_s) and np.array_equal(hw_v, np_v)
        print(f"zk2 dump decoding, {size / 1e6:.0f} MB of dumps "
              f"({TILES} tiles, {STEPS + 1} steps), best of 3, .npy files saved by both:")
        print(f"  bin2npy (C++):   {best_cpp:.3f} s  ({size / best_cpp / 1e6:.0f} MB/s)")
        print(f"  NumPy decoder:   {best_np:.3f} s  ({size / best_np / 1e6:.0f} MB/s)")
        print(f"  ratio NumPy / C++: {best_np / best_cpp:.2f}")


if __name__ == "__main__":
    main()
