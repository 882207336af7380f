"""How many threads a dataset's read uses when its `threads` is left to the
default (None).

A read outside Dask uses every CPU the process may run on. A task of Dask's
threaded scheduler reads on as many threads as the scheduler's pool has: the
tasks that run at once share the cores between their threads, and a task
still running once the others are done has them all to itself, so that a
compute of more tasks than workers takes no second round on fewer cores (8
tasks on 7 workers of one thread each would leave 6 cores idle while the
last runs). A task on a distributed worker, or in a worker process of the
multiprocessing scheduler, reads on one thread: those workers are processes
of their own, each kept busy by Dask, and what runs beside them is not known
here. A task is recognised on the threads of a distributed worker
(distributed.get_worker() answers), on the threads of the pools of Dask's
threaded scheduler, and in the worker processes of Dask's multiprocessing
scheduler. Only modules already imported are looked at, so a process without
Dask never imports it here.
"""

from __future__ import annotations

import os
import sys
import threading

# The batch reader's own bound on threads.
MOST_THREADS = 1024


def default_threads() -> int:
    """The threads a read uses where none are asked for: inside a task of
    Dask's threaded scheduler as many as its pool has (at most the CPUs), in
    another Dask task 1, else the CPUs this process may run on
    (os.process_cpu_count())."""
    cpus = max(1, min(os.process_cpu_count() or 1, MOST_THREADS))
    if _on_a_distributed_worker():
        return 1
    threaded = sys.modules.get("dask.threaded")
    pool = None if threaded is None else _pool_of_this_thread(threaded)
    if pool is not None:
        return max(1, min(getattr(pool, "_max_workers", 1), cpus))
    # That scheduler's workers are child processes that import it to start.
    # (multiprocessing itself is not imported here: morv-info and most
    # sessions never need it, and it costs more than the rest of the package.)
    if "dask.multiprocessing" in sys.modules and sys.modules["multiprocessing"].parent_process() is not None:
        return 1
    return cpus


def _on_a_distributed_worker() -> bool:
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except ValueError:  # not on a worker's task
        return False
    return True


def _pool_of_this_thread(threaded: object) -> object | None:
    """The threaded scheduler's pool that the current thread is one of (the
    default pool, or one of those it makes for num_workers= or for calls from
    other threads), or None."""
    pools = [getattr(threaded, "default_pool", None)]
    for by_count in list(getattr(threaded, "pools", {}).values()):
        pools += list(by_count.values())
    return next((pool for pool in pools if pool is not None and _is_pool_thread(pool)), None)


def _is_pool_thread(pool: object) -> bool:
    # A ThreadPoolExecutor names its threads "<prefix>_<n>", and adds a thread
    # to _threads only once it has started it: a task that thread takes at
    # once runs before it is listed, so the name decides as well.
    current = threading.current_thread()
    prefix = getattr(pool, "_thread_name_prefix", None)
    if prefix and current.name.startswith(f"{prefix}_"):
        return True
    return current in getattr(pool, "_threads", ())
