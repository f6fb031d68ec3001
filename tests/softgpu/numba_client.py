"""numba's driver binding as a client of the software device: the device is
listed, and arrays go in and out through device memory, on the null stream
and on a stream of their own, timed by events. Kernels are out of reach
(numba compiles them with a library these machines lack).

Run with NUMBA_CUDA_DRIVER naming the device's libcuda.so.1. numba is part
of the test set-up (scripts/install-deps installs it), so its absence fails."""
import contextlib
import io
import sys

try:
    import numpy as np
    from numba import cuda
except ImportError:
    print("numba is missing: Debian's python3-numba, which scripts/install-deps installs")
    sys.exit(1)


def main():
    listing = io.StringIO()
    with contextlib.redirect_stdout(listing):
        supported = cuda.detect()
    text = listing.getvalue()
    print(text)
    assert supported, "no supported device"
    assert "Veloria Software Device" in text and "Compute Capability: 8.6" in text, text

    device = cuda.get_current_device()
    assert device.compute_capability == (8, 6)
    free, total = cuda.current_context().get_memory_info()
    assert 0 < free <= total

    data = np.arange(1 << 20, dtype=np.float32)
    on_device = cuda.to_device(data)
    assert np.array_equal(on_device.copy_to_host(), data)

    # Device to device, then back; and a strided slice copied out.
    other = cuda.device_array_like(data)
    other.copy_to_device(on_device)
    assert np.array_equal(other.copy_to_host(), data)
    assert np.array_equal(on_device[::4].copy_to_host(), data[::4])

    # Page-locked host memory and a stream of its own, timed by events.
    stream = cuda.stream()
    pinned = cuda.pinned_array(data.shape, dtype=data.dtype)
    start, stop = cuda.event(), cuda.event()
    start.record(stream)
    staged = cuda.to_device(data * 2, stream=stream)
    staged.copy_to_host(pinned, stream=stream)
    stop.record(stream)
    stop.synchronize()
    stream.synchronize()
    assert np.array_equal(pinned, data * 2)
    assert cuda.event_elapsed_time(start, stop) >= 0

    # Resetting the context frees what it holds.
    assert cuda.current_context().get_memory_info()[0] < free
    cuda.current_context().reset()
    after = cuda.current_context().get_memory_info()[0]
    assert after == free, (after, free)
    print("ok")


if __name__ == "__main__":
    main()
