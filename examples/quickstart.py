import sys
from pathlib import Path

import brainpy as bp
import numpy as np
from vexakit.BrainpyLib.netscan import netscan
from vexakit.BrainpyLib.zk2_launch import zk2_launch
from vexakit.BrainpyLib.zk2_spiking import zk2_config, zk2_spiking
from vexakit.BrainpyLib.zk2_verdict import zk2_verdict

steps, seed, inpI = 100, 42, 20.0   # inpI: the constant input current of every neuron


def network():
    """80 excitatory and 20 inhibitory LIF neurons with conductance synapses."""
    bp.math.clear_name_cache()
    bp.math.random.seed(seed)        # every copy of the network starts alike
    net = bp.DynSysGroup()
    net.initState = (0, seed)
    lif = dict(V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.05,
               V_initializer=bp.init.Normal(-55.0, 2.0))
    net.E, net.I = bp.dyn.LifRef(80, **lif), bp.dyn.LifRef(20, **lif)
    for name, pre, post, weight, tau, E in (("E2E", net.E, net.E, 0.6, 5.0, 0.0),
                                            ("E2I", net.E, net.I, 0.6, 5.0, 0.0),
                                            ("I2E", net.I, net.E, 6.7, 10.0, -80.0),
                                            ("I2I", net.I, net.I, 6.7, 10.0, -80.0)):
        conn = bp.conn.FixedProb(0.1, pre=pre.num, post=post.num, seed=7)
        setattr(net, name, bp.dyn.FullProjAlignPostMg(
            pre=pre, delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
            syn=bp.dyn.Expon.desc(post.num, tau=tau), out=bp.dyn.COBA.desc(E=E), post=post))
    return net


# 1. Build: the network read by netscan and written as zk2 images.
scan = netscan(network(), inpI)
sizes = [end - start for start, end in scan.index_map.values()]
images, results = Path("quick_images"), Path("quick_results")
zk2_spiking(sizes, scan.parameterInit, scan.connection_matrix, scan.neuron_name,
            scan.compiler_input, zk2_config({}).hw_config).gen_bin_data(images)

# 2. The software reference: BrainPy's run of the same network, steps 0 to steps.
net = network()
for population in (net.E, net.I):
    population.add_inp_fun("inpI", lambda V: inpI)
runner = bp.DSRunner(net, monitors={"E.spike": net.E.spike, "I.spike": net.I.spike,
                                    "E.V": net.E.V, "I.V": net.I.V}, progress_bar=False)
runner.run((steps + 1) * bp.math.get_dt())
(images / "soft_data").mkdir()
for name in ("spike", "V"):
    np.save(images / "soft_data" / f"N_{name}.npy",
            np.concatenate([runner.mon[f"E.{name}"], runner.mon[f"I.{name}"]], axis=1))

# 3. Run on the chip's run tool (here the kit's stand-in), decode and check.
standin = [sys.executable, "-m", "vexakit.standin"]
zk2_launch(images, results).run_from_driver(steps, command_name=standin)
check = zk2_verdict(images, results, steps)
check.bin2npy()
mismatch = check.npyVSnpy(w_dump=False)     # True when a step differs
print("mismatch:", mismatch)
