"""tilepress.cluster.check_workers: a cluster without workers, or whose worker lacks the codec,
is refused with the reason; a good one answers with each worker's version. (A worker without the
package, a process of its own, is python/tests/dask_batch_check.py's.)"""
import distributed
import pytest

import tilepress
from tilepress.cluster import WorkerError, check_workers


def test_workers_are_checked_before_work():
    with distributed.LocalCluster(n_workers=0, processes=False, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        with pytest.raises(WorkerError, match="no Dask worker joined the scheduler within 0.5 s"):
            check_workers(client, timeout=0.5)
        cluster.scale(1)
        answers = check_workers(client, timeout=60)
        assert list(answers.values()) == [tilepress.__version__]
        assert list(check_workers(client, need_codec=False).values()) == [tilepress.__version__]
