"""Checks that a Dask cluster can run tilepress before work is sent to it.

A worker started by another Python than the one tilepress is installed in (the system's
``dask worker`` beside a virtual environment, say) cannot import the package: each task that
needs the codec fails there, and when every worker has left, a client waits for ever. Call
check_workers(client) first: it waits a bounded time for workers and raises, with each failing
worker's own message, instead.

    from dask.distributed import Client
    from tilepress.cluster import check_workers
    client = Client("tcp://scheduler:8786")
    check_workers(client)

Start workers with the environment's interpreter so that they see the installed package:
``env/bin/python -m distributed.cli.dask_worker tcp://scheduler:8786``.
"""

__all__ = ["WorkerError", "check_workers"]


class WorkerError(RuntimeError):
    """A cluster with no worker, or a worker that cannot import tilepress or find its codec."""


# What each worker runs, an expression for the builtin eval: a function of this module would
# reach the worker by reference and fail there in unpickling, before it could say why. The codec
# is asked for first, by its id, as a Zarr array asks for it.
_PROBE_CODEC = "__import__('numcodecs').get_codec({'id': 'tilepress'}) and __import__('tilepress').__version__"
_PROBE_IMPORT = "__import__('tilepress').__version__"


def check_workers(client, *, timeout: float = 60, need_codec: bool = True) -> dict:
    """Waits up to ``timeout`` seconds for at least one worker, then imports tilepress (and, with
    need_codec, finds the numcodecs codec "tilepress") on every worker. Returns {worker address:
    tilepress version}. Raises WorkerError naming each failing worker with its message
    ("No module named 'tilepress'", "codec not available: 'tilepress'"), or when no worker joined.
    """
    try:
        client.wait_for_workers(1, timeout=timeout)
    except Exception as error:  # distributed's TimeoutError, whose type moved between versions
        raise WorkerError(f"no Dask worker joined the scheduler within {timeout:g} s ({error})") from None
    answers = client.run(eval, _PROBE_CODEC if need_codec else _PROBE_IMPORT, on_error="return")
    failures = {w: a for w, a in answers.items() if isinstance(a, BaseException)}
    if failures:
        lines = [f"{worker}: {type(error).__name__}: {error}" for worker, error in sorted(failures.items())]
        raise WorkerError(
            "tilepress is not usable on " + ("a worker" if len(lines) == 1 else f"{len(lines)} workers") + " ("
            + "; ".join(lines) + "); start the workers with the Python that has tilepress installed, "
            "e.g. python -m distributed.cli.dask_worker SCHEDULER")
    return answers
